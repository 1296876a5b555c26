// Fuzz target: the COFF object reader, the object handler on COFF hosts, and COFF section
// adding.
//
// The input is taken as a -type=o file of a Windows host. Whatever its header says, opening
// it, every section name and contents, and the defined symbols are error values or views
// into the input, and the handler probe picks the object form exactly when the reader opens
// the file. Listing meets the sections whose names begin with the magic, in section order.
//
// Then bundle sections are added as the tool adds them. When that succeeds the result must
// open again with the same header form, every old section keeping its name, contents and
// characteristics, the same defined symbols (the symbol and string tables moved whole), and
// the new sections holding their bytes and GNU objcopy's characteristics for their flags;
// listing it ends with the added bundles.
#include "formats/byte_io.h"
#include "formats/coff_object.h"
#include "formats/compressed_envelope.h"
#include "handlers/binary_format.h"
#include "handlers/binary_handler.h"
#include "handlers/bundle_types.h"
#include "handlers/object_handler.h"
#include "tests/fuzz/fuzz_target.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::string_view hostTarget = "host-x86_64-w64-windows-gnu";
constexpr std::string_view deviceTarget = "hip-amdgcn-amd-amdhsa-gfx906";

// The bundle IDs that listing `bytes` as the tool does finds, or nothing when it fails.
std::optional<std::vector<std::string>> listAsTheToolDoes(std::string_view bytes) {
  const std::unique_ptr<support::MemoryBuffer> input =
      support::MemoryBuffer::viewOf(bytes, "fuzz-input.obj");
  support::Expected<std::unique_ptr<BundleReader>> reader = makeBundleReader("o", *input);
  fuzzCheck(reader.has_value() && dynamic_cast<ObjectReader*>(reader->get()) != nullptr,
            "an object that opens is read in the object form");
  std::vector<std::string> ids;
  support::Error walked =
      walkBundles(**reader, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        ids.emplace_back(bundle.id());
        return WalkStep::SkipContents;
      });
  if (walked)
    return std::nullopt;
  return ids;
}

// The IDs of the sections named with the magic, or nothing when a name cannot be read.
std::optional<std::vector<std::string>> bundleSections(const support::CoffObjectFile& object) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < object.sectionCount(); ++i) {
    support::Expected<std::string_view> name = object.sectionName(i);
    if (!name)
      return std::nullopt;
    if (name->starts_with(offloadBundleMagic))
      ids.emplace_back(name->substr(offloadBundleMagic.size()));
  }
  return ids;
}

// Whether `contents` overlap the string table, whose size field and end change when names are
// added; only a crafted file has such a section.
bool overlapsStringTable(const support::CoffObjectFile& object, std::string_view contents) {
  const support::CoffHeader& header = object.header();
  if (header.symbolTableOffset == 0 || contents.empty())
    return false;
  const std::uint64_t begin =
      header.symbolTableOffset + std::uint64_t{header.symbolCount} * header.symbolSize();
  const support::ByteReader reader(object.bytes(), std::endian::little);
  const std::uint64_t end = begin + std::max<std::uint64_t>(reader.u32(begin).value_or(0), 4);
  const auto at = static_cast<std::uint64_t>(contents.data() - object.bytes().data());
  return at < end && at + contents.size() > begin;
}

void checkAddSections(std::string_view bytes, const support::CoffObjectFile& object) {
  std::vector<support::NewSection> added = toolBundleSections(bytes, hostTarget, deviceTarget);
  added.push_back({"/0", "short, but read as a long name were it stored in place", std::nullopt});
  const std::optional<std::string> image = withAddedSections(object, added);
  if (!image)
    return;
  const std::string& written = *image;

  support::Expected<std::unique_ptr<support::CoffObjectFile>> copy =
      support::CoffObjectFile::create(written);
  fuzzCheck(copy.has_value(), "an object with added sections reads back as an object");
  const support::CoffObjectFile& result = **copy;
  fuzzCheck(result.header().bigObj == object.header().bigObj, "the header keeps its form");
  const std::size_t oldCount = object.sectionCount();
  fuzzCheck(result.sectionCount() == oldCount + added.size(), "the added sections are there");
  for (std::size_t i = 0; i < oldCount; ++i) {
    support::Expected<std::string_view> oldName = object.sectionName(i);
    support::Expected<std::string_view> newName = result.sectionName(i);
    fuzzCheck(oldName && newName && *oldName == *newName, "old sections keep their names");
    fuzzCheck(object.sections()[i].characteristics == result.sections()[i].characteristics,
              "old sections keep their characteristics");
    support::Expected<std::string_view> oldContents = object.sectionContents(i);
    if (!oldContents || overlapsStringTable(object, *oldContents))
      continue;
    support::Expected<std::string_view> newContents = result.sectionContents(i);
    fuzzCheck(newContents && *newContents == *oldContents, "old sections keep their contents");
  }
  support::Expected<std::vector<std::string_view>> oldSymbols = object.definedGlobalSymbols();
  support::Expected<std::vector<std::string_view>> newSymbols = result.definedGlobalSymbols();
  if (oldSymbols)
    fuzzCheck(newSymbols && *newSymbols == *oldSymbols, "the defined symbols stay the same");
  for (std::size_t i = 0; i < added.size(); ++i) {
    support::Expected<std::string_view> name = result.sectionName(oldCount + i);
    support::Expected<std::string_view> contents = result.sectionContents(oldCount + i);
    fuzzCheck(name && *name == added[i].name, "an added section has its name");
    fuzzCheck(contents && *contents == added[i].contents, "an added section holds its bytes");
    fuzzCheck(result.sections()[oldCount + i].characteristics ==
                  support::coffSectionCharacteristics(added[i].flags),
              "an added section has GNU objcopy's characteristics for its flags");
  }
  const std::optional<std::vector<std::string>> ids = listAsTheToolDoes(written);
  fuzzCheck(ids.has_value() && ids->size() >= 2 && (*ids)[ids->size() - 2] == hostTarget &&
                ids->back() == deviceTarget,
            "the added bundles are listed last");
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  support::Expected<std::unique_ptr<support::CoffObjectFile>> object =
      support::CoffObjectFile::create(bytes);
  if (!object) {
    if (support::identifyBinary(bytes) != support::BinaryKind::CoffObject)
      return;
    const std::unique_ptr<support::MemoryBuffer> input =
        support::MemoryBuffer::viewOf(bytes, "fuzz-input.obj");
    support::Expected<std::unique_ptr<BundleReader>> probed = makeBundleReader("o", *input);
    fuzzCheck(probed.has_value() && dynamic_cast<BinaryReader*>(probed->get()) != nullptr,
              "a COFF file the reader rejects travels in binary form");
    return;
  }
  checkObjectViews(**object, bytes);
  // Listing checks compressed sections too; only plain ones are compared here.
  const std::optional<std::vector<std::string>> sections = bundleSections(**object);
  const std::optional<std::vector<std::string>> listed = listAsTheToolDoes(bytes);
  bool compressed = false;
  for (std::size_t i = 0; i < (*object)->sectionCount(); ++i) {
    support::Expected<std::string_view> contents = (*object)->sectionContents(i);
    compressed |= contents && support::hasEnvelopeMagic(*contents);
  }
  fuzzCheck(compressed || !sections || (listed && *listed == *sections),
            "listing finds the bundle sections in section order");
  checkAddSections(bytes, **object);
}
