// Fuzz target: target-string parsing and target validation.
//
// The input, cut at its first NUL byte, gives two target strings. Each must split the way
// target strings split: the kind is the text before the first "-" and holds no ":"; the
// triple's text follows that "-" directly; a processor runs to the end of the whole text; the
// kind and the processor are views into the text. A code object suits its own target, and
// suiting needs the same kind and processor bytes. Target-ID matching accepts whatever exact
// matching accepts, gives a reason for every refusal, and the bundle-ID rules judge any pair of
// IDs. The input cut at commas is also run through the driver's validation of a -targets list,
// whose failures are the two known messages.
#include "operations/run_request.h"
#include "targets/bundle_id_check.h"
#include "targets/target_list.h"
#include "targets/target_match.h"
#include "targets/target_spec.h"
#include "tests/fuzz/fuzz_target.h"

#include <string>
#include <vector>

namespace {

// A bundling request of `targets` and nothing else.
RunRequest::Settings settingsWithTargets(const std::vector<std::string>& targets) {
  RunRequest::Settings settings;
  settings.targets = targets;
  return settings;
}

void checkSplit(std::string_view text, const TargetSpec& spec) {
  fuzzCheck(viewInside(spec.offloadKind, text) && viewInside(spec.processor, text),
            "the kind and the processor are views into the target string");
  fuzzCheck(text.starts_with(spec.offloadKind) &&
                spec.offloadKind.find_first_of("-:") == std::string_view::npos,
            "the kind is the text before the first \"-\"");
  const std::string& triple = spec.triple.str();
  fuzzCheck(triple.find(':') == std::string::npos, "a triple never holds a \":\"");
  if (!triple.empty())
    fuzzCheck(text.size() > spec.offloadKind.size() && text[spec.offloadKind.size()] == '-' &&
                  text.substr(spec.offloadKind.size() + 1).starts_with(triple),
              "the triple follows the kind's \"-\"");
  if (!spec.processor.empty())
    fuzzCheck(spec.processor.data() + spec.processor.size() == text.data() + text.size(),
              "a processor runs to the end of the target string");
  fuzzCheck(spec.isHostTarget() == (spec.offloadKind == "host"), "only kind host is the host");
  fuzzCheck(!spec.tripleIsKnown() || !triple.empty(), "an empty triple is never known");
  fuzzCheck(spec.codeObjectMatches(spec), "a code object suits its own target");
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  const std::size_t cut = bytes.find('\0');
  const std::string_view first = bytes.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? first : bytes.substr(cut + 1);
  const TargetSpec a = parseTargetSpec(first);
  const TargetSpec b = parseTargetSpec(second);
  checkSplit(first, a);
  checkSplit(second, b);
  if (a.codeObjectMatches(b))
    fuzzCheck(a.offloadKind == b.offloadKind && a.processor == b.processor,
              "suiting needs the same kind and processor");
  fuzzCheck(codeObjectSuits(a, a, MatchMode::TargetId), "a code object suits its own target");
  const MatchVerdict verdict = matchCodeObject(a, b, MatchMode::TargetId);
  if (a.codeObjectMatches(b))
    fuzzCheck(verdict.suits(), "target-ID matching accepts what exact matching accepts");
  if (!verdict.suits())
    fuzzCheck(!describeMismatch(verdict, a, b).empty(), "a refusal has a reason");
  const std::string_view ids[] = {first, second};
  for (const IdViolation& violation : checkBundleIds(ids))
    fuzzCheck(violation.id == first || violation.id == second, "a violation names a checked ID");

  std::vector<std::string> targets;
  std::string_view rest = bytes;
  for (;;) {
    const std::size_t comma = rest.find(',');
    targets.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  const RunRequest request(settingsWithTargets(targets));
  const support::Error invalid =
      validateTargets(request.settings().targets, request.parsedTargets());
  if (invalid) {
    const std::string message = invalid.message();
    fuzzCheck(message == "Duplicate targets are not allowed" ||
                  message.starts_with("invalid target '"),
              "validation fails with one of its own messages");
  } else {
    fuzzCheck(request.hostCount() <= targets.size(), "no more hosts than targets");
  }
}
