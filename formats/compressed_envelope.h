// The compressed envelope: a whole bundle (a binary bundle file, or one device section of a
// bundled object) stored as one zstd frame behind a small fixed header.
//
// This is the envelope's first version, which releases wrote before the indexed envelope
// (formats/indexed_envelope.h) and which is read in every mode forever. Its streaming
// decompressor and compressor also serve the indexed envelope's frames (openFrame,
// beginFrame); its own writer (begin, finish) makes first-version envelopes for the tests.
//
// A GPU library carries the same program once per processor, so its bundles compress very
// well. The envelope says everything a reader needs before it decompresses anything: its own
// total length and the length of the contents, both 64-bit, so that bundles over 4 GiB need no
// second format revision, and so that no reader ever has to find the end of compressed bytes
// by searching for a magic (compressed bytes may hold any bytes at all). An XXH3 hash of the
// contents lets the reader prove that what it produced is what was stored.
//
// Layout (docs/formats.md has a worked example); integers little-endian:
//
//   offset  length  field
//        0       8  envelopeMagic "\x89BRAMOZ\n"
//        8       4  format version (1)
//       12       4  compression method (1: zstd)
//       16       8  total size: the whole envelope, header included
//       24       8  uncompressed size: the length of the contents
//       32       8  XXH3-64 (seed 0) of the contents
//       40          one zstd frame holding the contents, up to the envelope's end
//
// Writing is one pass: the compressor is an output stream that the bundle writer writes the
// contents into; it reserves the header's place, streams the frame behind it, and hands back
// the finished header for the writer to put in that place. Compression uses zstd's worker
// threads in every case (even with a single worker): zstd's multithreaded output depends on
// the level and the input alone, not on the number of workers, while its single-threaded
// mode would give other bytes, so the same inputs always give the same envelope.
//
// Reading is one pass too: the decompressor streams the contents to an output stream in
// chunks of bounded size and checks every size and the hash. Damage is found only as it is
// met, so bytes may already have reached the output when it reports a failure: the caller's
// outputs must not be trusted until it returns success.
#pragma once

#include "platform/error.h"
#include "platform/output_stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace support {

inline constexpr std::string_view envelopeMagic{"\x89"
                                                "BRAMOZ\n",
                                                8};
inline constexpr std::uint64_t envelopeHeaderSize = 40;
inline constexpr std::uint32_t envelopeVersion = 1;

// The largest zstd window a reader of the first envelope version allocates for a frame: 128
// MiB, what zstd's levels 21 and 22 choose for large contents (so what releases wrote at
// those levels). A frame that asks for more is refused before anything is decompressed.
inline constexpr std::uint64_t envelopeV1MaxWindow = std::uint64_t(128) << 20;

// How much of the contents of a first-version envelope around a binary bundle file a reader
// decompresses to find the end of the bundle file's header: 4 MiB (tens of thousands of
// entries), or 64 times the envelope's size for larger envelopes, as no header of real IDs
// compresses better than that. A header that goes on past it is refused: it could otherwise
// make a few KiB of compressed zeros take gigabytes of memory.
std::uint64_t envelopeV1HeaderLimit(std::uint64_t envelopeSize);

// The largest window of a bare frame (the frames of the indexed envelope,
// formats/indexed_envelope.h); a frame that asks for more is refused.
inline constexpr std::uint64_t indexedWindowLimit = std::uint64_t(64) << 20;

// The processors this process may run on: the default number of compression workers.
unsigned availableProcessors();

enum class CompressionMethod : std::uint32_t {
  Zstd = 1,
};

struct EnvelopeHeader {
  std::uint32_t version = envelopeVersion;
  CompressionMethod method = CompressionMethod::Zstd;
  std::uint64_t totalSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t contentHash = 0;
};

// The 40 bytes of `header`, in the layout above.
std::string encodeEnvelopeHeader(const EnvelopeHeader& header);

// Whether `bytes` begin like an envelope. What follows the magic is checked by
// readEnvelopeHeader and decompressEnvelope; an input that has the magic and fails those checks
// is a damaged envelope, not some other kind of file.
inline bool hasEnvelopeMagic(std::string_view bytes) { return bytes.starts_with(envelopeMagic); }

// The header of the envelope `envelope` (all its bytes), checked: complete, a known version and
// method, and a total size equal to the length of `envelope`. Messages name the file `where`
// and, for an envelope inside a bundled object, the section's `bundleID`.
Expected<EnvelopeHeader> readEnvelopeHeader(std::string_view envelope, std::string_view where,
                                            std::string_view bundleID = {});

// The total size that the header of an envelope at the start of `bytes` gives, when `bytes`
// (which may go on past the envelope: a bundle embedded among others) hold that field;
// nothing otherwise. The rest of the header is checked by readEnvelopeHeader on that many
// bytes.
std::optional<std::uint64_t> envelopeTotalSize(std::string_view bytes);

// The contents of one envelope, produced a chunk at a time: the bundle readers take what they
// need as it comes, and never hold more than a chunk (and zstd's window) in memory.
class EnvelopeReader {
public:
  // Checks the header and the frame's own header. Fails, as readEnvelopeHeader, when either
  // is damaged or they disagree about the contents' size. `envelope` must outlive the reader.
  // When `source` (the input buffer that holds `envelope`) follows its file, the compressed
  // bytes are read from that file piece by piece instead of from the mapping.
  static Expected<std::unique_ptr<EnvelopeReader>> open(std::string_view envelope,
                                                        std::string_view where,
                                                        std::string_view bundleID = {},
                                                        const MemoryBuffer* source = nullptr);
  // The bare frames of one bundle of an indexed envelope: `frame.frame` holds one or more
  // zstd frames back to back, each recording the size of its contents, which are the
  // bundle's contents in order (`frame.size` bytes hashing to `frame.hash`). Each frame is
  // decompressed against `frame.prefix` when that is not empty. Checked like an envelope's
  // frame; header() gives version 0 and the bundle's size and hash.
  struct FrameToRead {
    std::string_view frame;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::string_view prefix;
    // The largest window a frame may ask for: a power of two.
    std::uint64_t windowLimit = 0;
  };
  static Expected<std::unique_ptr<EnvelopeReader>> openFrame(const FrameToRead& frame,
                                                             std::string_view where,
                                                             std::string_view bundleID = {},
                                                             const MemoryBuffer* source = nullptr);
  EnvelopeReader(const EnvelopeReader&) = delete;
  EnvelopeReader& operator=(const EnvelopeReader&) = delete;
  ~EnvelopeReader();

  const EnvelopeHeader& header() const;
  // How many bytes of the contents the chunks handed out so far held.
  std::uint64_t position() const;
  // The next chunk of the contents (at most decompressChunkSize bytes, valid until the next
  // call), or an empty view when there is no more. The last chunk is handed out only after
  // the whole envelope has been checked: frame complete and alone, contents as long as the
  // header says, hash equal. Fails, naming the file, when the frame is invalid, cut off or
  // followed by other bytes, or the contents differ in length or hash.
  Expected<std::string_view> next();
  // Starts again from the first byte of the contents.
  Error rewind();
  // Every chunk still to come into `sink`; on failure `sink` never gets the last one.
  Error copyRest(OutputStream& sink);

private:
  struct State;
  explicit EnvelopeReader(std::unique_ptr<State> state);
  static Expected<std::unique_ptr<EnvelopeReader>> start(std::unique_ptr<State> state,
                                                         std::string_view where,
                                                         std::string_view bundleID,
                                                         const MemoryBuffer* source,
                                                         std::uint64_t windowLimit);
  std::unique_ptr<State> state_;
};

// Streams the whole contents of `envelope` into `sink` (through an EnvelopeReader). On failure
// `sink` may have received some bytes, but never the last chunk.
Error decompressEnvelope(std::string_view envelope, std::string_view where, OutputStream& sink,
                         std::string_view bundleID = {}, const MemoryBuffer* source = nullptr);

inline constexpr std::size_t decompressChunkSize = 256 * 1024;

struct CompressionSettings {
  // zstd's level: its default (3) unless the command line says otherwise.
  int level = 3;
  // Long-distance matching with a 64 MiB window finds the copies of one program that the
  // bundles for several processors hold, far beyond the level's own window (2 MiB at the
  // default level): 12% smaller bundles on bench/compression.py's payload, at the same speed.
  // It is used where it can pay: for contents larger than the level's own window.
  bool longDistance = true;
  // Worker threads; 0 means one per processor that this process may run on. The envelope's
  // bytes do not depend on it.
  unsigned workers = 0;
};

// Whether an envelope of `uncompressedSize` bytes at `level` uses long-distance matching,
// when `allowed` (CompressionSettings::longDistance) lets it.
bool usesLongDistance(int level, bool allowed, std::uint64_t uncompressedSize);

// The levels zstd accepts, for checking a requested level.
int minCompressionLevel();
int maxCompressionLevel();

// Compresses a sequence of envelopes with one set of settings: begin, write the contents
// (exactly as many bytes as announced), finish. Keeping one compressor for several
// envelopes keeps its worker threads.
class EnvelopeCompressor final : public OutputStream {
public:
  static Expected<std::unique_ptr<EnvelopeCompressor>> create(const CompressionSettings& settings);
  EnvelopeCompressor(const EnvelopeCompressor&) = delete;
  EnvelopeCompressor& operator=(const EnvelopeCompressor&) = delete;
  ~EnvelopeCompressor() override;

  // Starts an envelope for `uncompressedSize` bytes of contents, writing into `sink`: first
  // envelopeHeaderSize zero bytes that hold the header's place, then the frame as it grows.
  Error begin(OutputStream& sink, std::uint64_t uncompressedSize);
  // Contents; a failure is kept and reported by finish.
  void write(std::string_view bytes) override;
  // Contents that lie in `source`: a large range of an input that follows its file is read
  // from the file, so that the mapping's pages never join this process's memory.
  void writeFrom(const MemoryBuffer& source, std::string_view bytes) override;
  // Ends the frame and returns the envelope's header, which belongs in the header's place
  // at the start of the envelope. Fails when compressing failed or the contents were not as
  // long as announced.
  Expected<std::string> finish();

  // The same for a bare frame of an indexed envelope, with no header's place before it and
  // a window of at most indexedWindowLimit.
  struct Frame {
    std::uint64_t size = 0;
    std::uint64_t contentHash = 0;
  };
  Error beginFrame(OutputStream& sink, std::uint64_t uncompressedSize);
  Expected<Frame> finishFrame();

private:
  struct State;
  explicit EnvelopeCompressor(std::unique_ptr<State> state);
  Error start(OutputStream& sink, std::uint64_t uncompressedSize, int maxWindowLog);
  std::unique_ptr<State> state_;
};

// Decodes the bare frames of a bundle (FrameToRead) whole into memory that holds all of its
// contents: no window of its own, no copy through chunks. Each frame's header says how much
// of the contents it holds, so that the frames of one bundle are decoded side by side, by up
// to `threads` threads, each into its own place. Only sound frames are decoded so: zstd
// frames exactly filling the bytes, at most wholeFrameLimit of them, with headers that
// EnvelopeReader::openFrame accepts,
// contents of the recorded sizes that hash to the recorded hash. For anything else decode
// says no, and openFrame's reader, which names what is wrong, is the way.
// The most frames of one bundle decoded whole. The writer makes a few per bundle (at most
// eight); the frames of a bundle that has more, which only a crafted file does, are streamed
// one after the other, so that laying out its frames never costs memory in proportion to
// their count.
inline constexpr std::size_t wholeFrameLimit = 64;
class WholeFrameDecoder {
public:
  static Expected<std::unique_ptr<WholeFrameDecoder>> create(unsigned threads = 1);
  WholeFrameDecoder(const WholeFrameDecoder&) = delete;
  WholeFrameDecoder& operator=(const WholeFrameDecoder&) = delete;
  ~WholeFrameDecoder();
  // Whether `frame` was decoded into `out` (room for frame.size bytes) and checked.
  bool decode(const EnvelopeReader::FrameToRead& frame, char* out);

private:
  struct State;
  explicit WholeFrameDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Compresses whole contents held in memory into one single-threaded frame, against `prefix`
// (contents the reader will have beside it) when that is not empty: the frames of the parts
// of an indexed envelope's bundles of at most referenceLimit bytes, compressed side by side,
// one per thread. The window reaches over the prefix and the contents (up to
// indexedWindowLimit); long-distance matching finds what they share beyond the level's own
// window. zstd's single-threaded output depends on its input, level and parameters alone, so
// these bytes are the same on every machine.
class FrameCompressor {
public:
  static Expected<std::unique_ptr<FrameCompressor>> create(const CompressionSettings& settings);
  FrameCompressor(const FrameCompressor&) = delete;
  FrameCompressor& operator=(const FrameCompressor&) = delete;
  ~FrameCompressor();
  Expected<std::string> compress(std::string_view contents, std::string_view prefix);

private:
  struct State;
  explicit FrameCompressor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace support
