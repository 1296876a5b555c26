// Filing requested targets by processor, and the lookup that a code object's processor
// (and a generic processor's family) allows.
#include "targets/target_index.h"

#include "targets/processor.h"
#include "targets/target_id.h"

#include <algorithm>

TargetIndex::TargetIndex(std::span<const TargetSpec> requested, MatchMode mode)
    : requested_(requested), mode_(mode) {
  for (std::size_t i = 0; i < requested.size(); ++i)
    byKey_[keyOf(requested[i])].push_back(i);
}

std::string_view TargetIndex::keyOf(const TargetSpec& spec) const {
  // Exact matching wants the same processor text, features included; target-ID matching
  // looks at the processor name and judges the features itself.
  return mode_ == MatchMode::Exact ? spec.processor : TargetId(spec.processor).name();
}

void TargetIndex::suitedTargets(const TargetSpec& codeObject,
                                std::vector<std::size_t>& suited) const {
  suited.clear();
  auto tryKey = [&](std::string_view key) {
    const auto found = byKey_.find(key);
    if (found == byKey_.end())
      return;
    for (std::size_t i : found->second)
      if (codeObjectSuits(codeObject, requested_[i], mode_))
        suited.push_back(i);
  };
  const std::string_view key = keyOf(codeObject);
  tryKey(key);
  if (mode_ == MatchMode::TargetId) {
    const std::size_t own = suited.size();
    for (std::string_view covered : processorsCoveredBy(key))
      if (covered != key)
        tryKey(covered);
    // Each key's positions are in order; those of several keys are merged.
    if (suited.size() != own)
      std::sort(suited.begin(), suited.end());
  }
}
