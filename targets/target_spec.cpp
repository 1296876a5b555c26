// Splitting target strings. The split is deliberately simple and fixed, because bundle IDs
// written by earlier runs must keep their meaning: the head before the first ":" is cut at
// its last "-"; when the piece after it is a processor name, the rest is kind and triple
// and the processor runs to the end of the text; otherwise the whole head is kind and
// triple and a ":" suffix is dropped.
#include "targets/target_spec.h"

#include "targets/processor.h"

namespace {

struct Split {
  std::string_view before;
  std::string_view after;
};

// Cuts `text` at `position` (a "-" or npos), dropping the "-".
Split cutAt(std::string_view text, std::size_t position) {
  if (position == std::string_view::npos)
    return {text, {}};
  return {text.substr(0, position), text.substr(position + 1)};
}

} // namespace

bool TargetSpec::kindIsKnown() const {
  return offloadKind == "host" || offloadKind == "openmp" || offloadKind == "hip" ||
         offloadKind == "hipv4";
}

bool TargetSpec::tripleIsKnown() const {
  return !triple.str().empty() && triple.isArchKnown();
}

bool TargetSpec::codeObjectMatches(const TargetSpec& requested) const {
  return offloadKind == requested.offloadKind && triple.isCompatibleWith(requested.triple) &&
         processor == requested.processor;
}

TargetSpec parseTargetSpec(std::string_view text) {
  const std::string_view head = text.substr(0, text.find(':'));
  const Split last = cutAt(head, head.rfind('-'));

  TargetSpec spec;
  if (const std::string_view dashed = dashedProcessorAtEnd(head); !dashed.empty()) {
    // The name sits at the end of the head, so it starts there and not at an earlier copy.
    const std::size_t start = head.size() - dashed.size();
    const std::string_view kindAndTriple = head.substr(0, start - 1);
    const Split first = cutAt(kindAndTriple, kindAndTriple.find('-'));
    spec.offloadKind = first.before;
    spec.triple = Triple(first.after);
    spec.processor = text.substr(start);
  } else if (isKnownProcessor(last.after)) {
    const Split first = cutAt(last.before, last.before.find('-'));
    spec.offloadKind = first.before;
    spec.triple = Triple(first.after);
    // The first occurrence, even when the name also appears before its own place.
    spec.processor = text.substr(text.find(last.after));
  } else {
    const Split first = cutAt(head, head.find('-'));
    spec.offloadKind = first.before;
    spec.triple = Triple(first.after);
  }
  return spec;
}
