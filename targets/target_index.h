// The requested targets that a code object can suit, found without trying every one.
//
// Archive unbundling asks, for every bundle of every member, which of the requested targets
// it suits. Trying each target costs bundles times targets, which is ten billion tries for
// an archive whose members carry bundles for 100,000 targets. Both matching rules ask for
// the processor first: exact matching for the same processor text, target-ID matching for
// the same processor name or one that a generic processor covers. So the targets are filed
// by that key once, and a code object is tried only against the targets filed under its
// own key (and, for a generic processor, under each processor it covers); the rule itself
// (targets/target_match.h) then decides.
#pragma once

#include "targets/target_match.h"
#include "targets/target_spec.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

class TargetIndex {
public:
  // `requested` must outlive the index; its specs' processors are the keys.
  TargetIndex(std::span<const TargetSpec> requested, MatchMode mode);

  // Replaces `suited` by the positions in `requested` of every target that `codeObject`
  // suits under the index's rule, in increasing order: what trying them all would find.
  void suitedTargets(const TargetSpec& codeObject, std::vector<std::size_t>& suited) const;

private:
  std::string_view keyOf(const TargetSpec& spec) const;

  std::span<const TargetSpec> requested_;
  MatchMode mode_;
  // Positions in `requested_`, in increasing order, by key.
  std::unordered_map<std::string_view, std::vector<std::size_t>> byKey_;
};
