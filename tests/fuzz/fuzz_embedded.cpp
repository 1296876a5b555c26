// Fuzz target: the finder of bundle files embedded in an object file's sections.
//
// The input is opened as an object file; when it is one, every bundle file found must lie in
// the input, come in file order without overlapping another, and pass the candidate check
// whole with exactly its own length; every damaged candidate says what is wrong; and the
// detailed listing of what was found fails cleanly or gives a JSON document that parses.
#include "formats/object_file.h"
#include "formats/object_formats.h"
#include "handlers/embedded_bundles.h"
#include "operations/inspect.h"
#include "operations/listing_format.h"
#include "tests/fuzz/fuzz_target.h"

#include <nlohmann/json.hpp>

void fuzzOneInput(std::string_view bytes) {
  support::Expected<std::unique_ptr<support::ObjectFile>> object = support::openObjectFile(bytes);
  if (!object)
    return;
  support::Expected<embedded::EmbeddedScan> scan = embedded::findEmbeddedBundles(**object);
  if (!scan) {
    fuzzCheck(!scan.error().message().empty(), "a failed search says why");
    return;
  }
  std::uint64_t end = 0;
  for (const embedded::EmbeddedBundle& bundle : scan->bundles) {
    fuzzCheck(viewInside(bundle.bytes, bytes), "an embedded bundle lies in the input");
    fuzzCheck(bundle.fileOffset == static_cast<std::uint64_t>(bundle.bytes.data() - bytes.data()),
              "its file offset is where its bytes lie");
    fuzzCheck(bundle.fileOffset >= end, "embedded bundles come in file order, apart");
    end = bundle.fileOffset + bundle.bytes.size();
    const embedded::CandidateCheck check = embedded::checkCandidate(bundle.bytes);
    fuzzCheck(check.verdict == embedded::CandidateCheck::Verdict::Sound &&
                  check.length == bundle.bytes.size() && check.compressed == bundle.compressed,
              "an embedded bundle passes the candidate check with its own length");
  }
  for (const embedded::DamagedCandidate& candidate : scan->damaged)
    fuzzCheck(!candidate.what.empty(), "a damaged candidate says what is wrong");
  support::Expected<InputDetail> detail = inspectEmbedded("fuzz-input", "bc", bytes.size(), *scan);
  if (!detail)
    return;
  fuzzCheck(!nlohmann::json::parse(formatListingJson(*detail), nullptr, false).is_discarded(),
            "the JSON listing parses");
}
