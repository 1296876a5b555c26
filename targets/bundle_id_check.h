// The rules that the bundle IDs of one well-formed bundle file follow, checked before an
// archive is split so that a damaged or hand-assembled library is refused instead of
// silently giving a device the wrong code.
//
// 1. No ID occurs twice.
// 2. Every feature is a name and a "+" or "-", the features are in alphabetical order, and
//    no feature is given twice.
// 3. For one processor, a feature left out in one ID is left out in all: a file must not
//    hold both "runs with xnack on or off" and "needs xnack on" code for one processor,
//    since which of the two a device gets would then depend on how it is asked for.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class IdRule { Repeated, MalformedFeature, FeatureOrder, FeatureRepeated, FeatureLeftOut };

struct IdViolation {
  IdRule rule;
  // The ID that breaks the rule (for Repeated, its later occurrence).
  std::string_view id;
  // MalformedFeature: the piece as written; FeatureOrder: the feature written too late;
  // FeatureRepeated: the feature given again; FeatureLeftOut: the feature left out.
  std::string_view feature;
  // FeatureLeftOut: the first ID of the same processor that gives the feature. An ID that
  // leaves out several features is reported once, for the first of them alphabetically.
  std::string_view otherId;

  bool operator==(const IdViolation&) const = default;
};

// Every violation among the IDs of one bundle file, in the order of `ids` and, per ID, in the
// order of the rules above. Host IDs and IDs without a processor can only break rule 1.
std::vector<IdViolation> checkBundleIds(std::span<const std::string_view> ids);

// One violation as a sentence, such as "bundle ID 'hip-amdgcn-amd-amdhsa-gfx906' leaves out
// feature 'xnack', which 'hip-amdgcn-amd-amdhsa-gfx906:xnack+' gives".
std::string describeViolation(const IdViolation& violation);
