// Fuzz target: the detailed listings and the structure checks of -verify.
//
// The input is read as a file of each form (bc, s, o, and a, whose archive members are
// bundle files): inspected for the table and JSON listings, and checked for structural
// faults as -verify does. Whatever the bytes, inspection fails cleanly or describes every
// bundle with a stored range inside the input (the bytes of an uncompressed bundle file) and
// the XXH3-64 of exactly those bytes; the JSON document parses, whatever bytes the IDs hold;
// the table holds no control character but line ends; and every structural fault names a
// place and says what is wrong.
#include "formats/compressed_envelope.h"
#include "formats/content_hash.h"
#include "formats/object_file.h"
#include "handlers/bundle_types.h"
#include "operations/inspect.h"
#include "operations/listing_format.h"
#include "tests/fuzz/fuzz_target.h"

#include <memory>
#include <nlohmann/json.hpp>

namespace {

void checkDetails(std::string_view bytes, const InputDetail& detail) {
  if (!detail.archive && !detail.file.envelope) {
    for (const BundleDetail& bundle : detail.file.bundles) {
      fuzzCheck(bundle.offset <= bytes.size() && bundle.size <= bytes.size() - bundle.offset,
                "a bundle's stored bytes lie in the file");
      if (bundle.hostPlaceholder || bundle.compressed)
        continue;
      fuzzCheck(bundle.hash == XXH3_64bits(bytes.data() + bundle.offset, bundle.size),
                "the hash is XXH3-64 of the bundle's bytes");
    }
  }
  const std::string json = formatListingJson(detail);
  fuzzCheck(!nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false).is_discarded(),
            "the JSON listing parses");
  for (const char c : formatListingTable(detail))
    fuzzCheck(c == '\n' || static_cast<unsigned char>(c) >= 0x20,
              "the table holds no control character but line ends");
}

void checkStructure(std::string_view type, const support::MemoryBuffer& input) {
  support::Expected<std::unique_ptr<BundleReader>> handler = makeBundleReader(type, input);
  // The object types refuse a Mach-O file.
  const bool refused = (type == "o" || type == "a") &&
                       support::identifyBinary(input.bytes()) == support::BinaryKind::MachOObject;
  fuzzCheck(handler.has_value() != refused, "every type code used here is known");
  if (!handler)
    return;
  // As -verify: the walk first (a compressed file's reader decompresses its header there),
  // then the format's own checks.
  (void)walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
    support::Expected<StoredBundle> stored = bundle.stored();
    if (stored && !support::hasEnvelopeMagic(input.bytes()))
      fuzzCheck(stored->offset <= input.size() && stored->size <= input.size() - stored->offset,
                "a located bundle lies in the input");
    return (*handler)->form() == BundleForm::Text ? WalkStep::SkipContents : WalkStep::Next;
  });
  for (const StructureProblem& problem : (*handler)->checkStructure())
    fuzzCheck(!problem.place.empty() && !problem.what.empty(),
              "a structural fault names its place and what is wrong");
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  const std::unique_ptr<support::MemoryBuffer> input =
      support::MemoryBuffer::viewOf(bytes, "fuzz-input");
  for (const std::string_view type : {"bc", "s", "o", "a"}) {
    support::Expected<InputDetail> detail = inspectInput("fuzz-input", type, *input);
    if (detail)
      checkDetails(bytes, *detail);
    else
      fuzzCheck(!detail.error().message().empty(), "a failed inspection says why");
    checkStructure(type, *input);
  }
}
