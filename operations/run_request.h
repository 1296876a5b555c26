// One run of the tool, as the command line asked for it and the front end checked it.
//
// The front end builds exactly one RunRequest after every check of the command line alone
// has passed, and hands it to exactly one operation. From there down nothing looks at the
// command line again: each operation reads what it needs from the request's one record,
// settings() (handlers/run_settings.h), which the writers read as well. So the checks live
// in one place (the front end), and the record carries what they established: a known file
// type, an alignment that cannot be 0, targets that are valid and distinct, a host position
// that is in range.
#pragma once

#include "handlers/run_settings.h"
#include "platform/verbose_log.h"
#include "targets/target_match.h"
#include "targets/target_spec.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class RunRequest {
public:
  // The one record of the command line's values (handlers/run_settings.h).
  using Settings = RunSettings;

  explicit RunRequest(Settings settings);
  // The parsed targets view the request's own strings, so a request is never copied.
  RunRequest(const RunRequest&) = delete;
  RunRequest& operator=(const RunRequest&) = delete;

  const Settings& settings() const { return settings_; }
  // The i-th target parsed; its kind and processor view settings().targets[i].
  const std::vector<TargetSpec>& parsedTargets() const { return parsed_; }

  // Position of the (last) "host" target among the targets, if there is one.
  std::optional<std::size_t> hostIndex() const { return hostIndex_; }
  // How many targets are "host" targets.
  std::size_t hostCount() const { return hostCount_; }
  // Every target has offload kind "hip" or "hipv4" (true for none).
  bool onlyHipTargets() const { return onlyHipTargets_; }

private:
  Settings settings_;
  std::vector<TargetSpec> parsed_;
  std::optional<std::size_t> hostIndex_;
  std::size_t hostCount_ = 0;
  bool onlyHipTargets_ = true;
};
