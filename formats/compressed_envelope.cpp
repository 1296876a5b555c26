// The compressed envelope: header encoding and checks, the streaming zstd compressor and
// the streaming, verifying decompressor.
#include "formats/compressed_envelope.h"

#include "formats/byte_io.h"
#include "formats/content_hash.h"
#include "formats/zstd_library.h"
#include "platform/memory_buffer.h"
#include "platform/range_reader.h"
#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <functional>
#include <new>
#include <limits>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader, to tell skippable frames from zstd frames
#include <zstd.h>
#include <zstd_errors.h>

namespace support {
namespace {

constexpr std::uint64_t versionOffset = 8;
constexpr std::uint64_t methodOffset = 12;
constexpr std::uint64_t totalSizeOffset = 16;
constexpr std::uint64_t uncompressedSizeOffset = 24;
constexpr std::uint64_t hashOffset = 32;

// zstd's own cap on the window while decoding, the same as the check of the frame's header.
static_assert(std::has_single_bit(envelopeV1MaxWindow));

// The window of long-distance matching: 64 MiB. Bundles for several processors repeat one
// program at a distance of one code object; 64 MiB reaches across code objects of tens of
// MiB, where a larger window gains little more (measured: 0.3% on bench/compression.py's
// payload against 128 MiB), and keeps the memory that compressing and decompressing need
// the same for every bundle beyond 64 MiB instead of growing up to 128 MiB.
constexpr int longDistanceWindowLog = 26;
// The shortest long-distance match of a frame compressed against a reference.
constexpr int prefixMinMatch = 24;

// Output chunks of the compressor: large enough that writing them costs little.
constexpr std::size_t compressChunkSize = 1024 * 1024;
// Pieces of compressed input read from a file, and of contents read from an input's file.
constexpr std::size_t compressedChunkSize = 1024 * 1024;
constexpr std::size_t contentsReadSize = 1024 * 1024;

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

// "'<file>': damaged compressed bundle[ '<bundle ID>']: <what>".
Error damaged(std::string_view where, std::string_view bundleID, std::string_view what) {
  std::string message = quoted(where);
  message += ": damaged compressed bundle";
  if (!bundleID.empty()) {
    message += ' ';
    message += quoted(bundleID);
  }
  message += ": ";
  message += what;
  return makeStringError(std::move(message));
}


struct XxhStateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};
using XxhState = std::unique_ptr<XXH3_state_t, XxhStateDeleter>;

} // namespace

unsigned availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0)
      return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string encodeEnvelopeHeader(const EnvelopeHeader& header) {
  std::string bytes(envelopeMagic);
  ByteWriter::u32(bytes, header.version, std::endian::little);
  ByteWriter::u32(bytes, static_cast<std::uint32_t>(header.method), std::endian::little);
  ByteWriter::u64(bytes, header.totalSize, std::endian::little);
  ByteWriter::u64(bytes, header.uncompressedSize, std::endian::little);
  ByteWriter::u64(bytes, header.contentHash, std::endian::little);
  return bytes;
}

Expected<EnvelopeHeader> readEnvelopeHeader(std::string_view envelope, std::string_view where,
                                            std::string_view bundleID) {
  if (!hasEnvelopeMagic(envelope))
    return fail(damaged(where, bundleID, "it does not begin with the envelope's magic"));
  const ByteReader reader(envelope, std::endian::little);
  if (reader.size() < envelopeHeaderSize)
    return fail(damaged(where, bundleID,
                        "the header is cut off after " + std::to_string(reader.size()) + " of " +
                            std::to_string(envelopeHeaderSize) + " bytes"));
  // The header is complete, so none of these reads can fail.
  EnvelopeHeader header;
  header.version = *reader.u32(versionOffset);
  const std::uint32_t method = *reader.u32(methodOffset);
  header.totalSize = *reader.u64(totalSizeOffset);
  header.uncompressedSize = *reader.u64(uncompressedSizeOffset);
  header.contentHash = *reader.u64(hashOffset);
  if (header.version != envelopeVersion)
    return fail(
        damaged(where, bundleID, "unknown format version " + std::to_string(header.version)));
  if (method != static_cast<std::uint32_t>(CompressionMethod::Zstd))
    return fail(damaged(where, bundleID, "unknown compression method " + std::to_string(method)));
  header.method = CompressionMethod::Zstd;
  if (header.totalSize != reader.size())
    return fail(damaged(where, bundleID,
                        "the header gives a total size of " + std::to_string(header.totalSize) +
                            " bytes, but there are " + std::to_string(reader.size())));
  return header;
}

std::optional<std::uint64_t> envelopeTotalSize(std::string_view bytes) {
  if (!hasEnvelopeMagic(bytes))
    return std::nullopt;
  Expected<std::uint64_t> total = ByteReader(bytes, std::endian::little).u64(totalSizeOffset);
  if (!total)
    return std::nullopt;
  return *total;
}

struct EnvelopeReader::State {
  std::string_view frame;
  // The contents the frame was compressed against (an indexed envelope's reference), or empty.
  std::string_view prefix;
  // What records the contents' size and hash, for messages.
  std::string_view recordedIn = "the header";
  std::string where;
  std::string bundleID;
  EnvelopeHeader header;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context{nullptr, ZSTD_freeDCtx};
  XxhState hash;
  std::vector<char> chunk = std::vector<char>(decompressChunkSize);
  // The frame's bytes go to zstd through `in`: the whole frame when it is in memory; for an
  // input that follows its file, one piece at a time read from that file into `inChunk`,
  // `inStart` being the piece's position in the frame. So the mapping's pages are never
  // brought in, and memory stays the same whatever the size of the compressed bundle.
  const MemoryBuffer* source = nullptr;
  std::vector<char> inChunk;
  std::optional<RangeReader> frameReader;
  std::uint64_t inStart = 0;
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::uint64_t produced = 0;
  bool finished = false;
  // The first damage found; the reader keeps reporting it.
  Error failure;
  // The frames of an indexed envelope's bundle: one or more, each recording its contents'
  // size; otherwise (a first-version envelope) exactly one, which may leave it out.
  bool severalFrames = false;
  std::uint64_t windowLimit = 0;

  Error damage(std::string_view what) const { return damaged(where, bundleID, what); }
  // Checks the header of the frame that starts `at` bytes into `frame`, before anything of it
  // is produced: a zstd frame, a window within windowLimit, no dictionary, and contents that
  // fit in what the recorded size leaves after `produced`.
  Error checkFrameHeader(std::uint64_t at) const;
  // Readies the decoder for the next frame (the prefix serves one frame only).
  Error startFrame();
  Expected<std::string_view> advance();
  // When zstd has taken all of `in`, the next piece of the frame; fails when the file
  // cannot be read.
  Error refill();
  std::uint64_t frameLeft() const { return frame.size() - (inStart + in.pos); }
};

Error EnvelopeReader::State::checkFrameHeader(std::uint64_t at) const {
  // A frame that records its contents' size must agree with the recorded size before
  // anything is produced. (A single frame without the size is valid zstd; the count of what
  // it produces still checks it.) Skippable frames (zstd's frames for metadata) hold no
  // contents.
  const std::string_view bytes = frame.substr(at);
  ZSTD_frameHeader frameHeader{};
  const std::size_t headerResult = ZSTD_getFrameHeader(&frameHeader, bytes.data(), bytes.size());
  if (ZSTD_isError(headerResult) || (headerResult == 0 && frameHeader.frameType != ZSTD_frame))
    return damage(at == 0 ? "the compressed data does not begin with a zstd frame"
                          : "the compressed data after " + std::to_string(at) +
                                " bytes is not another zstd frame");
  if (headerResult > 0) // the number of bytes a complete frame header would need
    return damage("the compressed data ends inside the zstd frame's header");
  if (frameHeader.windowSize > windowLimit)
    return damage("the zstd frame asks for a window of " + std::to_string(frameHeader.windowSize) +
                  " bytes, more than the " + std::to_string(windowLimit) + " a reader allows");
  if (frameHeader.dictID != 0)
    return damage("the zstd frame asks for a dictionary");
  const std::uint64_t left = header.uncompressedSize - produced;
  if (frameHeader.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
    if (severalFrames)
      return damage("the zstd frame after " + std::to_string(at) +
                    " bytes does not record the size of its contents");
  } else if (!severalFrames && frameHeader.frameContentSize != left) {
    return damage("the zstd frame holds " + std::to_string(frameHeader.frameContentSize) +
                  " bytes, but " + std::string(recordedIn) + " gives " + std::to_string(left));
  } else if (frameHeader.frameContentSize > left) {
    return damage("the zstd frame after " + std::to_string(at) + " bytes holds " +
                  std::to_string(frameHeader.frameContentSize) + " bytes, more than the " +
                  std::to_string(left) + " that " + std::string(recordedIn) + " leaves for it");
  }
  return Error::success();
}

Error EnvelopeReader::State::refill() {
  if (in.pos < in.size || !frameReader || inStart + in.size >= frame.size())
    return Error::success();
  inStart += in.size;
  Expected<std::string_view> piece = frameReader->next();
  if (!piece)
    return std::move(piece.error());
  in = ZSTD_inBuffer{piece->data(), piece->size(), 0};
  return Error::success();
}

EnvelopeReader::EnvelopeReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
EnvelopeReader::~EnvelopeReader() = default;

Expected<std::unique_ptr<EnvelopeReader>> EnvelopeReader::open(std::string_view envelope,
                                                               std::string_view where,
                                                               std::string_view bundleID,
                                                               const MemoryBuffer* source) {
  Expected<EnvelopeHeader> header = readEnvelopeHeader(envelope, where, bundleID);
  if (!header)
    return fail(std::move(header.error()));
  auto state = std::make_unique<State>();
  state->frame = envelope.substr(envelopeHeaderSize);
  state->header = *header;
  return start(std::move(state), where, bundleID, source, envelopeV1MaxWindow);
}

Expected<std::unique_ptr<EnvelopeReader>>
EnvelopeReader::openFrame(const FrameToRead& frame, std::string_view where,
                          std::string_view bundleID, const MemoryBuffer* source) {
  auto state = std::make_unique<State>();
  state->frame = frame.frame;
  state->prefix = frame.prefix;
  state->header.version = 0;
  state->header.totalSize = frame.frame.size();
  state->header.uncompressedSize = frame.size;
  state->header.contentHash = frame.hash;
  state->recordedIn = "the index";
  state->severalFrames = true;
  return start(std::move(state), where, bundleID, source, frame.windowLimit);
}

Expected<std::unique_ptr<EnvelopeReader>> EnvelopeReader::start(std::unique_ptr<State> state,
                                                                std::string_view where,
                                                                std::string_view bundleID,
                                                                const MemoryBuffer* source,
                                                                std::uint64_t windowLimit) {
  if (Error error = loadZstd())
    return fail(std::move(error));
  state->source = source;
  state->where = where;
  state->bundleID = bundleID;

  state->windowLimit = windowLimit;
  state->produced = 0;
  if (Error error = state->checkFrameHeader(0))
    return fail(std::move(error));

  state->context.reset(ZSTD_createDCtx());
  state->hash.reset(XXH3_createState());
  if (!state->context || !state->hash)
    return fail(makeStringError(quoted(where) + ": out of memory for decompressing"));
  ZSTD_DCtx_setParameter(state->context.get(), ZSTD_d_windowLogMax,
                         std::bit_width(windowLimit) - 1);
  auto reader = std::unique_ptr<EnvelopeReader>(new EnvelopeReader(std::move(state)));
  if (Error error = reader->rewind())
    return fail(std::move(error));
  return reader;
}

const EnvelopeHeader& EnvelopeReader::header() const {
  return state_->header;
}

std::uint64_t EnvelopeReader::position() const {
  return state_->produced;
}

Error EnvelopeReader::State::startFrame() {
  ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_only);
  // A prefix serves one frame: it is given again for every frame.
  if (!prefix.empty()) {
    const std::size_t result = ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
    if (ZSTD_isError(result))
      return makeStringError(quoted(where) + ": cannot decompress against the reference: " +
                             ZSTD_getErrorName(result));
  }
  return Error::success();
}

Error EnvelopeReader::rewind() {
  State& s = *state_;
  if (Error error = s.startFrame())
    return error;
  if (XXH3_64bits_reset(s.hash.get()) == XXH_ERROR)
    return makeStringError(quoted(s.where) + ": cannot start the content hash");
  s.inStart = 0;
  if (s.source != nullptr && s.frame.size() > compressedChunkSize &&
      RangeReader::readsFile(*s.source, s.frame)) {
    // An empty piece: the first refill reads the frame's start from the file.
    s.inChunk.resize(compressedChunkSize);
    s.frameReader.emplace(*s.source, s.frame, s.inChunk);
    s.in = ZSTD_inBuffer{s.inChunk.data(), 0, 0};
  } else {
    s.frameReader.reset();
    s.in = ZSTD_inBuffer{s.frame.data(), s.frame.size(), 0};
  }
  s.produced = 0;
  s.finished = false;
  s.failure = Error::success();
  return Error::success();
}

Expected<std::string_view> EnvelopeReader::next() {
  State& s = *state_;
  if (s.failure)
    return fail(Error(s.failure));
  Expected<std::string_view> chunk = s.advance();
  if (!chunk)
    s.failure = chunk.error();
  return chunk;
}

Expected<std::string_view> EnvelopeReader::State::advance() {
  State& s = *this;
  if (s.finished)
    return std::string_view();
  const std::uint64_t expected = s.header.uncompressedSize;
  for (;;) {
    if (Error error = s.refill())
      return fail(std::move(error));
    ZSTD_outBuffer out{s.chunk.data(), s.chunk.size(), 0};
    const std::size_t result = ZSTD_decompressStream(s.context.get(), &out, &s.in);
    if (ZSTD_isError(result)) {
      // The decoder's window did not fit in the memory left: that says nothing of the bundle.
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
        return fail(makeFileError(s.where, errnoCode(ENOMEM)));
      return fail(
          s.damage(std::string("invalid compressed data (") + ZSTD_getErrorName(result) + ")"));
    }
    if (out.pos > expected - s.produced)
      return fail(s.damage("the contents are longer than the " + std::to_string(expected) +
                           " bytes that " + std::string(s.recordedIn) + " gives"));
    s.produced += out.pos;
    XXH3_64bits_update(s.hash.get(), s.chunk.data(), out.pos);
    if (result == 0 && s.severalFrames && s.frameLeft() != 0) {
      // The frame is complete and flushed, and another follows: it goes on the contents.
      if (Error error = s.checkFrameHeader(s.frame.size() - s.frameLeft()))
        return fail(std::move(error));
      if (Error error = s.startFrame())
        return fail(std::move(error));
    } else if (result == 0) {
      // The frame is complete and flushed: everything can be checked now, before the last
      // chunk is handed out.
      if (s.frameLeft() != 0)
        return fail(s.damage(std::to_string(s.frameLeft()) +
                             " bytes follow the zstd frame inside the envelope"));
      if (s.produced != expected)
        return fail(s.damage("the contents are " + std::to_string(s.produced) + " bytes, but " +
                             std::string(s.recordedIn) + " gives " + std::to_string(expected)));
      if (XXH3_64bits_digest(s.hash.get()) != s.header.contentHash)
        return fail(s.damage("the contents do not match the hash in " + std::string(s.recordedIn)));
      s.finished = true;
    } else if (s.frameLeft() == 0 && out.pos < out.size) {
      // zstd makes progress whenever it has input or room for output: with neither pending
      // output (the chunk is not full) nor input, the frame is cut off.
      return fail(s.damage("the compressed data ends in the middle of the zstd frame"));
    }
    if (out.pos > 0 || s.finished)
      return std::string_view(s.chunk.data(), out.pos);
  }
}

Error decompressEnvelope(std::string_view envelope, std::string_view where, OutputStream& sink,
                         std::string_view bundleID, const MemoryBuffer* source) {
  Expected<std::unique_ptr<EnvelopeReader>> reader =
      EnvelopeReader::open(envelope, where, bundleID, source);
  if (!reader)
    return std::move(reader.error());
  return (*reader)->copyRest(sink);
}

Error EnvelopeReader::copyRest(OutputStream& sink) {
  for (;;) {
    Expected<std::string_view> chunk = next();
    if (!chunk)
      return std::move(chunk.error());
    if (chunk->empty())
      return Error::success();
    sink.write(*chunk);
  }
}

std::uint64_t envelopeV1HeaderLimit(std::uint64_t envelopeSize) {
  constexpr std::uint64_t floor = std::uint64_t(4) << 20;
  constexpr std::uint64_t ratio = 64;
  if (envelopeSize > std::numeric_limits<std::uint64_t>::max() / ratio)
    return std::numeric_limits<std::uint64_t>::max();
  return std::max(floor, envelopeSize * ratio);
}

bool usesLongDistance(int level, bool allowed, std::uint64_t uncompressedSize) {
  // Within the level's own window every match is found anyway.
  const unsigned windowLog = ZSTD_getCParams(level, uncompressedSize, 0).windowLog;
  return allowed && windowLog < 64 && uncompressedSize > (std::uint64_t(1) << windowLog);
}

int minCompressionLevel() {
  return ZSTD_minCLevel();
}

int maxCompressionLevel() {
  return ZSTD_maxCLevel();
}

struct EnvelopeCompressor::State {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context{nullptr, ZSTD_freeCCtx};
  XxhState hash;
  std::vector<char> chunk = std::vector<char>(compressChunkSize);
  OutputStream* sink = nullptr;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t consumed = 0;
  std::uint64_t frameSize = 0;
  int level = 0;
  bool longDistance = false;
  Error failure;
  std::vector<char> readBuffer;

  void noteZstd(std::size_t result) {
    if (ZSTD_isError(result) && !failure)
      failure = makeStringError(std::string("compression failed: ") + ZSTD_getErrorName(result));
  }

  // Passes `in` to zstd, writing every full or flushed chunk to the sink; with
  // ZSTD_e_end, until the frame is complete.
  void run(ZSTD_inBuffer& in, ZSTD_EndDirective directive) {
    for (;;) {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      const std::size_t remaining = ZSTD_compressStream2(context.get(), &out, &in, directive);
      if (ZSTD_isError(remaining)) {
        noteZstd(remaining);
        return;
      }
      if (out.pos > 0) {
        sink->write(std::string_view(chunk.data(), out.pos));
        frameSize += out.pos;
      }
      const bool done = directive == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
      if (done)
        return;
    }
  }
};

EnvelopeCompressor::EnvelopeCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}

EnvelopeCompressor::~EnvelopeCompressor() = default;

Expected<std::unique_ptr<EnvelopeCompressor>>
EnvelopeCompressor::create(const CompressionSettings& settings) {
  if (Error error = loadZstd())
    return fail(std::move(error));
  auto state = std::make_unique<State>();
  state->context.reset(ZSTD_createCCtx());
  state->hash.reset(XXH3_createState());
  if (!state->context || !state->hash)
    return fail(outOfMemory());
  ZSTD_CCtx* context = state->context.get();
  const ZSTD_bounds workerBounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  const int workers =
      std::clamp(static_cast<int>(std::min(
                     settings.workers == 0 ? availableProcessors() : settings.workers, 1024u)),
                 std::max(1, workerBounds.lowerBound), std::max(1, workerBounds.upperBound));
  // At least one worker: see the header for why the single-threaded mode is never used.
  const std::size_t results[] = {
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, settings.level),
      ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, workers),
      // The header's size fields and hash do the checking; the frame records its size so
      // that a reader can compare the two before writing anything.
      ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0),
      ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1),
  };
  for (std::size_t result : results)
    if (ZSTD_isError(result))
      return fail(makeStringError(std::string("cannot set up the zstd compressor: ") +
                                  ZSTD_getErrorName(result)));
  state->level = settings.level;
  state->longDistance = settings.longDistance;
  return std::unique_ptr<EnvelopeCompressor>(new EnvelopeCompressor(std::move(state)));
}

Error EnvelopeCompressor::begin(OutputStream& sink, std::uint64_t uncompressedSize) {
  // Levels 21 and 22 choose a 128 MiB window for large contents, within what version 1 allows.
  if (Error error = start(sink, uncompressedSize, std::bit_width(envelopeV1MaxWindow) - 1))
    return error;
  sink.write(std::string(envelopeHeaderSize, '\0'));
  return Error::success();
}

Error EnvelopeCompressor::beginFrame(OutputStream& sink, std::uint64_t uncompressedSize) {
  return start(sink, uncompressedSize, std::bit_width(indexedWindowLimit) - 1);
}

Expected<EnvelopeCompressor::Frame> EnvelopeCompressor::finishFrame() {
  Expected<std::string> header = finish();
  if (!header)
    return fail(std::move(header.error()));
  return Frame{state_->frameSize, XXH3_64bits_digest(state_->hash.get())};
}

Error EnvelopeCompressor::start(OutputStream& sink, std::uint64_t uncompressedSize,
                                int maxWindowLog) {
  State& s = *state_;
  s.sink = &sink;
  s.uncompressedSize = uncompressedSize;
  s.consumed = 0;
  s.frameSize = 0;
  s.failure = Error::success();
  if (XXH3_64bits_reset(s.hash.get()) == XXH_ERROR)
    return makeStringError("cannot start the content hash");
  const bool longDistance = usesLongDistance(s.level, s.longDistance, uncompressedSize);
  const int levelWindowLog =
      static_cast<int>(ZSTD_getCParams(s.level, uncompressedSize, 0).windowLog);
  const std::size_t results[] = {
      ZSTD_CCtx_reset(s.context.get(), ZSTD_reset_session_only),
      ZSTD_CCtx_setParameter(s.context.get(), ZSTD_c_enableLongDistanceMatching,
                             longDistance ? ZSTD_ps_enable : ZSTD_ps_disable),
      // 0: the level's own window.
      ZSTD_CCtx_setParameter(
          s.context.get(), ZSTD_c_windowLog,
          std::min(maxWindowLog,
                   longDistance ? std::max(longDistanceWindowLog, levelWindowLog) : levelWindowLog)),
      ZSTD_CCtx_setPledgedSrcSize(s.context.get(), uncompressedSize),
  };
  for (std::size_t result : results)
    if (ZSTD_isError(result))
      return makeStringError(std::string("cannot start compressing: ") + ZSTD_getErrorName(result));
  return Error::success();
}

void EnvelopeCompressor::write(std::string_view bytes) {
  State& s = *state_;
  if (s.failure || bytes.empty())
    return;
  s.consumed += bytes.size();
  XXH3_64bits_update(s.hash.get(), bytes.data(), bytes.size());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  s.run(in, ZSTD_e_continue);
}

void EnvelopeCompressor::writeFrom(const MemoryBuffer& source, std::string_view bytes) {
  State& s = *state_;
  if (bytes.size() < contentsReadSize || !RangeReader::readsFile(source, bytes))
    return write(bytes);
  // Read from the file, not the mapping: the mapping's pages would stay in this process's
  // memory, as large as the input.
  if (s.readBuffer.empty())
    s.readBuffer.resize(contentsReadSize);
  RangeReader reader(source, bytes, s.readBuffer);
  while (!s.failure) {
    Expected<std::string_view> piece = reader.next();
    if (!piece) {
      s.failure = std::move(piece.error());
      return;
    }
    if (piece->empty())
      return;
    write(*piece);
  }
}

Expected<std::string> EnvelopeCompressor::finish() {
  State& s = *state_;
  if (!s.failure && s.consumed != s.uncompressedSize)
    s.failure = makeStringError("compression was given " + std::to_string(s.consumed) +
                                " bytes instead of " + std::to_string(s.uncompressedSize));
  if (!s.failure) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    s.run(in, ZSTD_e_end);
  }
  if (s.failure) {
    // Leave the context ready for another envelope.
    ZSTD_CCtx_reset(s.context.get(), ZSTD_reset_session_only);
    return fail(std::move(s.failure));
  }
  EnvelopeHeader header;
  header.totalSize = envelopeHeaderSize + s.frameSize;
  header.uncompressedSize = s.uncompressedSize;
  header.contentHash = XXH3_64bits_digest(s.hash.get());
  return encodeEnvelopeHeader(header);
}

} // namespace support

namespace support {

struct FrameCompressor::State {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context{nullptr, ZSTD_freeCCtx};
  CompressionSettings settings;
};

FrameCompressor::FrameCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameCompressor::~FrameCompressor() = default;

Expected<std::unique_ptr<FrameCompressor>>
FrameCompressor::create(const CompressionSettings& settings) {
  if (Error error = loadZstd())
    return fail(std::move(error));
  auto state = std::unique_ptr<State>(new (std::nothrow) State);
  if (!state)
    return fail(outOfMemory());
  state->context.reset(ZSTD_createCCtx());
  if (!state->context)
    return fail(outOfMemory());
  state->settings = settings;
  auto compressor = std::unique_ptr<FrameCompressor>(new (std::nothrow) FrameCompressor(std::move(state)));
  if (!compressor)
    return fail(outOfMemory());
  return compressor;
}

Expected<std::string> FrameCompressor::compress(std::string_view contents,
                                                std::string_view prefix) {
  ZSTD_CCtx* context = state_->context.get();
  const int level = state_->settings.level;
  const std::uint64_t span = prefix.size() + contents.size();
  const int levelWindowLog =
      static_cast<int>(ZSTD_getCParams(level, contents.size(), prefix.size()).windowLog);
  const int spanWindowLog = std::max(10, static_cast<int>(std::bit_width(span - (span > 0))));
  const int maxWindowLog = std::bit_width(indexedWindowLimit) - 1;
  const bool longDistance = state_->settings.longDistance && spanWindowLog > levelWindowLog;
  const int windowLog = std::min(maxWindowLog, longDistance ? spanWindowLog : levelWindowLog);
  const std::size_t results[] = {
      ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters),
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level),
      ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0),
      ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1),
      ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching,
                             longDistance ? ZSTD_ps_enable : ZSTD_ps_disable),
      ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog),
      // Against a reference, long-distance matches from 24 bytes on: images built for two
      // processors share many short runs (names, strings, tables) between code that differs,
      // which matches of zstd's default 64 bytes miss. On bench/random_access.py's images a
      // frame against its partner is a sixth smaller, no slower.
      longDistance && !prefix.empty()
          ? ZSTD_CCtx_setParameter(context, ZSTD_c_ldmMinMatch, prefixMinMatch)
          : 0,
      prefix.empty() ? 0 : ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size()),
  };
  for (std::size_t result : results)
    if (ZSTD_isError(result))
      return fail(makeStringError(std::string("cannot start compressing: ") +
                                  ZSTD_getErrorName(result)));
  // Called on worker threads, where memory that runs out must come back as this part's
  // failure (an exception leaving a thread would end the process).
  try {
    // zstd writes every byte it returns: the buffer is not cleared first.
    std::string frame;
    std::size_t size = 0;
    frame.resize_and_overwrite(ZSTD_compressBound(contents.size()),
                               [&](char* data, std::size_t capacity) {
                                 size = ZSTD_compress2(context, data, capacity, contents.data(),
                                                       contents.size());
                                 return ZSTD_isError(size) ? 0 : size;
                               });
    if (ZSTD_isError(size) && ZSTD_getErrorCode(size) == ZSTD_error_memory_allocation)
      return fail(outOfMemory());
    if (ZSTD_isError(size))
      return fail(makeStringError(std::string("compression failed: ") + ZSTD_getErrorName(size)));
    // Frames wait in memory for their turn: one that takes far less than the bound gives the
    // rest back.
    if (frame.capacity() > 2 * frame.size())
      frame.shrink_to_fit();
    return frame;
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
}

} // namespace support

namespace support {

struct WholeFrameDecoder::State {
  using Context = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;
  // One decoder per thread, made as the first bundle needs them and kept for the next.
  std::vector<Context> contexts;
  unsigned threads = 1;
  // Where each frame of the bundle being decoded lies, and where its contents go.
  struct Part {
    std::string_view frame;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
  };
  std::vector<Part> parts;

  // The frames of `frame` laid out as parts, when they are sound to decode whole.
  bool layOut(const EnvelopeReader::FrameToRead& frame);
};

WholeFrameDecoder::WholeFrameDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
WholeFrameDecoder::~WholeFrameDecoder() = default;

Expected<std::unique_ptr<WholeFrameDecoder>> WholeFrameDecoder::create(unsigned threads) {
  if (Error error = loadZstd())
    return fail(std::move(error));
  auto state = std::make_unique<State>();
  state->threads = std::max(1u, threads);
  return std::unique_ptr<WholeFrameDecoder>(new WholeFrameDecoder(std::move(state)));
}

bool WholeFrameDecoder::State::layOut(const EnvelopeReader::FrameToRead& frame) {
  // The checks of EnvelopeReader's, for every frame: each records the size of its contents,
  // and together they fill the bytes and the contents exactly.
  parts.clear();
  std::uint64_t at = 0;
  for (std::string_view rest = frame.frame; !rest.empty();) {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, rest.data(), rest.size()) != 0 ||
        header.frameType != ZSTD_frame || header.windowSize > frame.windowLimit ||
        header.dictID != 0 || header.frameContentSize > frame.size - at)
      return false;
    const std::size_t length = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(length) || parts.size() == wholeFrameLimit)
      return false;
    parts.push_back({rest.substr(0, length), at, header.frameContentSize});
    at += header.frameContentSize;
    rest.remove_prefix(length);
  }
  return !parts.empty() && at == frame.size;
}

bool WholeFrameDecoder::decode(const EnvelopeReader::FrameToRead& frame, char* out) {
  State& s = *state_;
  if (!s.layOut(frame))
    return false;
  const std::size_t threads = std::min<std::size_t>(s.threads, s.parts.size());
  while (s.contexts.size() < threads) {
    s.contexts.emplace_back(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!s.contexts.back()) {
      s.contexts.pop_back();
      return false;
    }
  }
  // The reference as raw contents by pointer, made here and only read by the threads, which
  // so allocate nothing: a prefix given to each decoder would make each allocate its own.
  std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> reference(nullptr, ZSTD_freeDDict);
  if (!frame.prefix.empty()) {
    reference.reset(ZSTD_createDDict_advanced(frame.prefix.data(), frame.prefix.size(),
                                              ZSTD_dlm_byRef, ZSTD_dct_rawContent,
                                              ZSTD_defaultCMem));
    if (!reference)
      return false;
  }
  // Each thread takes the next frame and decodes it into its own place.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> sound{true};
  onThreads(threads, [&](std::size_t t) {
    ZSTD_DCtx* context = s.contexts[t].get();
    for (std::size_t k = next++; k < s.parts.size() && sound; k = next++) {
      const State::Part& part = s.parts[k];
      const std::size_t produced =
          reference
              ? ZSTD_decompress_usingDDict(context, out + part.at, part.size, part.frame.data(),
                                           part.frame.size(), reference.get())
              : ZSTD_decompressDCtx(context, out + part.at, part.size, part.frame.data(),
                                    part.frame.size());
      if (ZSTD_isError(produced) || produced != part.size)
        sound = false;
    }
  });
  return sound && XXH3_64bits(out, frame.size) == frame.hash;
}

} // namespace support
