// The binary bundle file: the reader against malformed headers, the walk's order and
// duplicates, the writer's layouts for the worked alignments, and round trips.
#include "handlers/binary_format.h"
#include "handlers/binary_handler.h"
#include "tests/support/envelope.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/string_output_stream.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

using Bundles = std::vector<std::pair<std::string, std::string>>;
// Doubles as a marker: RawEntry::idLength with this value means "write the ID's real length", so a
// test that wants a huge false length passes all64 - 1 instead.
constexpr std::uint64_t all64 = UINT64_MAX;

// Lowest byte first, as the header stores its numbers: le64(0x155) gives the bytes 55 01 and then
// six zeros.
std::string le64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

// One header entry as the test wants it on disk. Nothing ties the fields to the bytes that follow,
// so an entry can point outside the file or claim a length its ID does not have.
struct RawEntry {
  std::uint64_t offset;
  std::uint64_t size;
  std::string id;
  std::uint64_t idLength = all64; // all ones: the length of `id`
};

// Builds magic, count and entries: 24 + 8 = 32 bytes, then 24 bytes plus the ID for each entry.
// The count is passed separately from the entries so that a header can promise more or fewer than
// it holds. Contents are left to the caller, who appends them.
std::string rawHeader(std::uint64_t count, const std::vector<RawEntry>& entries) {
  std::string bytes(offloadBundleMagic);
  bytes += le64(count);
  for (const RawEntry& e : entries) {
    bytes += le64(e.offset);
    bytes += le64(e.size);
    bytes += le64(e.idLength == all64 ? e.id.size() : e.idLength);
    bytes += e.id;
  }
  return bytes;
}

// Every bundle the reader yields, with its contents, in walk order.
Bundles readAll(std::string_view file) {
  // The buffer is a view of the caller's bytes and the reader keeps a pointer to the buffer, so
  // both must stay alive through the whole walk.
  auto input = support::MemoryBuffer::viewOf(file, "input");
  BinaryReader handler(*input);
  EXPECT_FALSE(handler.scanHeader().failed());
  Bundles bundles;
  for (;;) {
    auto next = handler.scanBundleStart();
    EXPECT_TRUE(next.has_value());
    // EXPECT_TRUE does not end the function, so an error has to leave the loop here too, before
    // `next` is dereferenced.
    if (!next || !next->has_value())
      break;
    std::string contents;
    testsupport::StringOutputStream out(contents);
    EXPECT_FALSE(handler.extractBundle(out).failed());
    // The ID is a view that is valid only while the reader and its input live, and both end with
    // this function; hence the copy.
    bundles.emplace_back(std::string(**next), contents);
  }
  // Exhausted stays exhausted.
  auto again = handler.scanBundleStart();
  EXPECT_TRUE(again.has_value() && !again->has_value());
  // For a compressed input this also reads the remaining contents and checks the hash, so a walk
  // counts as good only when the whole envelope was intact.
  EXPECT_FALSE(handler.endScan().failed());
  return bundles;
}

// A failed compression is recorded as a test failure and gives an empty string.
std::string envelopeOf(std::string_view contents) {
  auto compressor = support::EnvelopeCompressor::create({});
  EXPECT_TRUE(compressor.has_value());
  auto envelope = testsupport::compressToEnvelope(**compressor, contents);
  EXPECT_TRUE(envelope.has_value());
  return envelope.value_or(std::string());
}

// What the reader yields for `file` compressed into an envelope; the same as for `file`
// itself, whatever the header says.
Bundles readAllCompressed(std::string_view file) {
  // The temporary envelope lives until readAll has returned, and the result owns its strings, so
  // no view outlives the bytes.
  return readAll(envelopeOf(file));
}

// Each case is read twice, plainly and through an envelope. readAll expects every step to succeed,
// so a malformed header must show up as fewer bundles and never as an error.
TEST(BinaryReader, MalformedHeadersYieldNoBundlesOrOnlyTheIntactOnes) {
  const std::string magic(offloadBundleMagic);
  std::string oneByteOff = magic;
  // Index 23 is the last byte of the 24-byte magic, so a comparison that stops one byte short
  // would be noticed.
  oneByteOff[23] = '-';
  std::string lowerCase = magic;
  lowerCase[2] = 'b';
  // One entry with a 2-byte ID: the header is 32 + 24 + 2 = 58 bytes.
  const std::string good = rawHeader(1, {{58, 4, "id"}}) + "DATA";
  // The cuts of `good` each end inside one field: the offset fills bytes 32 to 40, the size 40 to
  // 48, the length 48 to 56 and the ID 56 to 58. In the wrapping case, 16 + (2^64 - 9) comes out
  // as 7 in 64 bits, which looks like an end inside the file, so a check on the plain sum would
  // accept it.
  const struct {
    const char* label;
    std::string file;
    Bundles expected;
  } cases[] = {
      {"empty input", "", {}},
      {"shorter than the magic", magic.substr(0, 23), {}},
      {"magic one byte off", oneByteOff + le64(0), {}},
      {"magic in other case", lowerCase + le64(1), {}},
      {"magic without a full count", magic + std::string(7, '\0'), {}},
      {"count 0, nothing else", magic + le64(0), {}},
      {"count 0 and trailing bytes", magic + le64(0) + "trailing", {}},
      {"well formed", good, {{"id", "DATA"}}},
      {"entry cut in the offset", good.substr(0, 36), {}},
      {"entry cut in the size", good.substr(0, 44), {}},
      {"entry cut in the length", good.substr(0, 50), {}},
      {"entry cut in the ID", good.substr(0, 57), {}},
      {"offset 0 with size 0", rawHeader(1, {{0, 0, "id"}}), {}},
      {"bundle ends exactly at the end", rawHeader(1, {{58, 4, "id"}}) + "DATA", {{"id", "DATA"}}},
      {"bundle one byte past the end", rawHeader(1, {{58, 5, "id"}}) + "DATA", {}},
      {"size 0 inside the file", rawHeader(1, {{10, 0, "id"}}), {{"id", ""}}},
      {"empty ID", rawHeader(1, {{56, 3, ""}}) + "abc", {{"", "abc"}}},
      {"bundle inside the header", rawHeader(1, {{1, 4, "id"}}), {{"id", "_BRA"}}},
      {"offset plus size wraps", rawHeader(1, {{16, all64 - 8, "id"}}) + "DATA", {}},
      {"offset near 2^64", rawHeader(1, {{all64 - 1, 2, "id"}}) + "DATA", {}},
      {"ID length 2^64-1", rawHeader(1, {{58, 4, "id", all64 - 1}}) + "DATA", {}},
      {"ID length one past the end", rawHeader(1, {{58, 0, "id", 3}}), {}},
      {"count 2^64-1 with one entry", rawHeader(all64, {{58, 4, "id"}}) + "DATA", {{"id", "DATA"}}},
      {"second entry broken", rawHeader(2, {{82, 1, "a"}, {0, 1, "b"}}) + "X", {{"a", "X"}}},
      {"count smaller than the entries present",
       rawHeader(1, {{82, 1, "a"}, {82, 1, "b"}}) + "X",
       {{"a", "X"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.file), c.expected) << c.label;
    EXPECT_EQ(readAllCompressed(c.file), c.expected) << c.label << ", compressed";
  }
}

// Bundles that span many of the decompressor's chunks, in an order that makes the reader go
// back (a later entry before an earlier one, overlaps, a bundle inside the header), and a
// header that itself spans several chunks: compressed reading gives what plain reading gives.
TEST(BinaryReader, CompressedReadingFollowsAnyLayout) {
  // Three full chunks and a partial one, so the ranges below cross chunk borders and the contents
  // do not end on a multiple of the chunk size.
  std::string body(3 * support::decompressChunkSize + 12345, '\0');
  // The low byte of i * 131 repeats every 256 bytes; mixing in i >> 11 changes the pattern from
  // one 2048-byte block to the next, so that a misplaced read is likely to show.
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 131) ^ (i >> 11));
  const std::uint64_t chunk = support::decompressChunkSize;
  // Five entries with 1-byte IDs: a header of 32 + 5 * 25 = 157 bytes.
  const std::uint64_t h = 157;
  // "c" starts two chunks into the body and "a" only 10 bytes into it, which forces the reader
  // back. "b" overlaps both, "d" lies inside the 157-byte header, and "e" runs from 5 bytes before
  // the start of "b" to 5 bytes after it.
  const std::string shuffled = rawHeader(5, {{h + 2 * chunk, chunk + 7, "c"},
                                             {h + 10, 2 * chunk, "a"},
                                             {h + chunk, 2 * chunk, "b"},
                                             {3, 100, "d"},
                                             {h + chunk - 5, 10, "e"}}) +
                               body;
  const Bundles plain = readAll(shuffled);
  ASSERT_EQ(plain.size(), 5u);
  // Checked against the body itself, since comparing the two ways of reading only with each other
  // would miss an error they share.
  EXPECT_EQ(plain[0].second, body.substr(2 * chunk, chunk + 7));
  EXPECT_EQ(readAllCompressed(shuffled), plain);

  // There is no body at all: every bundle starts at offset 1 and is 1 to 50 bytes long, so its
  // contents are header bytes. Distinct IDs keep all 30000 entries in the walk's table.
  std::vector<RawEntry> many;
  std::string ids;
  for (int i = 0; i < 30000; ++i)
    many.push_back(
        {1, 1 + static_cast<std::uint64_t>(i % 50), "target-number-" + std::to_string(i)});
  const std::string bigHeader = rawHeader(many.size(), many);
  // Guards the premise: with a larger chunk size the header might fit into one chunk, and the test
  // would pass without covering what it is for.
  ASSERT_GT(bigHeader.size(), 3 * chunk);
  const Bundles manyPlain = readAll(bigHeader);
  ASSERT_EQ(manyPlain.size(), many.size());
  EXPECT_EQ(readAllCompressed(bigHeader), manyPlain);
}

// A damaged envelope is the one error the binary reader reports, naming the file: at once
// when its header is wrong, at the end of the walk when only the hash can tell.
TEST(BinaryReader, DamagedCompressedBundlesFail) {
  // The bundle ends a chunk before the file does.
  const std::string body(3 * support::decompressChunkSize, 'x');
  // The bundle covers bytes 58 to 58 + 3 chunks. The chunk of 'y' behind it belongs to no entry,
  // so extracting the bundle need not reach the end of the contents, where the hash is decided.
  const std::string file = rawHeader(1, {{58, body.size(), "id"}}) + body +
                           std::string(support::decompressChunkSize, 'y');
  const std::string good = envelopeOf(file);
  std::string badVersion = good;
  // The version is read from byte 8, so the damage is noticed before anything is decompressed.
  badVersion[8] = 3;
  std::string badHash = good;
  // Flips one bit of the stored hash. The compressed data stays intact, so decompression succeeds
  // and only the final comparison can fail.
  badHash[32] ^= 1;
  const std::string prefix = "'bundle.bc': damaged compressed bundle: ";
  const std::string hashMismatch = prefix + "the contents do not match the hash in the header";

  auto input = support::MemoryBuffer::viewOf(badVersion, "bundle.bc");
  BinaryReader early(*input);
  EXPECT_EQ(early.scanHeader().message(), prefix + "unknown format version 3");

  // The hash must be checked whether or not the bundle was read: with a skipped bundle, endScan
  // has to decompress everything that is left by itself.
  for (bool extract : {true, false}) {
    SCOPED_TRACE(extract ? "bundle extracted" : "bundle skipped");
    auto damaged = support::MemoryBuffer::viewOf(badHash, "bundle.bc");
    BinaryReader late(*damaged);
    ASSERT_FALSE(late.scanHeader().failed());
    auto id = late.scanBundleStart();
    ASSERT_TRUE(id.has_value() && id->has_value());
    if (extract) {
      std::string contents;
      testsupport::StringOutputStream out(contents);
      // Succeeds despite the wrong hash, because the bundle ends before the contents do; a caller
      // may rely on the output only after endScan has succeeded.
      EXPECT_FALSE(late.extractBundle(out).failed());
      EXPECT_TRUE(contents == body);
    }
    EXPECT_EQ(late.endScan().message(), hashMismatch);
    // Asking again must give the same error: a failed check stays failed and does not turn into
    // success on the second call.
    EXPECT_EQ(late.endScan().message(), hashMismatch);
  }

  // A bundle that ends with the file: its last chunk is handed out only once the hash is
  // checked, so the extraction itself fails and never writes the end.
  std::string toTheEnd = envelopeOf(rawHeader(1, {{58, body.size(), "id"}}) + body);
  toTheEnd[32] ^= 1;
  auto whole = support::MemoryBuffer::viewOf(toTheEnd, "bundle.bc");
  BinaryReader reader(*whole);
  ASSERT_FALSE(reader.scanHeader().failed());
  ASSERT_TRUE(reader.scanBundleStart().has_value());
  std::string contents;
  testsupport::StringOutputStream out(contents);
  EXPECT_EQ(reader.extractBundle(out).message(), hashMismatch);
  // Earlier chunks may already have been written when the error arrives, so a failed extraction
  // can leave partial output behind.
  EXPECT_LT(contents.size(), body.size());
}

TEST(BinaryReader, WalkKeepsHeaderOrderAndLaterDuplicatesReplaceContents) {
  // Three entries with 1-byte IDs: header 32 + 3 * 25 = 107 bytes.
  const std::string file = rawHeader(3, {{109, 1, "b"}, {107, 1, "a"}, {108, 1, "b"}}) + "AB2";
  // "b" comes first because its first entry does, but its contents are the "B" at offset 108 from
  // the later entry; the "2" at offset 109 is never yielded.
  EXPECT_EQ(readAll(file), (Bundles{{"b", "B"}, {"a", "A"}}));
}

class BinaryWriting : public testsupport::ScratchDirTest {
protected:
  // Runs it twice, plainly and with -compress, checks that both read alike, and returns the
  // plain file.
  std::string bundle(const std::vector<std::string>& targets,
                     const std::vector<std::string>& contents, std::uint32_t alignment) {
    // Both runs write to the same path, so the plain bytes must be in memory before the second run
    // replaces the file.
    std::string plain = write(targets, contents, alignment, false);
    const std::string packed = write(targets, contents, alignment, true);
    EXPECT_TRUE(support::hasEnvelopeMagic(packed));
    // The two files differ byte for byte, so they are compared by the bundles they yield.
    EXPECT_EQ(readAll(packed), readAll(plain));
    return plain;
  }

  // Runs the writing sequence as bundling does and returns the file's bytes.
  std::string write(const std::vector<std::string>& targets,
                    const std::vector<std::string>& contents, std::uint32_t alignment,
                    bool compress) {
    RunSettings settings;
    settings.targets = targets;
    // Dereferenced unchecked, so callers must pass an alignment that BundleAlignment::of accepts;
    // 0 is not one.
    settings.alignment = *BundleAlignment::of(alignment);
    if (compress)
      settings.compression = support::CompressionSettings{};
    // `buffers` owns the inputs and `inputs` points at them. The pointers survive growth of the
    // vector, since only the unique_ptrs move and not the buffers they own.
    std::vector<std::unique_ptr<support::MemoryBuffer>> buffers;
    std::vector<const support::MemoryBuffer*> inputs;
    for (const std::string& c : contents) {
      buffers.push_back(support::MemoryBuffer::viewOf(c, "in"));
      inputs.push_back(buffers.back().get());
    }
    const std::string file = path("bundle");
    auto out = support::FileOutputStream::open(file);
    EXPECT_TRUE(out.has_value());
    ::BinaryWriter writer(settings);
    EXPECT_FALSE(writer.write(**out, inputs).failed());
    // Closed before the file is read back, so that its bytes are complete and a late write failure
    // is seen.
    EXPECT_FALSE((*out)->close().failed());
    return readFile(file);
  }
};

const std::string hostID = "host-x86_64-unknown-linux-gnu";     // 29 bytes
const std::string deviceID = "openmp-x86_64-unknown-linux-gnu"; // 31 bytes

TEST_F(BinaryWriting, SingleBundleMatchesTheDocumentedBytes) {
  const std::string contents(100, 'h');
  const std::string file = bundle({hostID}, {contents}, 1);
  // 32 + 24 + 29 = 85 header bytes, then 100 bytes of contents.
  ASSERT_EQ(file.size(), 185u);
  EXPECT_EQ(file.substr(0, 24), offloadBundleMagic);
  // The count 1, then offset 0x55 = 85, size 0x64 = 100 and ID length 0x1d = 29. The explicit 24
  // is needed because the literal contains zero bytes, at the first of which the string would
  // otherwise end.
  EXPECT_EQ(file.substr(24, 32),
            le64(1) + std::string("\x55\0\0\0\0\0\0\0\x64\0\0\0\0\0\0\0\x1d\0\0\0\0\0\0\0", 24));
  EXPECT_EQ(file.substr(56, 29), hostID);
  EXPECT_EQ(file.substr(85), contents);
}

TEST_F(BinaryWriting, TwoBundlesAtEachDocumentedAlignment) {
  const std::string host(100, 'h');
  const std::string device(50, 'd');
  // The header takes 32 + (24 + 29) + (24 + 31) = 140 bytes. At alignment 16 the first bundle
  // moves up to 144 and ends at 244, so the second starts at 256 and the file ends at 306.
  const struct {
    std::uint32_t alignment;
    std::uint64_t first, second, length;
  } cases[] = {{1, 140, 240, 290}, {16, 144, 256, 306}, {4096, 4096, 8192, 8242}};
  for (const auto& c : cases) {
    std::string expected = rawHeader(2, {{c.first, 100, hostID}, {c.second, 50, deviceID}});
    ASSERT_EQ(expected.size(), 140u);
    // resize fills the gap up to the aligned offset with zeros, the padding the writer has to
    // produce; at alignment 1 it changes nothing.
    expected.resize(c.first, '\0');
    expected += host;
    expected.resize(c.second, '\0');
    expected += device;
    ASSERT_EQ(expected.size(), c.length);
    const std::string file = bundle({hostID, deviceID}, {host, device}, c.alignment);
    EXPECT_EQ(file, expected) << "alignment " << c.alignment;
    EXPECT_EQ(readAll(file), (Bundles{{hostID, host}, {deviceID, device}}));
  }
}

// An empty last input whose aligned offset lies past the bytes written: the file is
// lengthened to that offset, so the bundle reads back (empty) instead of vanishing.
TEST_F(BinaryWriting, EmptyInputsRoundTripAtAnyAlignment) {
  for (std::uint32_t alignment : {1u, 16u, 4096u}) {
    const std::string file = bundle({hostID, deviceID}, {"abc", ""}, alignment);
    EXPECT_EQ(readAll(file), (Bundles{{hostID, "abc"}, {deviceID, ""}})) << alignment;
    // "abc" ends at 4096 + 3 = 4099, so the empty bundle's offset is rounded up to 8192, and the
    // file must reach exactly that far.
    if (alignment == 4096) {
      EXPECT_EQ(file.size(), 8192u);
    }
  }
  // At alignment 1 both bundles start at offset 140: the empty one takes no room, and sharing an
  // offset must not mix them up.
  const std::string emptyFirst = bundle({hostID, deviceID}, {"", "xyz"}, 1);
  EXPECT_EQ(readAll(emptyFirst), (Bundles{{hostID, ""}, {deviceID, "xyz"}}));
  EXPECT_EQ(emptyFirst.size(), 140u + 3u);
}

// An alignment of 0 cannot be made, so no writer can be handed one.
TEST(BundleAlignment, ZeroIsNoAlignment) {
  EXPECT_FALSE(BundleAlignment::of(0).has_value());
  EXPECT_EQ(BundleAlignment::of(1)->bytes(), 1u);
  EXPECT_EQ(BundleAlignment::of(4096)->bytes(), 4096u);
  // A default alignment is 1, which means no padding.
  EXPECT_EQ(BundleAlignment().bytes(), 1u);
}

} // namespace

namespace {

// What checkStructure reports for `file`, as "place: what" lines.
std::vector<std::string> structureOf(std::string_view file) {
  // No scanHeader comes first: on a plain input checkStructure reads the header itself and does
  // not depend on the walk.
  auto input = support::MemoryBuffer::viewOf(file, "input");
  BinaryReader handler(*input);
  std::vector<std::string> lines;
  for (const StructureProblem& problem : handler.checkStructure())
    lines.push_back(problem.place + ": " + problem.what);
  return lines;
}

TEST(BinaryStructure, EachFaultNamedWithItsEntry) {
  // Header of two entries with 1-byte IDs: 32 + 2 * 25 = 82 bytes.
  const std::string twoBundles = rawHeader(2, {{82, 2, "a"}, {84, 3, "b"}}) + "AABBB";
  // In "overlap found past a short bundle", "a" covers 107 to 117, "b" 108 to 109 and "c" 110 to
  // 111. "c" does not touch its neighbour "b", so a check against the previous bundle alone would
  // miss its overlap with "a". The sound case at offset 88 shows that zero padding between bundles
  // is no fault.
  const struct {
    const char* label;
    std::string file;
    std::vector<std::string> expected;
  } cases[] = {
      {"sound", twoBundles, {}},
      {"sound with an empty last bundle at an aligned offset",
       rawHeader(2, {{82, 2, "a"}, {88, 0, "b"}}) + "AA" + std::string(4, '\0'),
       {}},
      {"no magic",
       "plain bytes",
       {"byte 0: no bundle header: the file does not begin with " +
        std::string(offloadBundleMagic)}},
      {"no count",
       std::string(offloadBundleMagic) + "\x01",
       {"byte 24: the header breaks off before its entry count"}},
      {"header cut inside the second entry",
       rawHeader(2, {{57, 0, "a"}}) + le64(84),
       {"byte 57: the header breaks off after 1 of 2 entries"}},
      {"entry beyond the end",
       rawHeader(2, {{82, 2, "a"}, {84, 9, "b"}}) + "AABBB",
       {"header entry 2 at byte 57: bundle 'b' at offset 84 with size 9 reaches beyond the end "
        "of the file (87 bytes); readers see no entry from here on",
        "byte 84: 3 bytes after the last bundle belong to no entry"}},
      {"offset 0",
       rawHeader(2, {{0, 2, "a"}, {84, 3, "b"}}) + "AABBB",
       {"header entry 1 at byte 32: bundle 'a' has offset 0, the place of the magic; readers "
        "see no entry from here on"}},
      {"bundle inside the header",
       rawHeader(2, {{80, 4, "a"}, {84, 3, "b"}}) + "AABBB",
       {"header entry 1 at byte 32: bundle 'a' (bytes 80 to 84) overlaps the header, which ends "
        "at byte 82"}},
      {"overlapping bundles",
       rawHeader(2, {{82, 3, "a"}, {84, 3, "b"}}) + "AABBB",
       {"header entry 2 at byte 57: bundle 'b' (bytes 84 to 87) overlaps bundle 'a' of header "
        "entry 1 (bytes 82 to 85)"}},
      {"overlap found past a short bundle",
       rawHeader(3, {{107, 10, "a"}, {108, 1, "b"}, {110, 1, "c"}}) + std::string(10, 'x'),
       {"header entry 2 at byte 57: bundle 'b' (bytes 108 to 109) overlaps bundle 'a' of header "
        "entry 1 (bytes 107 to 117)",
        "header entry 3 at byte 82: bundle 'c' (bytes 110 to 111) overlaps bundle 'a' of header "
        "entry 1 (bytes 107 to 117)"}},
      {"same ID twice",
       rawHeader(2, {{82, 2, "a"}, {84, 3, "a"}}) + "AABBB",
       {"header entry 2 at byte 57: bundle 'a' appears twice, first in header entry 1"}},
      {"bytes after the last bundle",
       twoBundles + "tail",
       {"byte 87: 4 bytes after the last bundle belong to no entry"}},
      {"ID shown escaped",
       rawHeader(1, {{57, 0, "\n"}}) + "\x1b",
       {"byte 57: 1 byte after the last bundle belongs to no entry"}},
      {"control bytes in an ID",
       rawHeader(2, {{82, 2, "\n"}, {84, 3, "\n"}}) + "AABBB",
       {"header entry 2 at byte 57: bundle '\\x0a' appears twice, first in header entry 1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(structureOf(c.file), c.expected) << c.label;
}

// Offsets are counted from the start of the file: the first bundle lies right behind the 82-byte
// header and the second directly after it.
TEST(BinaryStructure, LocatesEachBundleOfTheWalk) {
  const std::string file = rawHeader(2, {{82, 2, "a"}, {84, 3, "b"}}) + "AABBB";
  auto input = support::MemoryBuffer::viewOf(file, "input");
  BinaryReader handler(*input);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ASSERT_FALSE(walkBundles(handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
    auto stored = bundle.stored();
    EXPECT_TRUE(stored);
    // The placeholder exists only in object bundles, so a binary bundle must not report one.
    EXPECT_FALSE(stored->hostPlaceholder);
    ranges.emplace_back(stored->offset, stored->size);
    // Nothing is extracted, so the positions must come from the header alone; the walk then steps
    // over each bundle with skipBundle.
    return WalkStep::SkipContents;
  }));
  EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{82, 2}, {84, 3}}));
}

} // namespace
