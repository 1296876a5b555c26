// The indexed envelope: how a set of bundles is stored, round trips, the same bytes for any
// number of workers, damage to the index and to single frames, and windows beyond the limit.
#include "formats/byte_io.h"
#include "formats/content_hash.h"
#include "formats/indexed_envelope.h"
#include "platform/memory_buffer.h"
#include "tests/support/string_output_stream.h"

#include <gtest/gtest.h>
#include <random>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_findFrameCompressedSize: the frames of a bundle
#include <zstd.h>

namespace {

using support::IndexEntry;
using support::StorageKind;

// One program "compiled" for several processors: a random image (one per `program`), and
// copies of it with a few hundred bytes changed each (seed 0: none changed). Two copies differ
// in twice as many bytes as each differs from the image, so the image holds most of every copy.
std::string image(std::size_t size, unsigned seed, unsigned program = 7) {
  // The generator is seeded with the program number alone and fills the string front to back, so
  // images of one program with different sizes share their beginning: image(210000, 2) starts with
  // the 200000 bytes of image(200000, 0), apart from the changed ones.
  std::mt19937 random(program);
  std::string out(size, '\0');
  // Random bytes of 61 values hold no long repeats, yet need only about 5.9 bits each. A bundle
  // alone therefore shrinks to roughly three quarters, and anything much smaller must come from a
  // reference.
  for (char& c : out)
    c = static_cast<char>(random() % 61);
  // A second generator keeps the changes apart from the image: two seeds start from identical
  // bytes and then differ in at most 600 places, 300 from each. Positions are taken modulo the
  // size, so `size` must not be 0 when a seed is given.
  std::mt19937 change(seed);
  for (int i = 0; i < 300 && seed != 0; ++i)
    out[change() % size] = static_cast<char>(change());
  return out;
}

// What a test needs of a finished envelope, copied out of the writer. The references are strings
// rather than the string_views of IndexEntry, so they stay valid after the writer that reported
// them is gone.
struct Written {
  std::string envelope;
  std::vector<StorageKind> kinds;
  std::vector<std::string> references;
};

// Runs a writer through its required order: the header, one writeEntry per input, then the index.
// `ids` and `contents` must be equally long, since ids[i] names contents[i].
Written writeEnvelope(const std::vector<std::string>& ids, const std::vector<std::string>& contents,
                      unsigned workers = 0) {
  // Declared before the writer so that it is destroyed after it: the inputs must outlive the
  // writer. `inputs` keeps plain pointers to the buffers, which stay valid when this vector grows
  // because only the unique_ptrs move.
  std::vector<std::unique_ptr<support::MemoryBuffer>> buffers;
  std::vector<const support::MemoryBuffer*> inputs;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    buffers.push_back(support::MemoryBuffer::viewOf(contents[i], ids[i]));
    inputs.push_back(buffers.back().get());
  }
  support::CompressionSettings settings;
  settings.workers = workers;
  auto writer = support::IndexedEnvelopeWriter::create(settings, ids, inputs);
  EXPECT_TRUE(writer.has_value());
  Written written;
  testsupport::StringOutputStream out(written.envelope);
  (*writer)->writeHeader(out);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_FALSE((*writer)->writeEntry(out).failed());
  EXPECT_FALSE((*writer)->writeIndex(out).failed());
  // SameAs entries are reported too, so kinds and references have one element per input, in the
  // order of the inputs.
  for (const IndexEntry& entry : (*writer)->entries()) {
    written.kinds.push_back(entry.kind);
    written.references.emplace_back(entry.reference);
  }
  return written;
}

// Extracts one entry into a string. Without `error` a failure fails the test here; with it the
// caller judges the outcome, and the returned string then holds whatever bytes arrived before the
// failure.
std::string extracted(support::IndexedEnvelopeReader& reader, std::size_t entry,
                      support::Error* error = nullptr) {
  std::string out;
  testsupport::StringOutputStream sink(out);
  support::Error result = reader.extract(entry, sink);
  if (error)
    *error = std::move(result);
  else
    EXPECT_FALSE(result.failed()) << result.message();
  return out;
}

// Stores several sets of bundles and checks the writer's choice of kind and reference for each,
// then reads the envelope back and compares every index field and all contents with the inputs.
TEST(IndexedEnvelope, StoresEachBundleAsTheRulesSayAndReadsItBack) {
  // x1 differs from x in at most 300 bytes, but x1 and x2 differ from each other in up to 600, so
  // x is the best reference for both. The y images come from another program and share nothing
  // with these.
  const std::string x = image(200000, 0), x1 = image(200000, 1), x2 = image(210000, 2);
  const std::string y = image(150000, 0, 8), y1 = image(150000, 1, 8), y2 = image(150000, 2, 8);
  // The start of the x image with up to 300 of its 1000 bytes changed. It is far below an eighth
  // of x (25000 bytes), so it is stored alone although it resembles it.
  const std::string tiny = image(1000, 4);
  // The expected references are IDs made from positions: "t1" is the second bundle of the case. An
  // empty string stands for a bundle stored alone.
  const struct {
    const char* label;
    std::vector<std::string> contents;
    std::vector<StorageKind> kinds;
    std::vector<std::string> references;
  } cases[] = {
      {"images alike all around: the one that holds most of the others is the reference",
       {x1, x, x2},
       {StorageKind::AgainstReference, StorageKind::Alone, StorageKind::AgainstReference},
       {"t1", "", "t1"}},
      {"two programs: one reference each, each image against its own program's",
       {y1, x1, x, y, x2, y2},
       {StorageKind::AgainstReference, StorageKind::AgainstReference, StorageKind::Alone,
        StorageKind::Alone, StorageKind::AgainstReference, StorageKind::AgainstReference},
       {"t3", "t2", "", "", "t2", "t3"}},
      {"equal contents are stored once",
       {x1, x, x2, x},
       {StorageKind::AgainstReference, StorageKind::Alone, StorageKind::AgainstReference,
        StorageKind::SameAs},
       {"t1", "", "t1", "t1"}},
      {"one bundle", {x}, {StorageKind::Alone}, {""}},
      {"less than an eighth of the reference, and nothing in common: alone",
       {x1, tiny, x, y},
       {StorageKind::AgainstReference, StorageKind::Alone, StorageKind::Alone,
        StorageKind::Alone},
       {"t2", "", "", ""}},
      {"empty contents",
       {"", x, ""},
       {StorageKind::Alone, StorageKind::Alone, StorageKind::SameAs},
       {"", "", "t0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.contents.size(); ++i)
      ids.push_back("t" + std::to_string(i));
    const Written written = writeEnvelope(ids, c.contents);
    EXPECT_EQ(written.kinds, c.kinds);
    EXPECT_EQ(written.references, c.references);
    // The bytes do not depend on how many threads compress.
    EXPECT_EQ(writeEnvelope(ids, c.contents, 1).envelope, written.envelope);
    // The reader keeps referring to the envelope's bytes, so `written` has to live as long as the
    // reader does.
    auto reader = support::IndexedEnvelopeReader::open(written.envelope, "lib.bc");
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    ASSERT_EQ((*reader)->index().entries.size(), c.contents.size());
    // In any order, each on its own.
    for (std::size_t i = c.contents.size(); i-- > 0;) {
      // Counting down asks for dependent bundles before the ones they rest on. In the case with
      // equal contents t3, stored as t1, is extracted first, so the reader has to fetch t1's
      // frames without having been asked for t1.
      const IndexEntry& entry = (*reader)->index().entries[i];
      EXPECT_EQ(entry.id, ids[i]);
      EXPECT_EQ(entry.size, c.contents[i].size());
      EXPECT_EQ(entry.hash, XXH3_64bits(c.contents[i].data(), c.contents[i].size()));
      // substr stops at the end of the contents, which gives the same min(size, probeLimit) as the
      // format: 512 bytes for x, and an empty probe for empty contents.
      EXPECT_EQ(entry.probe, c.contents[i].substr(0, support::probeLimit));
      EXPECT_EQ(extracted(**reader, i), c.contents[i]) << i;
    }
  }
  // What the images share is stored once: the two against the reference cost far less
  // than the reference itself.
  const Written shared = writeEnvelope({"t0", "t1", "t2"}, {x1, x, x2});
  auto reader = support::IndexedEnvelopeReader::open(shared.envelope, "lib.bc");
  ASSERT_TRUE(reader.has_value());
  const std::vector<IndexEntry>& entries = (*reader)->index().entries;
  // The margin is wide: x alone needs about 148000 bytes, a quarter of which is 37000. Against it,
  // x1 costs little more than its changes, and x2 also pays about 7400 bytes for the 10000 that x
  // does not have.
  EXPECT_LT(entries[0].frameSize + entries[2].frameSize, entries[1].frameSize / 4);
}

// The bytes of `envelope` with its index replaced by `edit`ed entries (and a matching hash).
std::string withIndex(const std::string& envelope, auto edit) {
  // The ID, reference and probe of each entry are views into `envelope`, so the original must stay
  // untouched until encodeIndex has copied them into the new index. The edits to the frames go to
  // a separate string for that reason.
  auto read = support::readIndexedEnvelope(envelope, "lib.bc");
  EXPECT_TRUE(read.has_value());
  std::vector<IndexEntry> entries = read->entries;
  // The trailer is 32 bytes long and starts with the 8-byte total size, so the index size lies 24
  // bytes before the end.
  const std::uint64_t indexSize =
      *support::ByteReader(envelope, std::endian::little).u64(envelope.size() - 24);
  const std::uint64_t framesEnd = envelope.size() - support::indexTrailerSize - indexSize;
  std::string edited = envelope.substr(0, framesEnd);
  // `edit` may change entries, append frames to `edited`, or both. Appended bytes land where the
  // old index began, and frames.size() before appending is the offset to put into an entry,
  // because the string includes the header.
  edit(entries, edited);
  // encodeIndex makes a new hash and total size, so the result passes the checks of the trailer. A
  // test can thus reach the checks of single entries, which a plain byte edit cannot: the index
  // hash would fail first.
  return edited + support::encodeIndex(entries, edited.size());
}

// Damages one sound envelope in many ways and expects readIndexedEnvelope to refuse each with a
// message that says what is wrong. Trailer damage is made on the raw bytes, entry damage through
// withIndex.
TEST(IndexedEnvelope, DamagedIndexesFailNamingTheFile) {
  // t0 holds most of t1 and t3: it is their reference.
  const std::string a = image(100000, 0), b = image(100000, 1), c = image(100000, 2);
  // t2 has the contents of t0 and is stored SameAs it, so this envelope has entries of all three
  // storage kinds to damage.
  const std::string good = writeEnvelope({"t0", "t1", "t2", "t3"}, {a, b, a, c}).envelope;
  const auto bytesEdited = [&](auto edit) {
    std::string bytes = good;
    edit(bytes);
    return bytes;
  };
  const std::string size = std::to_string(good.size());
  // Messages count entries from 1, so e[1] is "index entry 2". Byte 12 is the low byte of the
  // compression method; counted from the end, 32 is the total size, 16 the index hash, and 40
  // falls in the index just before the trailer. The 40-byte envelope is shorter than a header and
  // a trailer together (16 + 32).
  const struct {
    const char* label;
    std::string envelope;
    std::string message;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 1),
       "it does not end with the index's trailer (cut off, or bytes appended)"},
      {"a byte appended", good + "x",
       "it does not end with the index's trailer (cut off, or bytes appended)"},
      {"too short for an index", good.substr(0, 40),
       "it is cut off after 40 bytes, before its index"},
      {"unknown method", bytesEdited([](std::string& b) { b[12] = 7; }),
       "unknown compression method 7"},
      {"total size changed", bytesEdited([](std::string& b) { b[b.size() - 32] ^= 1; }),
       "the trailer gives a total size of " + std::to_string(good.size() ^ 1) +
           " bytes, but there are " + size},
      {"index hash changed", bytesEdited([](std::string& b) { b[b.size() - 16] ^= 1; }),
       "the index does not match its hash"},
      {"a byte of the index changed", bytesEdited([](std::string& b) { b[b.size() - 40] ^= 1; }),
       "the index does not match its hash"},
      {"index larger than the file",
       bytesEdited([](std::string& b) {
         // Little-endian, these bytes are 2^63 - 1. The size has to be checked before the hash,
         // since hashing that many bytes would run far outside the envelope. The explicit length
         // makes the replacement exactly the 8 bytes of the field.
         b.replace(b.size() - 24, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
       }),
       "the index of 9223372036854775807 bytes does not fit between the header and the trailer"},
      {"a frame beyond the frames",
       withIndex(good, [](auto& e, auto&) { e[1].frameOffset = 1 << 30; }),
       "index entry 2 ('t1'): its frame ("},
      {"unknown storage kind",
       withIndex(good, [](auto& e, auto&) { e[0].kind = static_cast<StorageKind>(5); }),
       "index entry 1 ('t0'): unknown storage kind 5"},
      {"probe of the wrong length",
       withIndex(good, [](auto& e, auto&) { e[0].probe = e[0].probe.substr(1); }),
       "index entry 1 ('t0'): a probe of 511 bytes for contents of 100000"},
      {"reference that is no entry",
       withIndex(good, [](auto& e, auto&) { e[1].reference = "t9"; }),
       "index entry 2 ('t1'): its reference 't9' is no other entry"},
      {"reference to itself", withIndex(good, [](auto& e, auto&) { e[1].reference = "t1"; }),
       "index entry 2 ('t1'): its reference 't1' is no other entry"},
      {"reference stored against another",
       withIndex(good,
                 [](auto& e, auto&) {
                   // Both fields must change: a reference on an entry still marked Alone would be
                   // refused for that reason instead. Here t0 names t1, which is itself stored
                   // against t0. References must be stored alone so that reading a bundle never
                   // needs more than one of them.
                   e[0].kind = StorageKind::AgainstReference;
                   e[0].reference = "t1";
                 }),
       "index entry 1 ('t0'): its reference 't1' is not a bundle stored alone of at most " +
           std::to_string(support::referenceLimit) + " bytes"},
      {"stored as a bundle of other contents",
       withIndex(good, [](auto& e, auto&) { e[2].reference = "t1"; }),
       "index entry 3 ('t2'): it is stored as 't1', which has other contents or none of its own"},
      {"stored alone with a reference",
       withIndex(good, [](auto& e, auto&) { e[0].reference = "t1"; }),
       "index entry 1 ('t0'): a reference for contents stored alone"},
      {"a frame for contents stored elsewhere",
       withIndex(good, [](auto& e, auto&) { e[2].frameOffset = e[0].frameOffset; }),
       "index entry 3 ('t2'): a frame for contents stored elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = support::readIndexedEnvelope(c.envelope, "lib.bc");
    ASSERT_FALSE(read.has_value());
    // Only the beginning is compared, because some messages go on with details, such as the
    // position of the frame that lies outside the frame area.
    EXPECT_TRUE(read.error().message().starts_with("'lib.bc': damaged compressed bundle: " +
                                                   c.message))
        << read.error().message();
  }
}

// Flips bits in the frames of one bundle at a time and checks which entries stop reading: the
// damaged one and those that depend on it, while the others still come back whole from the same
// reader.
TEST(IndexedEnvelope, ADamagedFrameFailsItsBundleAndThoseStoredAgainstOrAsIt) {
  const std::string a = image(100000, 0), b = image(100000, 1), c = image(100000, 2);
  // Less than an eighth of the reference: alone.
  const std::string other = std::string(10000, 'x');
  const std::vector<std::string> contents{a, b, c, a, other};
  const Written written = writeEnvelope({"t0", "t1", "t2", "t3", "t4"}, contents);
  // The failures expected below follow from this layout, so the test stops here if the writer
  // chose another one.
  ASSERT_EQ(written.references, (std::vector<std::string>{"", "t0", "t0", "t0", ""}));
  auto read = support::readIndexedEnvelope(written.envelope, "lib.bc");
  ASSERT_TRUE(read.has_value());
  // The middle of the frames lies in compressed data, away from the frame header. This suits
  // entries with frames of their own; for t3, stored as t0, there is no such byte.
  const auto frameByte = [&](std::size_t entry) {
    return read->entries[entry].frameOffset + read->entries[entry].frameSize / 2;
  };
  // Failures name the bundle whose frames are damaged, not the one asked for: with t0 damaged,
  // extracting t1, t2 or t3 reports 't0'. Damage to t1 stays with t1, since nothing is stored
  // against it.
  const struct {
    const char* label;
    std::size_t damagedEntry;
    // Per entry: the ID its failure names, or "" when it still reads.
    std::vector<std::string> failures;
  } cases[] = {
      {"the reference", 0, {"t0", "t0", "t0", "t0", ""}},
      {"a bundle stored against it", 1, {"", "t1", "", "", ""}},
      {"a bundle stored alone", 4, {"", "", "", "", "t4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string damaged = written.envelope;
    // XOR with a nonzero value always changes the byte. The index hash does not cover the frames,
    // so opening still succeeds and the damage shows only on extraction.
    damaged[frameByte(c.damagedEntry)] ^= 0x21;
    auto reader = support::IndexedEnvelopeReader::open(damaged, "lib.bc");
    ASSERT_TRUE(reader.has_value()) << "the index is intact";
    // One reader serves all entries, so this also checks that a failed extraction does not spoil
    // the next: with t1 damaged, t2 is read right after the failure.
    for (std::size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE(i);
      support::Error error;
      const std::string out = extracted(**reader, i, &error);
      if (c.failures[i].empty()) {
        EXPECT_FALSE(error.failed()) << error.message();
        EXPECT_EQ(out, contents[i]);
      } else {
        ASSERT_TRUE(error.failed());
        EXPECT_TRUE(error.message().starts_with("'lib.bc': damaged compressed bundle '" +
                                                c.failures[i] + "': "))
            << error.message();
        // Never the whole contents: the last chunk is held back.
        EXPECT_LT(out.size(), contents[i].size());
      }
    }
  }
}

// The size of the contents of each zstd frame that `frames` holds back to back.
std::vector<std::uint64_t> framedSizes(std::string_view frames) {
  // Walks the frames by their compressed lengths, which zstd finds without decompressing them.
  // Bytes that are no complete frame give an empty list, which cannot equal the sizes a test
  // expects.
  std::vector<std::uint64_t> sizes;
  while (!frames.empty()) {
    const std::size_t length = ZSTD_findFrameCompressedSize(frames.data(), frames.size());
    if (ZSTD_isError(length))
      return {};
    sizes.push_back(ZSTD_getFrameContentSize(frames.data(), length));
    frames.remove_prefix(length);
  }
  return sizes;
}

// Checks how 9 MiB bundles are cut, by listing the frames the writer made, and that each part is
// compressed against the whole reference.
TEST(IndexedEnvelope, LargeBundlesAreStoredInPartsOfEqualSize) {
  // Alone in parts of at most 4 MiB, against a reference in parts of at most 8 MiB.
  const std::string x = image(9 << 20, 0), x1 = image(9 << 20, 1);
  const std::vector<std::string> contents{x1, x};
  const Written written = writeEnvelope({"t0", "t1"}, contents);
  // Either may serve the other.
  const std::size_t alone = written.kinds[0] == StorageKind::Alone ? 0 : 1, against = 1 - alone;
  ASSERT_EQ(written.kinds[against], StorageKind::AgainstReference);
  // With several parts per bundle, workers can finish out of order. The envelope must still be the
  // same as with one worker, so parts have to go out in the order of the contents.
  EXPECT_EQ(writeEnvelope({"t0", "t1"}, contents, 1).envelope, written.envelope);
  auto reader = support::IndexedEnvelopeReader::open(written.envelope, "lib.bc");
  ASSERT_TRUE(reader.has_value());
  const std::vector<IndexEntry>& entries = (*reader)->index().entries;
  const auto framesOf = [&](std::size_t i) {
    return std::string_view(written.envelope).substr(entries[i].frameOffset, entries[i].frameSize);
  };
  // 9 MiB needs two parts of at most 8 MiB or three of at most 4 MiB. The parts are equal rather
  // than filled up to the limit: 4.5 MiB each, not 8 and 1, and 3 MiB each, not 4, 4 and 1.
  const std::uint64_t half = (9 << 20) / 2, third = (9 << 20) / 3;
  EXPECT_EQ(framedSizes(framesOf(against)), (std::vector<std::uint64_t>{half, half}));
  EXPECT_EQ(framedSizes(framesOf(alone)), (std::vector<std::uint64_t>{third, third, third}));
  for (std::size_t i = 0; i < contents.size(); ++i)
    EXPECT_TRUE(extracted(**reader, i) == contents[i]) << i;
  // Every part finds what it shares in the reference, the last one too.
  const std::string_view againstFrames = framesOf(against);
  const std::size_t firstFrame =
      ZSTD_findFrameCompressedSize(againstFrames.data(), againstFrames.size());
  // The reference takes about 7 MB, so the bound is some 350 KB. A half that found nothing in the
  // reference would take about 3.5 MB. Since there are exactly two frames, the bytes after the
  // first are the second.
  EXPECT_LT(firstFrame, entries[alone].frameSize / 20);
  EXPECT_LT(againstFrames.size() - firstFrame, entries[alone].frameSize / 20);
}

// Builds bundles of several small frames by hand, since the writer would store contents of this
// size as one frame, and checks that they read back in order and that each kind of damage to t2's
// frames is named.
TEST(IndexedEnvelope, ABundleInSeveralFramesReadsBackAndItsDamageNamesIt) {
  // t0 is t1's reference; t2 is alone.
  const std::string a = image(60000, 0), b = image(60000, 1), c = image(50000, 3, 9);
  const std::string good = writeEnvelope({"t0", "t1", "t2"}, {a, b, c}).envelope;
  auto compressor = support::FrameCompressor::create({});
  ASSERT_TRUE(compressor.has_value());
  // Compresses one part: `prefix` is the whole contents of the reference, or empty for a part
  // stored alone.
  const auto frameOf = [&](std::string_view contents, std::string_view prefix) {
    auto frame = (*compressor)->compress(contents, prefix);
    EXPECT_TRUE(frame.has_value());
    return frame.value_or("");
  };
  // b in three frames against a, c in three frames alone.
  std::vector<std::string> bFrames, cFrames;
  for (std::size_t at = 0; at < 60000; at += 20000)
    bFrames.push_back(frameOf(std::string_view(b).substr(at, 20000), a));
  // substr ends with the contents, so the parts of c hold 20000, 20000 and 10000 bytes.
  for (std::size_t at = 0; at < 50000; at += 20000)
    cFrames.push_back(frameOf(std::string_view(c).substr(at, 20000), ""));
  std::string unsized(ZSTD_compressBound(20000), '\0');
  {
    // zstd normally records the contents size in a frame compressed in one call. Turning that off
    // makes a valid frame from which the reader cannot tell where the next part's bytes go, which
    // it has to refuse.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
    unsized.resize(
        ZSTD_compress2(cctx.get(), unsized.data(), unsized.size(), c.data() + 20000, 20000));
  }
  const auto join = [](std::initializer_list<std::string_view> frames) {
    std::string joined;
    for (std::string_view frame : frames)
      joined += frame;
    return joined;
  };
  std::string damagedSecond = cFrames[1];
  damagedSecond[damagedSecond.size() / 2] ^= 0x21;
  // This frame is sound and holds the right bytes, 20000 to 45000 of c, so the error appears one
  // frame later: 5000 bytes are left, but the last frame holds 10000.
  const std::string longerSecond = frameOf(std::string_view(c).substr(20000, 25000), "");
  const std::string first = std::to_string(cFrames[0].size());
  const struct {
    const char* label;
    std::string cFrames;
    // What extracting t2 fails with ("" for nothing: it reads back).
    std::string message;
  } cases[] = {
      {"sound", join({cFrames[0], cFrames[1], cFrames[2]}), ""},
      {"the second frame damaged", join({cFrames[0], damagedSecond, cFrames[2]}), "t2': "},
      {"a frame holding more than the index leaves",
       join({cFrames[0], longerSecond, cFrames[2]}),
       "t2': the zstd frame after " + std::to_string(cFrames[0].size() + longerSecond.size()) +
           " bytes holds 10000 bytes, more than the 5000 that the index leaves for it"},
      {"a frame missing", join({cFrames[0], cFrames[2]}),
       "t2': the contents are 30000 bytes, but the index gives 50000"},
      {"a frame that does not record its size", join({cFrames[0], unsized, cFrames[2]}),
       "t2': the zstd frame after " + first + " bytes does not record the size of its contents"},
      {"bytes after the last frame", join({cFrames[0], cFrames[1], cFrames[2], "xyz"}),
       "t2': the compressed data after " +
           std::to_string(cFrames[0].size() + cFrames[1].size() + cFrames[2].size()) +
           " bytes is not another zstd frame"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // The new frames are appended after the old ones, which stay in place: t1 is still decoded
    // against t0's original frames. Size, hash and probe of the entries are unchanged, so the new
    // frames are checked against the true b and c.
    const std::string envelope = withIndex(good, [&](auto& e, std::string& frames) {
      e[1].frameOffset = frames.size();
      frames += join({bFrames[0], bFrames[1], bFrames[2]});
      e[1].frameSize = frames.size() - e[1].frameOffset;
      e[2].frameOffset = frames.size();
      frames += k.cFrames;
      e[2].frameSize = frames.size() - e[2].frameOffset;
    });
    auto reader = support::IndexedEnvelopeReader::open(envelope, "lib.bc");
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    // t1 is sound in every case, so it must read back whatever was done to t2 beside it.
    EXPECT_TRUE(extracted(**reader, 1) == b);
    support::Error error;
    const std::string out = extracted(**reader, 2, &error);
    if (k.message.empty()) {
      EXPECT_FALSE(error.failed()) << error.message();
      EXPECT_TRUE(out == c);
    } else {
      ASSERT_TRUE(error.failed());
      EXPECT_TRUE(error.message().starts_with("'lib.bc': damaged compressed bundle '" + k.message))
          << error.message();
      EXPECT_LT(out.size(), c.size());
    }
  }
}

// Checks the bound on the window a frame may ask for, with a frame just at the limit and one of
// twice that size. The index is sound in both, so opening succeeds and the refusal comes from
// extract.
TEST(IndexedEnvelope, FramesAskingForMoreThanTheWindowLimitAreRefused) {
  // Empty contents let a tiny handmade frame match the size and hash in the index, so the window
  // is the one thing that can make it fail.
  const std::string good = writeEnvelope({"t0"}, {""}).envelope;
  // An empty frame (a 4-byte contents size of 0, one empty last raw block) asking for a
  // window of 2^windowLog bytes.
  const auto withWindow = [&](int windowLog) {
    return withIndex(good, [&](auto& e, std::string& frames) {
      e[0].frameOffset = frames.size();
      // The lengths are given because the bytes contain zeros, at which a string made from a plain
      // literal would end.
      std::string frame("\x28\xb5\x2f\xfd\x80", 5);
      // The upper five bits of this byte hold the exponent above 2^10, the lower three a fraction,
      // here 0. For 26 it is 16 << 3, or 128; for 27 it is 17 << 3, or 136.
      frame += static_cast<char>((windowLog - 10) << 3);
      frame += std::string("\0\0\0\0\x01\x00\x00", 7);
      frames += frame;
      e[0].frameSize = frame.size();
    });
  };
  // 2^26 is 67108864, exactly what a reader allows, so the limit itself must be accepted and 2^27
  // refused.
  for (const int windowLog : {26, 27}) {
    SCOPED_TRACE(windowLog);
    const std::string envelope = withWindow(windowLog);
    auto reader = support::IndexedEnvelopeReader::open(envelope, "lib.bc");
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    support::Error error;
    extracted(**reader, 0, &error);
    if (windowLog == 26) {
      EXPECT_FALSE(error.failed()) << error.message();
    } else {
      ASSERT_TRUE(error.failed());
      EXPECT_EQ(error.message(),
                "'lib.bc': damaged compressed bundle 't0': the zstd frame asks for a window of "
                "134217728 bytes, more than the 67108864 a reader allows");
    }
  }
}

} // namespace
