// The compressed envelope: round trips, the header's fields, damaged envelopes of every kind,
// the same bytes for any number of workers, and sizes beyond 32 bits.
#include "formats/byte_io.h"
#include "formats/compressed_envelope.h"
#include "formats/content_hash.h"
#include "platform/memory_buffer.h"
#include "tests/support/envelope.h"
#include "tests/support/string_output_stream.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader: the frame's window
#include <zstd.h>

namespace {

using support::CompressionSettings;
using support::EnvelopeCompressor;

// Default settings mean level 3, long-distance matching allowed and one worker per processor. The
// error's message is streamed only when the expectation fails, so a compressor that was created is
// never asked for its error.
std::unique_ptr<EnvelopeCompressor> makeCompressor(CompressionSettings settings = {}) {
  auto compressor = EnvelopeCompressor::create(settings);
  EXPECT_TRUE(compressor.has_value()) << compressor.error().message();
  return std::move(*compressor);
}

// Each call makes a compressor of its own, so the result cannot depend on envelopes made earlier;
// other tests use it as the reference. A failed compression is recorded and gives an empty string,
// which callers have to expect before they index into it.
std::string envelopeOf(std::string_view contents, CompressionSettings settings = {}) {
  auto compressor = makeCompressor(settings);
  auto envelope = testsupport::compressToEnvelope(*compressor, contents);
  EXPECT_TRUE(envelope.has_value()) << envelope.error().message();
  return envelope.value_or(std::string());
}

// Bytes like code for several processors: one random "program" repeated with small
// differences, so that compression finds matches both near and far.
std::string codeLike(std::size_t size, unsigned seed) {
  // The standard fixes the sequence of mt19937 for a seed. The code takes its raw numbers and no
  // distribution, whose results may differ between standard libraries, so a size and a seed give
  // the same bytes in each run.
  std::mt19937 random(seed);
  std::string program(64 * 1024, '\0');
  // Only 40 different byte values occur, about 5.3 bits of information per byte, so even the first
  // copy shrinks a little before any match is found.
  for (char& c : program)
    c = static_cast<char>(random() % 40);
  std::string out;
  out.reserve(size);
  // Whole copies are appended until there is enough, then the surplus is cut: for 100 KiB the loop
  // makes two copies (128 KiB) and resize drops the last 28 KiB. A size of 0 gives an empty
  // string.
  while (out.size() < size) {
    // Each copy starts from the untouched program, so differences do not pile up: a copy differs
    // from the program in at most 200 of 65536 bytes, and two copies differ in at most 400.
    std::string copy = program;
    for (int i = 0; i < 200; ++i)
      copy[random() % copy.size()] = static_cast<char>(random());
    out += copy;
  }
  out.resize(size);
  return out;
}

// A sink that keeps nothing but a count and a hash of what it was given, and the size of the
// largest single write.
class DigestSink final : public support::OutputStream {
public:
  // The state has to be reset before its first update. This reset uses seed 0, as the one-shot
  // XXH3_64bits does, so digest() can be compared directly with a hash taken over contents in
  // memory.
  DigestSink() : state_(XXH3_createState()) { XXH3_64bits_reset(state_); }
  ~DigestSink() override { XXH3_freeState(state_); }
  void write(std::string_view bytes) override {
    count += bytes.size();
    // The type is spelled out because size_t and uint64_t are different types on some platforms,
    // where std::max could not deduce one from the two arguments.
    largestWrite = std::max<std::uint64_t>(largestWrite, bytes.size());
    XXH3_64bits_update(state_, bytes.data(), bytes.size());
  }
  std::uint64_t digest() const { return XXH3_64bits_digest(state_); }
  std::uint64_t count = 0;
  std::uint64_t largestWrite = 0;

private:
  XXH3_state_t* state_;
};

// The result is dereferenced without a check, so eight bytes must exist from `offset` on.
std::uint64_t le64At(std::string_view bytes, std::size_t offset) {
  return *support::ByteReader(bytes, std::endian::little).u64(offset);
}

// The field is encoded apart and then takes the place of exactly eight bytes, so the string keeps
// its length and the fields behind it stay where they were.
void putLe64(std::string& bytes, std::size_t offset, std::uint64_t value) {
  std::string field;
  support::ByteWriter::u64(field, value, std::endian::little);
  bytes.replace(offset, 8, field);
}

void putLe32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  std::string field;
  support::ByteWriter::u32(field, value, std::endian::little);
  bytes.replace(offset, 4, field);
}

// Without `error`, a failure to decompress fails the test. With it, the result is handed to the
// caller, who may expect a failure; the returned string then holds whatever reached the sink
// before the failure.
std::string decompressed(std::string_view envelope, support::Error* error = nullptr) {
  std::string out;
  testsupport::StringOutputStream sink(out);
  support::Error result = support::decompressEnvelope(envelope, "bundle.bc", sink);
  if (error)
    *error = std::move(result);
  else
    EXPECT_FALSE(result.failed()) << result.message();
  return out;
}

TEST(Envelope, RoundTripsAndRecordsItsSizesAndHash) {
  const struct {
    const char* label;
    std::string contents;
    // Braced in the order level, long-distance matching, workers: {19, true, 2} is level 19 with
    // matching allowed and two workers, and {} keeps the defaults.
    CompressionSettings settings;
  } cases[] = {
      {"empty contents", "", {}},
      {"one byte", "x", {}},
      {"a sentence", "the same program, once per processor", {}},
      {"code-like, default level", codeLike(3 << 20, 1), {}},
      {"code-like, level 1 without long-distance matching", codeLike(3 << 20, 2), {1, false, 0}},
      {"code-like, level 19", codeLike(1 << 20, 3), {19, true, 2}},
      {"code-like, a negative (fast) level", codeLike(1 << 20, 4), {-5, true, 0}},
      {"incompressible",
       [] {
         // Random bytes leave zstd nothing to match, so this case covers a frame that does not get
         // smaller than its contents.
         std::mt19937_64 random(5);
         std::string bytes(1 << 20, '\0');
         for (char& c : bytes)
           c = static_cast<char>(random());
         return bytes;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string envelope = envelopeOf(c.contents, c.settings);
    // An envelope that failed to compress is an empty string here. Stopping now keeps the
    // substr(40) below from throwing.
    ASSERT_GE(envelope.size(), support::envelopeHeaderSize);
    EXPECT_EQ(envelope.substr(0, 8), support::envelopeMagic);
    auto header = support::readEnvelopeHeader(envelope, "bundle.bc");
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(header->version, 1u);
    EXPECT_EQ(header->method, support::CompressionMethod::Zstd);
    EXPECT_EQ(header->totalSize, envelope.size());
    EXPECT_EQ(header->uncompressedSize, c.contents.size());
    EXPECT_EQ(header->contentHash, XXH3_64bits(c.contents.data(), c.contents.size()));
    // The frame is plain zstd that any zstd decoder reads.
    const std::string_view frame = std::string_view(envelope).substr(40);
    // zstd reports an unknown size and an invalid frame as huge values at the top of the 64-bit
    // range, so this equality also proves that the frame records its size at all.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), c.contents.size());
    // The first frame is as long as everything behind the header, so there is one frame and
    // nothing after it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of contents.
    EXPECT_TRUE(decompressed(envelope) == c.contents);
  }
}

TEST(Envelope, HeaderFieldsSitWhereTheLayoutSays) {
  const std::string contents(1000, 'a');
  const std::string envelope = envelopeOf(contents);
  // The bytes are written out instead of taken from envelopeMagic, so a change to the constant
  // fails here. The literal is split because \x89 would otherwise take the B that follows as
  // another hex digit.
  EXPECT_EQ(envelope.substr(0, 8), std::string("\x89"
                                               "BRAMOZ\n",
                                               8));
  // Version 1 and method 1, each as 01 00 00 00. The length is given because the zeros would end a
  // plain C string after the first byte.
  EXPECT_EQ(envelope.substr(8, 8), std::string("\1\0\0\0\1\0\0\0", 8));
  EXPECT_EQ(le64At(envelope, 16), envelope.size());
  EXPECT_EQ(le64At(envelope, 24), 1000u);
  EXPECT_EQ(le64At(envelope, 32), XXH3_64bits(contents.data(), contents.size()));
  EXPECT_EQ(envelope.substr(40, 4), std::string("\x28\xb5\x2f\xfd", 4)); // zstd frame magic
}

// Each case fails in one expected way, and its whole message is compared. Where the damage lies
// behind the header, the total size is rewritten to the real length; otherwise the size check
// would fail first and the frame would never be looked at.
TEST(Envelope, DamagedEnvelopesFailNamingTheFile) {
  const std::string contents = codeLike(300 * 1024, 7);
  const std::string good = envelopeOf(contents);
  const std::uint64_t size = good.size();
  const std::string frame = good.substr(40);
  // The string is taken by value, so the sound envelope stays untouched for the cases that follow.
  const auto withTotal = [](std::string bytes, std::uint64_t total) {
    putLe64(bytes, 16, total);
    return bytes;
  };
  // An envelope whose frame does not record its contents' size (valid zstd, but not what
  // this tool writes): only the count of decompressed bytes can catch a wrong header.
  const auto withoutFrameSize = [&](std::uint64_t claimedSize) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // ZSTD_compress2 sees all of its input at once and would record the size in the frame by
    // default; clearing the flag leaves it out.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
    // ZSTD_compressBound is the worst case for this input, so the output fits; the resize then
    // cuts the buffer to the bytes really written.
    std::string bare(ZSTD_compressBound(contents.size()), '\0');
    bare.resize(
        ZSTD_compress2(cctx.get(), bare.data(), bare.size(), contents.data(), contents.size()));
    support::EnvelopeHeader header;
    header.totalSize = 40 + bare.size();
    header.uncompressedSize = claimedSize;
    // The hash is that of the real contents, so the claimed size is the one wrong field and the
    // length check has to find it.
    header.contentHash = XXH3_64bits(contents.data(), contents.size());
    return support::encodeEnvelopeHeader(header) + bare;
  };
  const auto edited = [&](auto edit) {
    std::string bytes = good;
    edit(bytes);
    return bytes;
  };
  // An empty frame (one empty last raw block) whose header asks for a window of 2^windowLog
  // bytes: descriptor exponent windowLog - 10, mantissa 0.
  const auto emptyFrameWithWindow = [](int windowLog) {
    // After the four magic bytes comes a descriptor of 0: no contents size, no checksum, no
    // dictionary, and a window byte to follow. The explicit length keeps that zero in the string.
    std::string frame("\x28\xb5\x2f\xfd\x00", 5);
    // For windowLog 28 this is 18 << 3 = 0x90: exponent 18 in the upper five bits gives 2^(10 +
    // 18) bytes, 256 MiB. For 27 it is 0x88, 128 MiB.
    frame += static_cast<char>((windowLog - 10) << 3);
    // A block header is three little-endian bytes: bit 0 marks the last block, the next two bits
    // are the type (0, raw) and the rest is the size, here 0.
    frame += std::string("\x01\x00\x00", 3);
    support::EnvelopeHeader header;
    header.totalSize = 40 + frame.size();
    // uncompressedSize keeps its default of 0, which with the hash of no bytes makes the header
    // agree with the frame. The window alone decides whether such an envelope is read.
    header.contentHash = XXH3_64bits("", 0);
    return support::encodeEnvelopeHeader(header) + frame;
  };
  const std::string prefix = "'bundle.bc': damaged compressed bundle: ";
  const std::string contentSize = std::to_string(contents.size());
  // The literal totals are 40 plus what follows the header: 42 leaves two bytes, not even the
  // frame's magic; 61 is 40 plus the 21 letters and spaces of the text; 48 is 40 plus an empty
  // skippable frame of eight bytes. zstd itself would accept a skippable frame, but the reader
  // wants a data frame first.
  const struct {
    const char* label;
    std::string envelope;
    std::string message;
  } cases[] = {
      {"only the magic", good.substr(0, 8), "the header is cut off after 8 of 40 bytes"},
      {"header cut off", good.substr(0, 39), "the header is cut off after 39 of 40 bytes"},
      {"version 0", edited([](std::string& b) { putLe32(b, 8, 0); }), "unknown format version 0"},
      {"version 2", edited([](std::string& b) { putLe32(b, 8, 2); }), "unknown format version 2"},
      {"method 0", edited([](std::string& b) { putLe32(b, 12, 0); }),
       "unknown compression method 0"},
      {"method 2", edited([](std::string& b) { putLe32(b, 12, 2); }),
       "unknown compression method 2"},
      {"envelope cut short (header unchanged)", good.substr(0, size - 1),
       "the header gives a total size of " + std::to_string(size) + " bytes, but there are " +
           std::to_string(size - 1)},
      {"a byte appended (header unchanged)", good + "x",
       "the header gives a total size of " + std::to_string(size) + " bytes, but there are " +
           std::to_string(size + 1)},
      {"total size beyond 64-bit sums", withTotal(good, UINT64_MAX),
       "the header gives a total size of 18446744073709551615 bytes, but there are " +
           std::to_string(size)},
      {"frame cut off, total size matching", withTotal(good.substr(0, size - 10), size - 10),
       "the compressed data ends in the middle of the zstd frame"},
      {"frame header cut off", withTotal(good.substr(0, 42), 42),
       "the compressed data ends inside the zstd frame's header"},
      {"no frame at all", withTotal(good.substr(0, 40), 40),
       "the compressed data ends inside the zstd frame's header"},
      {"bytes after the frame", withTotal(good + "tail", size + 4),
       "4 bytes follow the zstd frame inside the envelope"},
      {"a second frame", withTotal(good + frame, size + frame.size()),
       std::to_string(frame.size()) + " bytes follow the zstd frame inside the envelope"},
      {"not zstd", withTotal(good.substr(0, 40) + "this is no zstd frame", 61),
       "the compressed data does not begin with a zstd frame"},
      {"a skippable frame instead",
       withTotal(good.substr(0, 40) + std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8), 48),
       "the compressed data does not begin with a zstd frame"},
      {"uncompressed size one more",
       edited([&](std::string& b) { putLe64(b, 24, contents.size() + 1); }),
       "the zstd frame holds " + contentSize + " bytes, but the header gives " +
           std::to_string(contents.size() + 1)},
      {"uncompressed size 0", edited([&](std::string& b) { putLe64(b, 24, 0); }),
       "the zstd frame holds " + contentSize + " bytes, but the header gives 0"},
      {"frame without its size, header says more", withoutFrameSize(contents.size() + 1),
       "the contents are " + contentSize + " bytes, but the header gives " +
           std::to_string(contents.size() + 1)},
      {"frame without its size, header says less", withoutFrameSize(contents.size() - 1),
       "the contents are longer than the " + std::to_string(contents.size() - 1) +
           " bytes that the header gives"},
      {"hash changed", edited([](std::string& b) { b[32] ^= 1; }),
       "the contents do not match the hash in the header"},
      {"a window of 256 MiB", emptyFrameWithWindow(28),
       "the zstd frame asks for a window of 268435456 bytes, more than the 134217728 a reader "
       "allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::Error error;
    decompressed(c.envelope, &error);
    ASSERT_TRUE(error.failed());
    EXPECT_EQ(error.message(), prefix + c.message);
    // One damage gives one item: a check that fails must not be followed by a second report of the
    // same envelope.
    EXPECT_EQ(error.items().size(), 1u);
  }

  // 128 MiB is what zstd's highest levels choose for large contents: such frames read.
  support::Error error;
  // 2^27 is 134217728, exactly envelopeV1MaxWindow, so this also shows that the limit itself is
  // still allowed.
  EXPECT_EQ(decompressed(emptyFrameWithWindow(27), &error), "");
  EXPECT_FALSE(error.failed()) << error.message();

  // A change anywhere in the frame fails too: as invalid data, a wrong length, or at the
  // latest as a hash mismatch, since the frame carries no checksum of its own.
  for (std::size_t at = 40; at < good.size(); at += 97) {
    SCOPED_TRACE("byte " + std::to_string(at) + " of the frame changed");
    std::string bytes = good;
    // XOR with a nonzero value is sure to change the byte (0x5a flips four bits), while the length
    // and the header stay as they were, so the size checks on the header still pass.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    support::Error error;
    decompressed(bytes, &error);
    ASSERT_TRUE(error.failed());
    // Which check notices the change depends on the byte that was hit, so only the beginning
    // common to the messages is compared.
    EXPECT_TRUE(error.message().starts_with(prefix)) << error.message();
  }
}

// An envelope inside a mapped file is read from the file piece by piece; the checks are the
// same as for one in memory.
TEST(Envelope, EnvelopesInMappedFilesAreReadFromTheFile) {
  std::mt19937_64 random(14);
  std::string contents(5 << 20, '\0');
  // The size, 5 MiB, is a multiple of 8, so the last copy ends exactly at the end of the string.
  for (std::size_t i = 0; i < contents.size(); i += 8) {
    const std::uint64_t value = random();
    std::memcpy(contents.data() + i, &value, 8);
  }
  contents += codeLike(2 << 20, 15);
  const std::string good = envelopeOf(contents);
  // The random 5 MiB do not shrink, which keeps the envelope large. A small one would say little
  // about reading piece by piece.
  ASSERT_GT(good.size(), 3u << 20);
  std::string cut = good.substr(0, good.size() - 100);
  // The total follows the new length, so the header's check passes and the failure has to come
  // from the frame.
  putLe64(cut, 16, cut.size());
  std::string tail = good + "tail";
  putLe64(tail, 16, tail.size());
  std::string badHash = good;
  // Byte 33 is the second byte of the hash field, which takes up bytes 32 to 39.
  badHash[33] ^= 4;
  const std::string prefix = "'mapped.bc': damaged compressed bundle: ";
  const struct {
    const char* label;
    std::string envelope;
    std::string message;
  } cases[] = {
      {"intact", good, ""},
      {"frame cut off", cut, prefix + "the compressed data ends in the middle of the zstd frame"},
      {"bytes after the frame", tail, prefix + "4 bytes follow the zstd frame inside the envelope"},
      {"hash changed", badHash, prefix + "the contents do not match the hash in the header"},
  };
  const std::string path = ::testing::TempDir() + "/envelope-mapped.bc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(c.envelope.data(), 1, c.envelope.size(), file), c.envelope.size());
      // Closing writes out what stdio still buffers; a mapping made before that could lack the end
      // of the envelope.
      std::fclose(file);
    }
    // The mapping lives for one round of the loop, so it is gone before the next round truncates
    // and rewrites the same path.
    auto mapped = support::MemoryBuffer::mapFile(path);
    ASSERT_TRUE(mapped.has_value());
    // Without an open file behind the buffer, the cases would only repeat the in-memory reading
    // that other tests cover.
    ASSERT_GE((*mapped)->fileDescriptor(), 0);
    DigestSink sink;
    // Passing the buffer as `source` is what lets the reader go to the file; the bytes alone would
    // be read through the mapping.
    support::Error error =
        support::decompressEnvelope((*mapped)->bytes(), "mapped.bc", sink, {}, mapped->get());
    EXPECT_EQ(error.message(), c.message);
    if (c.message.empty()) {
      EXPECT_EQ(sink.count, contents.size());
      EXPECT_EQ(sink.digest(), XXH3_64bits(contents.data(), contents.size()));
    }
  }
  std::remove(path.c_str());
}

TEST(Envelope, DecompressionWritesInBoundedChunks) {
  const std::string contents = codeLike(5 << 20, 8);
  const std::string envelope = envelopeOf(contents);
  DigestSink sink;
  ASSERT_FALSE(support::decompressEnvelope(envelope, "bundle.bc", sink).failed());
  EXPECT_EQ(sink.count, contents.size());
  EXPECT_EQ(sink.digest(), XXH3_64bits(contents.data(), contents.size()));
  // With chunks of at most 256 KiB, these 5 MiB take at least 20 writes.
  EXPECT_LE(sink.largestWrite, support::decompressChunkSize);
}

// A bundle of an indexed envelope in several frames, each against the same prefix: decoded
// whole, side by side by any number of threads, and streamed frame after frame, it gives the
// same contents; damage to one frame is found either way.
TEST(Envelope, TheFramesOfOneBundleReadBackWholeSideBySideAndStreamed) {
  const std::string prefix = codeLike(300 * 1024, 11);
  // Both strings come from seed 11, so the longer one begins with the bytes of the shorter.
  // Contents that start 200 KiB in therefore open with the last 100 KiB of the prefix, and later
  // copies of the program resemble it too: the frames have much to gain from the prefix. What
  // remains is 500 KiB, 512000 bytes.
  const std::string contents = codeLike(700 * 1024, 11).substr(200 * 1024);
  auto compressor = support::FrameCompressor::create({});
  ASSERT_TRUE(compressor.has_value());
  std::string frames;
  // Parts of unequal sizes, the last one empty: each frame's header says where it goes.
  for (const auto& [at, size] :
       {std::pair{0, 150000}, {150000, 250000}, {400000, 112000}, {512000, 0}}) {
    // The parts meet end to end: 150000 + 250000 + 112000 = 512000. The fourth starts at the very
    // end, where substr still gives an empty view. Each part is compressed against the prefix, not
    // against the part before it, so the frames can be decoded in any order.
    auto frame = (*compressor)->compress(std::string_view(contents).substr(at, size), prefix);
    ASSERT_TRUE(frame.has_value());
    frames += *frame;
  }
  const std::uint64_t hash = XXH3_64bits(contents.data(), contents.size());
  // FrameToRead holds views, so `frames` and `prefix` must stay alive and unchanged for as long as
  // it is used. That is why the damage goes into a copy of the frames.
  const support::EnvelopeReader::FrameToRead sound{frames, contents.size(), hash, prefix,
                                                   support::indexedWindowLimit};
  std::string damagedFrames = frames;
  // The middle of the joined frames lies well behind the first frame's header, so openFrame still
  // accepts them below and the damage shows only while the contents are produced.
  damagedFrames[frames.size() / 2] ^= 0x40;
  support::EnvelopeReader::FrameToRead damaged = sound;
  damaged.frame = damagedFrames;

  // One thread, fewer threads than the four frames, and more threads than frames.
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    auto decoder = support::WholeFrameDecoder::create(threads);
    ASSERT_TRUE(decoder.has_value());
    std::string whole(contents.size(), '\0');
    ASSERT_TRUE((*decoder)->decode(sound, whole.data()));
    EXPECT_TRUE(whole == contents);
    // This comes after the comparison because it uses the same buffer, whose contents mean nothing
    // once decode has said no.
    EXPECT_FALSE((*decoder)->decode(damaged, whole.data()));
  }
  std::string streamed;
  testsupport::StringOutputStream sink(streamed);
  auto reader = support::EnvelopeReader::openFrame(sound, "lib.bc", "t1");
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  ASSERT_FALSE((*reader)->copyRest(sink).failed());
  EXPECT_TRUE(streamed == contents);
  streamed.clear();
  reader = support::EnvelopeReader::openFrame(damaged, "lib.bc", "t1");
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  const support::Error error = (*reader)->copyRest(sink);
  ASSERT_TRUE(error.failed());
  // The bundle's ID follows the file's name in the message, which tells the user which bundle of
  // the file is damaged.
  EXPECT_TRUE(error.message().starts_with("'lib.bc': damaged compressed bundle 't1': "))
      << error.message();
}

TEST(Envelope, MoreFramesThanTheLimitAreStreamedNotDecodedWhole) {
  const std::string contents = codeLike(200 * 1024, 5);
  auto compressor = support::FrameCompressor::create({});
  ASSERT_TRUE(compressor.has_value());
  auto decoder = support::WholeFrameDecoder::create(4);
  ASSERT_TRUE(decoder.has_value());
  for (std::size_t count : {support::wholeFrameLimit, support::wholeFrameLimit + 1}) {
    SCOPED_TRACE(std::to_string(count) + " frames");
    // Rounding up gives exactly `count` frames here: 204800 / 64 + 1 = 3201 bytes make 64 parts,
    // and 204800 / 65 + 1 = 3151 bytes make 65, the last part being shorter in both cases.
    const std::size_t part = contents.size() / count + 1;
    std::string frames;
    for (std::size_t at = 0; at < contents.size(); at += part) {
      auto frame = (*compressor)->compress(std::string_view(contents).substr(at, part), "");
      ASSERT_TRUE(frame.has_value());
      frames += *frame;
    }
    const support::EnvelopeReader::FrameToRead bundle{
        frames, contents.size(), XXH3_64bits(contents.data(), contents.size()), "",
        support::indexedWindowLimit};
    std::string whole(contents.size(), '\0');
    // The limit is inclusive: 64 frames are decoded whole and 65 are refused. The refusal does not
    // mean damage, as the streaming reader then gives the same contents.
    EXPECT_EQ((*decoder)->decode(bundle, whole.data()), count <= support::wholeFrameLimit);
    std::string streamed;
    testsupport::StringOutputStream sink(streamed);
    auto reader = support::EnvelopeReader::openFrame(bundle, "lib.bc", "t1");
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    ASSERT_FALSE((*reader)->copyRest(sink).failed());
    EXPECT_TRUE(streamed == contents);
  }
}

TEST(Envelope, SameBytesForAnyNumberOfWorkers) {
  // Large enough for many of zstd's jobs, with and without long-distance matching.
  const std::string contents = codeLike(24 << 20, 9);
  for (bool longDistance : {true, false}) {
    SCOPED_TRACE(longDistance ? "long-distance matching" : "no long-distance matching");
    // One worker gives the reference. In the list below, 0 stands for one worker per processor, so
    // that case runs with a different number on different machines.
    const std::string one = envelopeOf(contents, {3, longDistance, 1});
    for (unsigned workers : {2u, 7u, 16u, 0u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      EXPECT_TRUE(envelopeOf(contents, {3, longDistance, workers}) == one);
    }
    EXPECT_TRUE(decompressed(one) == contents);
  }
}

// The window is what a reader must hold in memory: no larger than the contents, and never
// beyond the long-distance window, however large the bundle.
TEST(Envelope, WindowGrowsWithTheContentsUpTo64MiB) {
  // Level 3 has a window of 2 MiB of its own: 1 MiB fits in it and 3 MiB does not. The last size
  // needs a 64-bit constant, since 1 << 40 does not fit an int.
  EXPECT_FALSE(support::usesLongDistance(3, true, 1 << 20));
  EXPECT_TRUE(support::usesLongDistance(3, true, 3 << 20));
  EXPECT_FALSE(support::usesLongDistance(3, false, 3 << 20));
  EXPECT_TRUE(support::usesLongDistance(3, true, 1ull << 40));
  const struct {
    const char* label;
    std::uint64_t size;
    // When the contents fit in the window, zstd marks the frame as a single segment and its window
    // is the contents' size, hence exactly 1000. The 100 MiB do not fit, so there the 64 MiB limit
    // shows.
    std::uint64_t window;
  } cases[] = {
      {"1000 bytes", 1000, 1000},
      {"1 MiB", 1 << 20, 1 << 20},
      {"3 MiB", 3 << 20, 3 << 20},
      {"100 MiB", 100 << 20, 64 << 20},
  };
  std::string block = codeLike(1 << 20, 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string envelope;
    testsupport::StringOutputStream sink(envelope);
    auto compressor = makeCompressor({1, true, 0});
    ASSERT_FALSE(compressor->begin(sink, c.size).failed());
    for (std::uint64_t left = c.size; left > 0;) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      compressor->write(std::string_view(block).substr(0, length));
      left -= length;
      // With these sizes `left` is a whole number of blocks after each write, so it is byte 0 that
      // flips back and forth and successive blocks alternate between two versions.
      block[left % block.size()] ^= 1;
    }
    // The returned header is not put in its place. The first 40 bytes stay zero, which does no
    // harm because only the frame behind them is examined.
    ASSERT_TRUE(compressor->finish().has_value());
    ZSTD_frameHeader frame;
    // Zero means that the header was read; a positive result would ask for more bytes or be an
    // error code.
    ASSERT_EQ(ZSTD_getFrameHeader(&frame, envelope.data() + 40, envelope.size() - 40), 0u);
    EXPECT_EQ(frame.windowSize, c.window);
  }
}

TEST(Envelope, OneCompressorServesManyEnvelopes) {
  auto compressor = makeCompressor();
  const std::string a = codeLike(200 * 1024, 10);
  const std::string b = codeLike(100 * 1024, 11);
  auto first = testsupport::compressToEnvelope(*compressor, a);
  auto second = testsupport::compressToEnvelope(*compressor, b);
  ASSERT_TRUE(first && second);
  // Comparing with envelopes from fresh compressors shows that nothing of the first envelope
  // carries over into the second.
  EXPECT_TRUE(*first == envelopeOf(a));
  EXPECT_TRUE(*second == envelopeOf(b));
}

TEST(Envelope, ContentsOfAnotherLengthThanAnnouncedFail) {
  auto compressor = makeCompressor();
  const struct {
    const char* label;
    std::uint64_t announced;
    std::string written;
  } cases[] = {
      {"fewer bytes", 10, "12345"},
      {"more bytes", 3, "12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string envelope;
    testsupport::StringOutputStream sink(envelope);
    ASSERT_FALSE(compressor->begin(sink, c.announced).failed());
    // write returns nothing, so too many bytes cannot be reported here; the failure is kept until
    // finish. Too few bytes can be noticed only at finish anyway.
    compressor->write(c.written);
    auto header = compressor->finish();
    ASSERT_FALSE(header.has_value());
  }
  // The compressor is still good for the next envelope.
  auto next = testsupport::compressToEnvelope(*compressor, "fine");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(decompressed(*next), "fine");
}

// Contents beyond 4 GiB, generated on the fly and never held in memory (nor on disk): the
// 64-bit sizes must survive the whole way.
TEST(Envelope, ContentsBeyondFourGiBRoundTrip) {
  // This is 4294979641, whose low 32 bits are just 12345, so a size cut to 32 bits anywhere on the
  // way would be plainly wrong.
  constexpr std::uint64_t total = (4ull << 30) + 12345;
  constexpr std::size_t block = 1 << 20;
  std::string pattern = codeLike(block, 12);
  std::string envelope;
  testsupport::StringOutputStream sink(envelope);
  auto compressor = makeCompressor({1, true, 0});
  ASSERT_FALSE(compressor->begin(sink, total).failed());
  XXH3_state_t* expected = XXH3_createState();
  XXH3_64bits_reset(expected);
  // `written` ends the loop and `index` numbers the blocks: 4096 full blocks and a last one of
  // 12345 bytes.
  for (std::uint64_t written = 0, index = 0; written < total; ++index) {
    // Every block differs from the others in its first bytes.
    std::memcpy(pattern.data(), &index, sizeof(index));
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(block, total - written));
    // The next round overwrites the start of `pattern`, so the compressor must be done with these
    // bytes, or have copied them, when write returns.
    compressor->write(std::string_view(pattern).substr(0, length));
    XXH3_64bits_update(expected, pattern.data(), length);
    written += length;
  }
  auto header = compressor->finish();
  ASSERT_TRUE(header.has_value()) << header.error().message();
  // The 40 bytes of the header replace the 40 zero bytes that begin wrote, so the envelope keeps
  // the length that the header records.
  envelope.replace(0, header->size(), *header);
  EXPECT_EQ(le64At(envelope, 24), total);
  EXPECT_EQ(le64At(envelope, 16), envelope.size());

  // The sink keeps a count and a hash, so the decompressed 4 GiB are not held in memory either.
  DigestSink out;
  ASSERT_FALSE(support::decompressEnvelope(envelope, "big.bc", out).failed());
  EXPECT_EQ(out.count, total);
  EXPECT_EQ(out.digest(), XXH3_64bits_digest(expected));
  XXH3_freeState(expected);
}

} // namespace
