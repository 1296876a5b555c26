// Matching code objects to requested targets. The questions are asked in a fixed order
// (kind, triple, processor, features) so that a refusal names the first that failed.
#include "targets/target_match.h"

#include "targets/processor.h"
#include "targets/target_id.h"

namespace {

bool sameKind(std::string_view a, std::string_view b, MatchMode mode) {
  if (a == b)
    return true;
  // hipv4 only names the code-object version of a HIP bundle; the code is the same kind.
  const auto isHip = [](std::string_view kind) { return kind == "hip" || kind == "hipv4"; };
  return mode == MatchMode::TargetId && isHip(a) && isHip(b);
}

MatchVerdict matchFeatures(const TargetId& codeObject, const TargetId& requested) {
  const MatchVerdict malformed{Mismatch::Features, {}};
  // Each feature of the code object must be given, the same way, by the request. A code
  // object that gives more features than the request has one the request leaves out or
  // names one twice; counting stops the walk there, so a damaged ID costs no more than the
  // request is long.
  const std::size_t requestedCount = requested.features().size();
  std::size_t seen = 0;
  for (const Feature feature : codeObject.features()) {
    if (!feature.wellFormed())
      return malformed;
    const std::optional<char> sign = requested.sign(feature.name);
    if (!sign || *sign != feature.sign)
      return {Mismatch::Features, feature.name};
    if (++seen > requestedCount)
      return malformed;
  }
  if (!codeObject.wellFormed() || !requested.wellFormed())
    return malformed;
  return {};
}

std::string orNone(std::string_view text) {
  return text.empty() ? std::string("none") : std::string(text);
}

std::string signOf(const TargetId& id, std::string_view feature) {
  const std::optional<char> sign = id.sign(feature);
  return sign ? std::string(feature) + *sign : std::string("none");
}

std::string clause(std::string_view what, std::string_view codeObject, std::string_view requested) {
  return std::string(what) + " (code object: " + orNone(codeObject) +
         ", requested: " + orNone(requested) + ")";
}

} // namespace

std::optional<MatchMode> parseMatchMode(std::string_view name) {
  if (name == "exact")
    return MatchMode::Exact;
  if (name == "target-id")
    return MatchMode::TargetId;
  return std::nullopt;
}

MatchVerdict matchCodeObject(const TargetSpec& codeObject, const TargetSpec& requested,
                             MatchMode mode) {
  if (!sameKind(codeObject.offloadKind, requested.offloadKind, mode))
    return {Mismatch::Kind, {}};
  if (!codeObject.triple.isCompatibleWith(requested.triple))
    return {Mismatch::Triple, {}};
  if (mode == MatchMode::Exact || codeObject.processor == requested.processor)
    return codeObject.processor == requested.processor ? MatchVerdict{}
                                                       : MatchVerdict{Mismatch::Processor, {}};
  const TargetId codeObjectId(codeObject.processor);
  const TargetId requestedId(requested.processor);
  if (!processorRunsOn(codeObjectId.name(), requestedId.name()))
    return {Mismatch::Processor, {}};
  return matchFeatures(codeObjectId, requestedId);
}

std::string describeMismatch(const MatchVerdict& verdict, const TargetSpec& codeObject,
                             const TargetSpec& requested) {
  switch (verdict.mismatch) {
  case Mismatch::None:
    return "suits";
  case Mismatch::Kind:
    return clause("offload kind differs", codeObject.offloadKind, requested.offloadKind);
  case Mismatch::Triple:
    return clause("triple differs", codeObject.triple.str(), requested.triple.str());
  case Mismatch::Processor: {
    // Under exact matching the names may agree and only the features differ.
    const std::string_view codeObjectName = TargetId(codeObject.processor).name();
    const std::string_view requestedName = TargetId(requested.processor).name();
    if (codeObjectName == requestedName)
      return clause("processor differs", codeObject.processor, requested.processor);
    return clause("processor differs", codeObjectName, requestedName);
  }
  case Mismatch::Features:
    if (verdict.feature.empty())
      return clause("features are malformed", codeObject.processor, requested.processor);
    return clause("features differ", signOf(TargetId(codeObject.processor), verdict.feature),
                  signOf(TargetId(requested.processor), verdict.feature));
  }
  return {};
}

std::optional<ClosestMiss> closestMiss(std::span<const TargetSpec> codeObjects,
                                       const TargetSpec& requested, MatchMode mode) {
  std::optional<ClosestMiss> closest;
  for (std::size_t i = 0; i < codeObjects.size(); ++i) {
    const MatchVerdict verdict = matchCodeObject(codeObjects[i], requested, mode);
    // The questions are asked in the order of Mismatch, so a later one means more passed.
    if (!closest || verdict.mismatch > closest->verdict.mismatch)
      closest = ClosestMiss{i, verdict};
  }
  return closest;
}

Specificity specificityOf(const TargetSpec& codeObject) {
  const TargetId id(codeObject.processor);
  return {!isGenericProcessor(id.name()), id.features().size()};
}

std::size_t mostSpecific(std::span<const TargetSpec> suited) {
  std::size_t best = 0;
  if (suited.empty())
    return best;
  Specificity bestSpecificity = specificityOf(suited[0]);
  for (std::size_t i = 1; i < suited.size(); ++i)
    if (const Specificity s = specificityOf(suited[i]); s > bestSpecificity) {
      best = i;
      bestSpecificity = s;
    }
  return best;
}
