// One run of the tool, as the command line asked for it and the front end checked it.
//
// The front end builds exactly one RunRequest after every check of the command line alone
// has passed, and hands it to exactly one operation. From there down nothing looks at the
// command line again: each operation reads what it needs from the request's one record,
// settings(), and passes the handlers their settings when it makes them. So the checks live
// in one place (the front end), and the record carries what they established: a known file
// type, an alignment that cannot be 0, targets that are valid and distinct, a host position
// that is in range.
#pragma once

#include "handlers/bundle_writer.h"
#include "platform/verbose_log.h"
#include "targets/target_match.h"
#include "targets/target_spec.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What -list prints: the IDs alone (plain), or every bundle's details for people (table) or
// programs (json).
enum class ListFormat { Plain, Table, Json };

class RunRequest {
public:
  // Every value of the command line the run reads, each parsed once and checked.
  struct Settings {
    // The -type value: a known file type, which names the handler the files get.
    std::string type;
    // Target strings as given; in bundling and unbundling modes valid and distinct.
    std::vector<std::string> targets;
    // Standard input ("-") at most once among the inputs.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    BundleAlignment alignment;
    bool allowMissingBundles = false;
    // Archive unbundling: how code objects are matched to the targets (-match), and whether
    // every member's bundle IDs are checked first (-check-input-archive).
    MatchMode match = MatchMode::Exact;
    bool checkInputArchive = false;
    ListFormat listFormat = ListFormat::Plain;
    // -###: print the external command instead of running it.
    bool printCommandsOnly = false;
    // argv[0] as the tool was started; quox-objcopy is looked for beside it when it names a
    // directory.
    std::string toolPath;
    // -compress (at -compression-level): how bundling compresses; nothing for plain bundles.
    // Reading needs no setting: it recognises compressed bundles by themselves.
    std::optional<support::CompressionSettings> compression;
    // -v: where each step is reported (silent without it).
    support::VerboseLog log;
    // The running executable with links resolved; empty when unknown.
    std::string executablePath;
    // -objcopy: the object-copy program to run, used as given; empty to search.
    std::string objcopyPath;
  };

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

  // What a writing handler needs to know of this run.
  WriteSettings writeSettings() const;

private:
  Settings settings_;
  std::vector<TargetSpec> parsed_;
  std::optional<std::size_t> hostIndex_;
  std::size_t hostCount_ = 0;
  bool onlyHipTargets_ = true;
};
