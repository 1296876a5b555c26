// Checking the bundle IDs of one bundle file. Each rule costs at most a sort of what it
// compares, so a damaged file with very many IDs or features is still checked quickly.
#include "targets/bundle_id_check.h"

#include "formats/utf8.h"
#include "targets/target_id.h"
#include "targets/target_spec.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace {

// What the rules need of one ID: views into it, no copy of its triple.
struct Parsed {
  std::string_view id;
  std::string_view processor;
  bool featuresWellFormed = true;
};

void checkFeatures(std::string_view id, const TargetId& target, std::vector<IdViolation>& out) {
  std::string_view previous;
  bool havePrevious = false;
  std::unordered_set<std::string_view> given;
  for (const Feature feature : target.features()) {
    if (!feature.wellFormed()) {
      out.push_back({IdRule::MalformedFeature, id, feature.name, {}});
      continue;
    }
    if (!given.insert(feature.name).second)
      out.push_back({IdRule::FeatureRepeated, id, feature.name, {}});
    else if (havePrevious && feature.name < previous)
      out.push_back({IdRule::FeatureOrder, id, feature.name, {}});
    previous = feature.name;
    havePrevious = true;
  }
}

} // namespace

std::vector<IdViolation> checkBundleIds(std::span<const std::string_view> ids) {
  std::vector<IdViolation> violations;
  // Per processor name, each feature name given by a well-formed ID, with the first ID that
  // gives it.
  std::map<std::string_view, std::map<std::string_view, std::string_view>> givenFeatures;
  std::vector<Parsed> parsed;
  parsed.reserve(ids.size());
  for (const std::string_view id : ids) {
    Parsed& p = parsed.emplace_back(id, parseTargetSpec(id).processor);
    const TargetId target(p.processor);
    p.featuresWellFormed = target.wellFormed();
    if (p.featuresWellFormed && !target.name().empty()) {
      std::map<std::string_view, std::string_view>& given = givenFeatures[target.name()];
      for (const Feature feature : target.features())
        given.try_emplace(feature.name, id);
    }
  }

  std::unordered_set<std::string_view> seen;
  for (const Parsed& p : parsed) {
    if (!seen.insert(p.id).second) {
      violations.push_back({IdRule::Repeated, p.id, {}, {}});
      continue;
    }
    const TargetId target(p.processor);
    checkFeatures(p.id, target, violations);
    if (!p.featuresWellFormed || target.name().empty())
      continue;
    // The first feature, in alphabetical order, that this ID leaves out. One line per ID
    // keeps the report as long as the file at most; each ID's search ends at its own
    // features, so the check stays quick however many features the file holds.
    std::vector<std::string_view> own;
    for (const Feature feature : target.features())
      own.push_back(feature.name);
    std::ranges::sort(own);
    for (const auto& [feature, giver] : givenFeatures[target.name()])
      if (!std::ranges::binary_search(own, feature)) {
        violations.push_back({IdRule::FeatureLeftOut, p.id, feature, giver});
        break;
      }
  }
  return violations;
}

std::string describeViolation(const IdViolation& violation) {
  // IDs come from files: escaped, and cut when long, so that a report stays one short line.
  const std::string id = "bundle ID '" + support::escapeForReport(violation.id) + "'";
  const std::string feature = "'" + support::escapeForReport(violation.feature) + "'";
  switch (violation.rule) {
  case IdRule::Repeated:
    return id + " occurs more than once";
  case IdRule::MalformedFeature:
    return id + " has the malformed feature " + feature + " (a name and '+' or '-')";
  case IdRule::FeatureOrder:
    return id + " lists feature " + feature + " out of alphabetical order";
  case IdRule::FeatureRepeated:
    return id + " gives feature " + feature + " more than once";
  case IdRule::FeatureLeftOut:
    return id + " leaves out feature " + feature + ", which '" + support::escapeForReport(violation.otherId) +
           "' gives";
  }
  return id;
}
