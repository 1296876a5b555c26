// Fuzz target: the object reader, the object handler, and quox-objcopy's section adding.
//
// The input is taken as a -type=o file. The probe must pick the object form exactly when the
// object reader accepts the file, and the binary form otherwise. For an object, every section
// name, every section's contents and the defined symbols (which archive writing reads from
// extracted code objects) are asked for: each is an error value or a view into the input.
// Listing and unbundling must meet the bundle sections in section order, stop with an error
// at the first section whose name cannot be read, and extract each section's bytes (the whole
// object for the one-byte host placeholder).
//
// Then two bundle sections are added the way quox-objcopy adds them. When that succeeds the
// result must read back as an object whose old sections keep their names and contents, whose
// new sections hold what was added, and whose last two bundles are the added ones.
#include "formats/compressed_envelope.h"
#include "formats/elf_object.h"
#include "formats/object_file.h"
#include "formats/object_formats.h"
#include "handlers/binary_format.h"
#include "handlers/binary_handler.h"
#include "handlers/bundle_types.h"
#include "handlers/object_handler.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/string_output_stream.h"

#include <algorithm>
#include <elf.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::string_view hostTarget = "host-x86_64-unknown-linux-gnu";
constexpr std::string_view deviceTarget = "hip-amdgcn-amd-amdhsa-gfx906";

// The bundles the format says the object holds: the sections whose names begin with the
// magic, in section order, up to the first name that cannot be read.
struct ExpectedBundles {
  std::vector<std::size_t> sections;
  bool nameFails = false;
};

ExpectedBundles expectedBundles(const support::ElfObjectFile& object) {
  ExpectedBundles expected;
  for (std::size_t i = 0; i < object.sectionCount(); ++i) {
    support::Expected<std::string_view> name = object.sectionName(i);
    if (!name) {
      expected.nameFails = true;
      break;
    }
    if (name->starts_with(offloadBundleMagic))
      expected.sections.push_back(i);
  }
  return expected;
}

// For a section whose contents are readable and begin with the envelope's magic: whether the
// envelope is intact (success) or damaged.
std::optional<support::Error> envelopeDamage(const support::ElfObjectFile& object,
                                             std::size_t section) {
  support::Expected<std::string_view> contents = object.sectionContents(section);
  if (!contents || !support::hasEnvelopeMagic(*contents))
    return std::nullopt;
  std::string discard;
  testsupport::StringOutputStream out(discard);
  return support::decompressEnvelope(*contents, "fuzz-input.o", out);
}

// Lists and unbundles `bytes` as the tool does; returns the IDs of every bundle section in
// section order, which unbundling meets in full and listing up to a damaged envelope.
std::vector<std::string_view> walkAsTheToolDoes(std::string_view bytes,
                                                const support::ElfObjectFile& object) {
  const std::unique_ptr<support::MemoryBuffer> input =
      support::MemoryBuffer::viewOf(bytes, "fuzz-input.o");
  const ExpectedBundles expected = expectedBundles(object);
  std::vector<std::string_view> ids;
  for (std::size_t section : expected.sections)
    ids.push_back(object.sectionName(section)->substr(offloadBundleMagic.size()));

  support::Expected<std::unique_ptr<BundleReader>> lister = makeBundleReader("o", *input);
  fuzzCheck(lister.has_value(), "type o has a handler");
  fuzzCheck(!(*lister)->scanHeader().failed(), "the object scanHeader never fails");
  std::vector<std::string_view> listed;
  support::Error listing =
      ::walkBundles(**lister, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        listed.push_back(bundle.id());
        return WalkStep::SkipContents;
      });
  // Listing checks compressed sections: it stops at the first damaged one.
  std::optional<std::size_t> firstDamaged;
  for (std::size_t i = 0; i < expected.sections.size() && !firstDamaged; ++i)
    if (std::optional<support::Error> damage = envelopeDamage(object, expected.sections[i]))
      if (damage->failed())
        firstDamaged = i;
  fuzzCheck(listed.size() <= ids.size() && std::equal(listed.begin(), listed.end(), ids.begin()),
            "listing meets the bundle sections' IDs in order");
  if (firstDamaged) {
    fuzzCheck(listing.failed() && listed.size() == *firstDamaged + 1,
              "listing fails at the first damaged compressed section");
  } else {
    fuzzCheck(listing.failed() == expected.nameFails,
              "listing fails exactly at a section name that cannot be read");
    fuzzCheck(listed.size() == expected.sections.size(), "listing finds every bundle section");
  }

  support::Expected<std::unique_ptr<BundleReader>> reader = makeBundleReader("o", *input);
  fuzzCheck(reader.has_value(), "type o has a handler");
  for (std::size_t index = 0;; ++index) {
    BundleReader::ScanResult next = (*reader)->scanBundleStart();
    if (!next) {
      fuzzCheck(expected.nameFails && index == expected.sections.size(),
                "unbundling fails only at a section name that cannot be read");
      break;
    }
    if (!next->has_value()) {
      fuzzCheck(!expected.nameFails && index == expected.sections.size(),
                "unbundling meets every bundle section");
      fuzzCheck(!(*reader)->scanBundleStart()->has_value(), "an ended walk stays ended");
      break;
    }
    const std::string_view id = **next;
    // Past a damaged envelope, where listing stopped, unbundling goes on.
    fuzzCheck(index < ids.size() && id == ids[index],
              "unbundling meets the bundle sections' IDs in order");
    fuzzCheck(viewInside(id, bytes) && id.data() - bytes.data() >= 24 &&
                  std::string_view(id.data() - 24, 24) == offloadBundleMagic,
              "an ID is the rest of a section name that begins with the magic");
    const std::size_t section = expected.sections[index];
    support::Expected<std::string_view> contents = object.sectionContents(section);
    if (std::optional<support::Error> damage = envelopeDamage(object, section)) {
      std::string inside;
      testsupport::StringOutputStream expectedOut(inside);
      (void)support::decompressEnvelope(*contents, "fuzz-input.o", expectedOut);
      std::string written;
      testsupport::StringOutputStream out(written);
      support::Error extracted = (*reader)->extractBundle(out);
      fuzzCheck(extracted.failed() == damage->failed() && (extracted.failed() || written == inside),
                "a compressed section reads as its contents, or fails as damaged");
      continue;
    }
    InputViewStream out(bytes);
    support::Error extracted = (*reader)->extractBundle(out);
    fuzzCheck(extracted.failed() == !contents.has_value(),
              "extraction fails exactly when the section's contents cannot be read");
    if (contents)
      fuzzCheck(out.written() == (*contents == std::string_view("\0", 1) ? bytes : *contents),
                "a bundle is its section's bytes, or the whole object for the placeholder");
    fuzzCheck(!(*reader)->scanBundleEnd().failed(), "scanBundleEnd succeeds");
  }
  return ids;
}

std::optional<std::size_t> findSection(const support::ElfObjectFile& object, std::string_view name,
                                       std::size_t from) {
  for (std::size_t i = from; i < object.sectionCount(); ++i) {
    support::Expected<std::string_view> found = object.sectionName(i);
    if (found && *found == name)
      return i;
  }
  return std::nullopt;
}

void checkAddSections(std::string_view bytes, const support::ElfObjectFile& object) {
  const std::vector<support::NewSection> added =
      toolBundleSections(bytes, hostTarget, deviceTarget);
  const std::optional<std::string> image = withAddedSections(object, added);
  if (!image)
    return;
  const std::string& written = *image;

  support::Expected<std::unique_ptr<support::ElfObjectFile>> copy =
      support::ElfObjectFile::create(written);
  fuzzCheck(copy.has_value(), "an object with added sections reads back as an object");
  const support::ElfObjectFile& result = **copy;
  const std::size_t oldCount = object.sectionCount();
  fuzzCheck(result.sectionCount() >= oldCount + 2, "the added sections are there");
  for (std::size_t i = 1; i < oldCount; ++i) {
    support::Expected<std::string_view> oldName = object.sectionName(i);
    support::Expected<std::string_view> newName = result.sectionName(i);
    fuzzCheck(oldName && newName && *oldName == *newName, "old sections keep their names");
    const support::SectionHeader& header = object.sections()[i];
    // The name table moves and grows, and the ELF header is rewritten: a section that
    // overlaps it (only a crafted file has one) sees that.
    if (i == object.header().nameTableIndex || (header.type != SHT_NOBITS && header.size != 0 &&
                                                header.offset < object.header().headerSize()))
      continue;
    support::Expected<std::string_view> oldContents = object.sectionContents(i);
    if (oldContents) {
      support::Expected<std::string_view> newContents = result.sectionContents(i);
      fuzzCheck(newContents && *newContents == *oldContents, "old sections keep their contents");
    }
  }
  for (const support::NewSection& section : added) {
    const std::optional<std::size_t> index = findSection(result, section.name, oldCount);
    fuzzCheck(index.has_value(), "an added section is found by its name");
    support::Expected<std::string_view> contents = result.sectionContents(*index);
    fuzzCheck(contents && *contents == section.contents, "an added section holds its bytes");
    fuzzCheck(result.sections()[*index].flags == support::elfSectionFlags(section.flags),
              "an added section has its flags");
  }

  const std::vector<std::string_view> ids = walkAsTheToolDoes(written, result);
  fuzzCheck(ids.size() >= 2 && ids[ids.size() - 2] == hostTarget && ids.back() == deviceTarget,
            "the added bundles are the last two");
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  const std::unique_ptr<support::MemoryBuffer> input =
      support::MemoryBuffer::viewOf(bytes, "fuzz-input.o");
  support::Expected<std::unique_ptr<BundleReader>> made = makeBundleReader("o", *input);
  if (support::identifyBinary(bytes) == support::BinaryKind::MachOObject) {
    fuzzCheck(!made && made.error().message().find("Mach-O") != std::string::npos,
              "a Mach-O file is refused by name");
    return;
  }
  fuzzCheck(made.has_value(), "type o has a handler");
  const std::unique_ptr<BundleReader>& probed = *made;
  support::Expected<std::unique_ptr<support::ObjectFile>> opened = support::openObjectFile(bytes);
  if (!opened) {
    fuzzCheck(dynamic_cast<BinaryReader*>(probed.get()) != nullptr,
              "a file the object reader rejects travels in binary form");
    return;
  }
  fuzzCheck(dynamic_cast<ObjectReader*>(probed.get()) != nullptr,
            "a file the object reader accepts is an object");
  // COFF objects have a target of their own (fuzz_coff_object).
  if ((*opened)->format() != support::ObjectFormat::Elf)
    return;
  support::Expected<std::unique_ptr<support::ElfObjectFile>> object =
      support::ElfObjectFile::create(bytes);
  fuzzCheck(object.has_value(), "an ELF object opens as one");
  checkObjectViews(**object, bytes);
  walkAsTheToolDoes(bytes, **object);
  checkAddSections(bytes, **object);
}
