// Finding embedded bundle files: where the linker puts them (section start, after zero
// padding, among other data), what is no bundle (the magic as a string, text markers, a
// bundle inside another), and which unsound headers are named as damaged.
#include "formats/object_formats.h"
#include "handlers/binary_format.h"
#include "handlers/embedded_bundles.h"
#include "tests/support/coff_test_builder.h"
#include "tests/support/elf_test_builder.h"
#include "tests/support/envelope.h"
#include "tests/support/scratch_dir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string le64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

// A bundle file as the writer lays it out, one payload per ID.
std::string bundleFile(const std::vector<std::pair<std::string, std::string>>& bundles,
                       std::uint32_t alignment = 1) {
  std::vector<std::string> ids;
  std::vector<std::uint64_t> sizes;
  for (const auto& [id, payload] : bundles) {
    ids.push_back(id);
    sizes.push_back(payload.size());
  }
  std::vector<std::uint64_t> offsets;
  std::string file = *binary_format::layOut(ids, sizes, alignment, offsets);
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    file.resize(offsets[i], '\0');
    file += bundles[i].second;
  }
  return file;
}

std::string compressed(const std::string& contents) {
  auto compressor = support::EnvelopeCompressor::create({});
  return *testsupport::compressToEnvelope(**compressor, contents);
}

// Where the first entry, and its size field, lie in a bundle file.
constexpr std::uint64_t firstEntry = binary_format::fileHeader.recordSize;
constexpr std::uint64_t firstSizeField = firstEntry + binary_format::entry.size.offset;

std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}

const std::string gfx906 = bundleFile({{"hip-amdgcn-amd-amdhsa-gfx906", "code for gfx906"}});
const std::string gfx90a = bundleFile(
    {{"hip-amdgcn-amd-amdhsa-gfx90a", std::string(40, 'a')}, {"host-x86_64-unknown-linux-gnu", ""}},
    8);
const std::string packed = compressed(gfx906);
// What -compress writes: its length is known only from the trailer at its end.
const std::string indexed =
    *testsupport::indexedEnvelope({"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx908"},
                                  {"code for gfx906", std::string(300, '8')});

// What the finder saw, in the section's own terms.
struct Found {
  std::string section;
  std::uint64_t offsetInSection;
  std::string bytes;
  bool compressed;
  bool operator==(const Found&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << f.section << "+" << f.offsetInSection << " (" << f.bytes.size() << " bytes"
              << (f.compressed ? ", compressed)" : ")");
  }
};
struct Damage {
  std::string section;
  std::uint64_t offsetInSection;
  std::string what;
  bool looksLikeHeader;
  bool operator==(const Damage&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Damage& d) {
    return os << d.section << "+" << d.offsetInSection << ": " << d.what
              << (d.looksLikeHeader ? " (looks like a header)" : "");
  }
};

struct Case {
  const char* label;
  std::vector<elftest::Section> sections;
  std::vector<Found> found;
  std::vector<Damage> damaged;
};

std::vector<Case> cases() {
  const std::string magicString = std::string(offloadBundleMagic) + '\0' + "-list" + '\0';
  const std::string startMarker =
      "// " + std::string(offloadBundleMagic) + "__START__ hip-amdgcn-amd-amdhsa-gfx906\n";
  // A bundle whose payload is itself a bundle file.
  const std::string nested = bundleFile({{"hip-amdgcn-amd-amdhsa-gfx1030", gfx906}});
  std::string beyond = gfx906;
  // The entry's size field: one byte more than the file holds.
  beyond.replace(firstSizeField, 8, le64(gfx906.size()));
  // A size beyond any section, as a damaged byte of the size field makes it.
  std::string huge = gfx906;
  huge.replace(firstSizeField, 8, le64(std::uint64_t(1) << 40));
  // A size whose sum with the offset wraps around 64 bits to a place inside the section.
  std::string wrapping = gfx906;
  wrapping.replace(firstSizeField, 8, le64(~std::uint64_t(0) - 7));
  const std::string empty = std::string(offloadBundleMagic) + le64(0);
  std::string bigEnvelope = packed;
  bigEnvelope.replace(16, 8, le64(packed.size() + 1));
  // The index's hash is the trailer's third field.
  std::string badIndex = indexed;
  badIndex[badIndex.size() - support::indexTrailerSize + 16] ^= 1;
  const std::string noTrailer =
      "damaged compressed bundle: no index trailer before the end of the section leads back "
      "to its first byte";
  return {
      {"one bundle at the section's start",
       {{".bramo_fatbin", SHT_PROGBITS, gfx906}},
       {{".bramo_fatbin", 0, gfx906, false}},
       {}},
      {"bundles after zero padding, plain and compressed, and beside other data",
       {{".rodata", SHT_PROGBITS,
         std::string("\x01\x00\x02\x00", 4) + gfx906 + zeros(3) + gfx90a + zeros(9) + packed +
             "tail"}},
       {{".rodata", 4, gfx906, false},
        {".rodata", 4 + gfx906.size() + 3, gfx90a, false},
        {".rodata", 4 + gfx906.size() + 3 + gfx90a.size() + 9, packed, true}},
       {}},
      {"bundles in two sections, in file order",
       {{".one", SHT_PROGBITS, gfx906},
        {".bss", SHT_NOBITS, {}, 0, 0, 0, 0, 64},
        {".two", SHT_PROGBITS, gfx90a}},
       {{".one", 0, gfx906, false}, {".two", 0, gfx90a, false}},
       {}},
      {"the magic as a string and in text markers",
       {{".rodata", SHT_PROGBITS, std::string("usage\0", 6) + magicString + startMarker}},
       {},
       {}},
      {"a bundle inside a bundle is the outer one's payload",
       {{".bramo_fatbin", SHT_PROGBITS, nested}},
       {{".bramo_fatbin", 0, nested, false}},
       {}},
      {"an entry reaching past the section: damaged, the next bundle still found",
       {{".bramo_fatbin", SHT_PROGBITS, huge + gfx90a}},
       {{".bramo_fatbin", gfx906.size(), gfx90a, false}},
       {{".bramo_fatbin", 0,
         "header entry 1 of 1: bundle 'hip-amdgcn-amd-amdhsa-gfx906' at offset 84 with size "
         "1099511627776 reaches beyond the end of the section (283 bytes from the magic)",
         true}}},
      {"an entry reaching past the section's end",
       {{".bramo_fatbin", SHT_PROGBITS, beyond}},
       {},
       {{".bramo_fatbin", 0,
         "header entry 1 of 1: bundle 'hip-amdgcn-amd-amdhsa-gfx906' at offset 84 with size 99 "
         "reaches beyond the end of the section (99 bytes from the magic)",
         true}}},
      {"an entry whose end wraps around 64 bits",
       {{".bramo_fatbin", SHT_PROGBITS, wrapping}},
       {},
       {{".bramo_fatbin", 0,
         "header entry 1 of 1: bundle 'hip-amdgcn-amd-amdhsa-gfx906' at offset 84 with size "
         "18446744073709551608 reaches beyond the end of the section (99 bytes from the magic)",
         true}}},
      {"a header without entries where a bundle is expected, and elsewhere",
       {{".bramo_fatbin", SHT_PROGBITS, empty + "x" + empty}},
       {},
       {{".bramo_fatbin", 0, "the bundle header announces no bundles", false}}},
      {"a compressed bundle longer than its section, after a bundle",
       {{".bramo_fatbin", SHT_PROGBITS, gfx906 + zeros(5) + bigEnvelope}},
       {{".bramo_fatbin", 0, gfx906, false}},
       {{".bramo_fatbin", gfx906.size() + 5,
         "the compressed bundle's header gives a total size of " +
             std::to_string(packed.size() + 1) + " bytes, more than the " +
             std::to_string(packed.size()) + " to the end of the section",
         false}}},
      {"indexed envelopes one after the other, and beside a first-version one",
       {{".bramo_fatbin", SHT_PROGBITS, indexed + zeros(3) + indexed + packed + indexed + "tail"}},
       {{".bramo_fatbin", 0, indexed, true},
        {".bramo_fatbin", indexed.size() + 3, indexed, true},
        {".bramo_fatbin", 2 * indexed.size() + 3, packed, true},
        {".bramo_fatbin", 2 * indexed.size() + 3 + packed.size(), indexed, true}},
       {}},
      {"an indexed envelope cut off before its trailer, where a bundle is expected",
       {{".bramo_fatbin", SHT_PROGBITS, gfx906 + indexed.substr(0, indexed.size() - 1)}},
       {{".bramo_fatbin", 0, gfx906, false}},
       {{".bramo_fatbin", gfx906.size(), noTrailer, false}}},
      {"an indexed envelope whose index is damaged: named, the next bundle still found",
       {{".bramo_fatbin", SHT_PROGBITS, badIndex + gfx90a}},
       {{".bramo_fatbin", badIndex.size(), gfx90a, false}},
       {{".bramo_fatbin", 0, "damaged compressed bundle: the index does not match its hash",
         true}}},
  };
}

TEST(EmbeddedBundles, FindsWhatTheLinkerLaidOut) {
  using namespace std::string_literals;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    elftest::Spec spec;
    spec.type = ET_EXEC;
    spec.sections = c.sections;
    const std::string file = elftest::build(spec);
    auto object = support::openObjectFile(file);
    ASSERT_TRUE(object.has_value());
    auto scan = embedded::findEmbeddedBundles(**object);
    ASSERT_TRUE(scan.has_value());
    // Positions in the section, from the section headers the file was built with.
    const auto sectionOffset = [&](std::string_view name) -> std::uint64_t {
      for (std::size_t i = 0; i < (*object)->sectionCount(); ++i)
        if (*(*object)->sectionName(i) == name)
          return *(*object)->sectionOffset(i);
      return UINT64_MAX;
    };
    std::vector<Found> found;
    for (const embedded::EmbeddedBundle& bundle : scan->bundles)
      found.push_back({std::string(bundle.sectionName),
                       bundle.fileOffset - sectionOffset(bundle.sectionName),
                       std::string(bundle.bytes), bundle.compressed});
    EXPECT_EQ(found, c.found);
    std::vector<Damage> damaged;
    for (const embedded::DamagedCandidate& candidate : scan->damaged)
      damaged.push_back({std::string(candidate.sectionName),
                         candidate.fileOffset - sectionOffset(candidate.sectionName),
                         candidate.what, candidate.looksLikeHeader});
    EXPECT_EQ(damaged, c.damaged);
  }
}

// A COFF file numbers its sections from 0 with no null section: the first is searched too,
// and is often the only one (what objcopy -I binary makes of a bundle file).
TEST(EmbeddedBundles, FindsBundlesInEverySectionOfACoffObject) {
  const struct {
    const char* label;
    std::vector<cofftest::Section> sections;
    std::vector<Found> found;
  } cases[] = {
      {"one section", {{.name = ".data", .contents = gfx906}}, {{".data", 0, gfx906, false}}},
      {"the first of three, and the last",
       {{.name = ".data", .contents = packed},
        {.name = ".bss", .contents = zeros(64), .noRawData = true},
        {.name = ".hip_fatbin", .contents = "xx" + gfx90a}},
       {{".data", 0, packed, true}, {".hip_fatbin", 2, gfx90a, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = cofftest::build({.sections = c.sections});
    auto object = support::openObjectFile(file);
    ASSERT_TRUE(object.has_value()) << object.error().message();
    auto scan = embedded::findEmbeddedBundles(**object);
    ASSERT_TRUE(scan.has_value()) << scan.error().message();
    std::vector<Found> found;
    for (const embedded::EmbeddedBundle& bundle : scan->bundles) {
      std::size_t index = 0;
      while (*(*object)->sectionName(index) != bundle.sectionName)
        ++index;
      found.push_back({std::string(bundle.sectionName),
                       bundle.fileOffset - *(*object)->sectionOffset(index),
                       std::string(bundle.bytes), bundle.compressed});
    }
    EXPECT_EQ(found, c.found);
    EXPECT_TRUE(scan->damaged.empty());
  }
}

// The verdict for each way a header can fail, with the message -verify shows.
TEST(EmbeddedBundles, ChecksEachCandidate) {
  using Verdict = embedded::CandidateCheck::Verdict;
  std::string insideHeader = gfx906;
  insideHeader.replace(firstEntry, 8, le64(40));
  std::string cutEntry = gfx906.substr(0, firstEntry + 30);
  std::string hugeCount = gfx906;
  hugeCount.replace(binary_format::fileHeader.count.offset, 8, le64(3));
  std::string offsetZero = gfx906;
  offsetZero.replace(firstEntry, 8, le64(0));
  std::string badVersion = packed;
  badVersion[8] = 7;
  const struct {
    const char* label;
    std::string bytes;
    Verdict verdict;
    std::uint64_t length;
    std::string why;
  } checks[] = {
      {"sound, with bytes after it", gfx906 + "more", Verdict::Sound, gfx906.size(), ""},
      {"sound and compressed", packed + "more", Verdict::Sound, packed.size(), ""},
      {"a bundle inside the header", insideHeader, Verdict::Damaged, 0,
       "header entry 1 of 1 places bundle 'hip-amdgcn-amd-amdhsa-gfx906' (bytes 40 to 55) "
       "inside the header, which ends at byte 84"},
      {"an entry cut off", cutEntry, Verdict::Damaged, 0,
       "header entry 1 of 1 runs past the end of the section (62 bytes from the magic)"},
      {"more entries than fit", hugeCount, Verdict::NoHeader, 0,
       "the bundle header announces 3 entries, more than fit before the end of the section "
       "(99 bytes from the magic)"},
      {"a bundle at offset 0", offsetZero, Verdict::Damaged, 0,
       "header entry 1 of 1 places bundle 'hip-amdgcn-amd-amdhsa-gfx906' (bytes 0 to 15) "
       "inside the header, which ends at byte 84"},
      {"the magic alone", std::string(offloadBundleMagic), Verdict::NoHeader, 0,
       "the bundle header is cut off by the end of the section (24 bytes from the magic)"},
      {"an envelope of an unknown version", badVersion, Verdict::NoHeader, 0,
       "damaged compressed bundle: unknown format version 7"},
      {"indexed, with bytes after it", indexed + "more", Verdict::Sound, indexed.size(), ""},
      {"indexed, cut off", indexed.substr(0, indexed.size() - 8), Verdict::NoHeader, 0,
       "damaged compressed bundle: no index trailer before the end of the section leads back "
       "to its first byte"},
  };
  for (const auto& check : checks) {
    SCOPED_TRACE(check.label);
    const embedded::CandidateCheck result = embedded::checkCandidate(check.bytes);
    EXPECT_EQ(result.verdict, check.verdict);
    EXPECT_EQ(result.length, check.length);
    EXPECT_EQ(result.why, check.why);
    // A header checked from its first bytes alone (those of a piece read from the file) is
    // judged as from all of them, or asks for bytes it lacks.
    const binary_format::StrictCheck whole = binary_format::checkStrictly(check.bytes);
    for (std::size_t known = 0; known <= check.bytes.size(); ++known) {
      SCOPED_TRACE(known);
      const binary_format::StrictCheck part = binary_format::checkStrictly(
          std::string_view(check.bytes).substr(0, known), check.bytes.size());
      if (part.outcome == binary_format::StrictCheck::Outcome::NeedMore) {
        EXPECT_GT(part.needed, known);
        EXPECT_LE(part.needed, check.bytes.size());
        continue;
      }
      EXPECT_EQ(part.outcome, whole.outcome);
      EXPECT_EQ(part.count, whole.count);
      EXPECT_EQ(part.entryIndex, whole.entryIndex);
      EXPECT_EQ(part.headerEnd, whole.headerEnd);
      EXPECT_EQ(part.length, whole.length);
    }
    EXPECT_NE(whole.outcome, binary_format::StrictCheck::Outcome::NeedMore);
  }
}

// What a scan found, as offsets in the section: the bundles and the damaged candidates.
struct Seen {
  std::vector<std::uint64_t> bundles;
  std::vector<std::uint64_t> damaged;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& seen) {
    os << "bundles at";
    for (std::uint64_t at : seen.bundles)
      os << ' ' << at;
    os << ", damaged at";
    for (std::uint64_t at : seen.damaged)
      os << ' ' << at;
    return os;
  }
};

class EmbeddedBundlesInFiles : public testsupport::ScratchDirTest {
protected:
  // `data` as the one section of a shared library written to `name`, scanned in memory and
  // by reading the file in pieces, in that order.
  std::vector<Seen> scanBothWays(const std::string& name, const std::string& data) {
    elftest::Spec spec;
    spec.type = ET_DYN;
    spec.sections = {{".rodata", SHT_PROGBITS, data}};
    auto input = support::MemoryBuffer::mapFile(writeFile(name, elftest::build(spec)));
    EXPECT_TRUE(input.has_value());
    if (!input)
      return {};
    EXPECT_GE((*input)->fileDescriptor(), 0);
    auto object = support::openObjectFile((*input)->bytes());
    EXPECT_TRUE(object.has_value());
    if (!object)
      return {};
    const std::uint64_t sectionOffset = *(*object)->sectionOffset(1);
    std::vector<Seen> seen;
    for (const support::MemoryBuffer* source :
         {static_cast<support::MemoryBuffer*>(nullptr), input->get()}) {
      auto scan = embedded::findEmbeddedBundles(**object, source);
      EXPECT_TRUE(scan.has_value());
      if (!scan)
        return {};
      Seen& one = seen.emplace_back();
      for (const embedded::EmbeddedBundle& bundle : scan->bundles)
        one.bundles.push_back(bundle.fileOffset - sectionOffset);
      for (const embedded::DamagedCandidate& candidate : scan->damaged)
        one.damaged.push_back(candidate.fileOffset - sectionOffset);
    }
    return seen;
  }
};

// A large section of a mapped input is searched by reading its file in pieces: magics that
// straddle a piece's end, or end the section, are found as in memory.
TEST_F(EmbeddedBundlesInFiles, LargeSectionsReadInPiecesFindTheSame) {
  constexpr std::size_t piece = 256 * 1024;
  std::string data(5 * piece + 100, 'x');
  // The third, an indexed envelope, has its trailer's magic cut by a piece's end.
  const std::vector<std::size_t> places = {piece - 10, 2 * piece - 1,
                                           3 * piece + 4 - indexed.size(), 3 * piece + 500,
                                           data.size() - packed.size()};
  for (std::size_t i = 0; i < places.size(); ++i) {
    const std::string& bundle = i % 3 == 0 ? gfx906 : i % 3 == 1 ? packed : indexed;
    data.replace(places[i], bundle.size(), bundle);
  }
  const Seen expected{std::vector<std::uint64_t>(places.begin(), places.end()), {}};
  EXPECT_EQ(scanBothWays("libbig.so", data), std::vector<Seen>(2, expected));
}

// Bundles of every kind back to back over several pieces: the headers that a piece's end
// cuts are checked whole, in a piece read from their magic on.
TEST_F(EmbeddedBundlesInFiles, HeadersAcrossAPiecesEndAreCheckedWhole) {
  std::string data;
  std::vector<std::uint64_t> places;
  for (std::size_t i = 0; data.size() < 5 * 256 * 1024; ++i) {
    places.push_back(data.size());
    data += i % 3 == 0 ? gfx906 : i % 3 == 1 ? packed : gfx90a;
  }
  EXPECT_EQ(scanBothWays("libpacked.so", data), std::vector<Seen>(2, Seen{places, {}}));
}

// A large section full of magics that begin no bundle, read in pieces: each candidate is
// checked within the piece already read, magics across a piece's end included, and what is
// found is what the search in memory finds: the bundle after them, and the section's start,
// where a bundle is expected, as damaged.
TEST_F(EmbeddedBundlesInFiles, AFloodOfMagicsReadInPiecesFindsTheBundleAfterIt) {
  std::string data;
  while (data.size() < 5 * 256 * 1024 + 7)
    data += offloadBundleMagic;
  const std::uint64_t bundleAt = data.size();
  data += gfx906;
  EXPECT_EQ(scanBothWays("libflood.so", data), std::vector<Seen>(2, Seen{{bundleAt}, {0}}));
}

// The candidates of a flood are checked in the pieces read from the file, not through the
// mapping: a header written into the mapping alone (made writable here, as no input's
// mapping ever is) is seen by the search in memory only.
TEST_F(EmbeddedBundlesInFiles, AFloodOfMagicsIsCheckedInThePiecesReadFromTheFile) {
  std::string data;
  while (data.size() < 5 * 256 * 1024)
    data += offloadBundleMagic;
  const std::uint64_t bundleAt = data.size();
  data += gfx906;
  elftest::Spec spec;
  spec.type = ET_DYN;
  spec.sections = {{".rodata", SHT_PROGBITS, data}};
  auto input = support::MemoryBuffer::mapFile(writeFile("libflood.so", elftest::build(spec)));
  ASSERT_TRUE(input.has_value());
  auto object = support::openObjectFile((*input)->bytes());
  ASSERT_TRUE(object.has_value());
  const std::uint64_t sectionOffset = *(*object)->sectionOffset(1);
  // One magic in the second piece, followed in the mapping by a count of one and an entry at
  // offset 0: a damaged bundle.
  const std::uint64_t forged = 20000 * offloadBundleMagic.size();
  const std::string header = le64(1) + le64(0) + le64(1) + le64(0);
  char* const at = const_cast<char*>((*input)->bytes().data()) + sectionOffset + forged +
                   offloadBundleMagic.size();
  const long page = ::sysconf(_SC_PAGESIZE);
  char* const first = at - reinterpret_cast<std::uintptr_t>(at) % page;
  const std::size_t length = static_cast<std::size_t>(at + header.size() - first);
  ASSERT_EQ(::mprotect(first, length, PROT_READ | PROT_WRITE), 0);
  std::memcpy(at, header.data(), header.size());
  ASSERT_EQ(::mprotect(first, length, PROT_READ), 0);

  std::vector<Seen> seen;
  for (const support::MemoryBuffer* source :
       {static_cast<support::MemoryBuffer*>(nullptr), input->get()}) {
    auto scan = embedded::findEmbeddedBundles(**object, source);
    ASSERT_TRUE(scan.has_value());
    Seen& one = seen.emplace_back();
    for (const embedded::EmbeddedBundle& bundle : scan->bundles)
      one.bundles.push_back(bundle.fileOffset - sectionOffset);
    for (const embedded::DamagedCandidate& candidate : scan->damaged)
      one.damaged.push_back(candidate.fileOffset - sectionOffset);
  }
  EXPECT_EQ(seen, (std::vector<Seen>{{{bundleAt}, {0, forged}}, {{bundleAt}, {0}}}));
}

} // namespace
