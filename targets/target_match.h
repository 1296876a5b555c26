// Which bundled code objects suit a requested target, and which one to keep when several do.
//
// Two rules exist. Exact matching, the default, asks for the same offload kind, compatible
// triples and the same processor text, features included. Target-ID matching follows what
// the hardware runs: hip and hipv4 are one kind; a code object for a generic processor
// (gfx10-3-generic) suits every processor of its family; and a code object that leaves a
// feature out runs with it on or off, so it suits a request that gives the feature either
// way, while one that gives it ("xnack+") suits only requests that give it the same way.
#pragma once

#include "targets/target_spec.h"

#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class MatchMode { Exact, TargetId };

// The mode a -match value names: "exact" or "target-id"; nothing for any other text.
std::optional<MatchMode> parseMatchMode(std::string_view name);

// The first of the questions that the code object failed, in the order they are asked.
enum class Mismatch { None, Kind, Triple, Processor, Features };

struct MatchVerdict {
  Mismatch mismatch = Mismatch::None;
  // For Features: the feature that decided, or empty when a side's features are malformed
  // (a piece without "+" or "-", or a name given twice).
  std::string_view feature;

  bool suits() const { return mismatch == Mismatch::None; }
};

// Whether the code object with target `codeObject` (parsed from its bundle ID) suits
// `requested`, and if not, why. Exact mode answers as TargetSpec::codeObjectMatches.
MatchVerdict matchCodeObject(const TargetSpec& codeObject, const TargetSpec& requested,
                             MatchMode mode);

inline bool codeObjectSuits(const TargetSpec& codeObject, const TargetSpec& requested,
                            MatchMode mode) {
  return matchCodeObject(codeObject, requested, mode).suits();
}

// A verdict that did not suit, as a short clause for explaining a run, such as
// "processor differs (code object: gfx908, requested: gfx906)".
std::string describeMismatch(const MatchVerdict& verdict, const TargetSpec& codeObject,
                             const TargetSpec& requested);

// Of a member's code objects that all failed to suit `requested`, the one that came closest
// (passed the most questions; the first of equals) and why it failed, so that a run can say
// why a member gave a target nothing. Nothing when `codeObjects` is empty.
struct ClosestMiss {
  std::size_t index = 0;
  MatchVerdict verdict;
};
std::optional<ClosestMiss> closestMiss(std::span<const TargetSpec> codeObjects,
                                       const TargetSpec& requested, MatchMode mode);

// How closely a code object is built for one processor: one for a concrete processor beats
// one for a generic processor, and among those, more explicit features beat fewer.
struct Specificity {
  bool concrete = true;
  std::size_t explicitFeatures = 0;

  auto operator<=>(const Specificity&) const = default;
};

Specificity specificityOf(const TargetSpec& codeObject);

// Of code objects that all suit one requested target, the position of the one that goes into
// its device archive: the most specific, the first of equals. `suited` is not empty.
std::size_t mostSpecific(std::span<const TargetSpec> suited);
