// Target list validation and its messages.
#include "targets/target_list.h"

#include <string_view>
#include <unordered_set>

namespace {

// Either clause or both can follow the quoted text. For "bar" the kind is "bar" and the triple is
// empty, so the message names both, the triple as ''.
support::Error invalidTargetError(std::string_view target, const TargetSpec& spec) {
  std::string message;
  message.reserve(128);
  message += "invalid target '";
  message += target;
  message += '\'';
  if (!spec.kindIsKnown()) {
    message += ", unknown offloading kind '";
    message += spec.offloadKind;
    message += '\'';
  }
  if (!spec.tripleIsKnown()) {
    message += ", unknown target triple '";
    message += spec.triple.str();
    message += '\'';
  }
  return support::makeStringError(std::move(message), support::invalidArgumentCode());
}

} // namespace

// `targets` must be at least as long as `texts`, since it is indexed without a check. The walk
// stops at the first bad position, and an empty list succeeds.
support::Error validateTargets(std::span<const std::string> texts,
                               std::span<const TargetSpec> targets) {
  // Views into the caller's strings, which outlive the walk.
  std::unordered_set<std::string_view> seen;
  seen.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Whole texts are compared, so two spellings of one target, such as "-gfx906" and "--gfx906"
    // after the same triple, are not duplicates.
    if (!seen.insert(texts[i]).second)
      return support::makeStringError("Duplicate targets are not allowed",
                                      support::invalidArgumentCode());
    if (!targets[i].kindIsKnown() || !targets[i].tripleIsKnown())
      return invalidTargetError(texts[i], targets[i]);
  }
  return support::Error::success();
}
