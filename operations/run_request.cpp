// The request's derived facts, computed once from its targets.
#include "operations/run_request.h"

// Parses the strings in settings_, not the moved-from parameter, because the parsed specs view
// them. With several host targets the last position wins, while hostCount_ counts them all.
RunRequest::RunRequest(Settings settings) : settings_(std::move(settings)) {
  parsed_.reserve(settings_.targets.size());
  for (std::size_t i = 0; i < settings_.targets.size(); ++i) {
    const TargetSpec& spec = parsed_.emplace_back(parseTargetSpec(settings_.targets[i]));
    if (spec.isHostTarget()) {
      hostIndex_ = i;
      ++hostCount_;
    }
    if (spec.offloadKind != "hip" && spec.offloadKind != "hipv4")
      onlyHipTargets_ = false;
  }
}
