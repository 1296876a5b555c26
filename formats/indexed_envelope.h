// The indexed envelope (version 2 of the compressed envelope): bundles compressed each into
// frames of their own, behind an index that says what each holds, so that one bundle costs
// its own frames.
//
// A library built for several processors holds one program several times over: compressing
// each bundle alone loses what they share, compressing them as one frame loses the bundles
// (one target costs all of them, a listing costs all of them). Here each bundle's contents
// are zstd frames of their own, compressed against the contents of one other bundle of the
// same file that holds most of it, its *reference* (stored alone, of at most referenceLimit
// bytes; a file may have several): what the images share is stored once, in the reference,
// and reading one bundle decompresses at most its frames and the reference's. A bundle of
// some MiB is cut into parts, one frame each (each against the whole reference, or alone),
// so that its parts are compressed and decompressed side by side; the frames of a bundle lie
// back to back, and each records the size of its part, which says where its bytes go. A
// bundle whose contents equal an earlier one's is stored once: its entry names the earlier
// bundle and has no frame.
//
// Layout (docs/formats.md has a worked example); integers little-endian, unaligned:
//
//   offset  length  field
//        0       8  envelopeMagic "\x89BRAMOZ\n"
//        8       4  format version (2)
//       12       4  compression method (1: zstd)
//       16          the bundles' frames, back to back, each bundle's one or more together
//       I       X   the index: the entry count n, then n entries (indexEntryFixedSize bytes
//                   each, then the ID, the reference's ID and the probe)
//   total-32    32  the trailer: total size, index size X, XXH3-64 of the index, the bytes
//                   indexTrailerMagic
//
// An entry: uncompressed size, XXH3-64 of the contents, the offset of its frames (from the
// start of the envelope) and their size together, how the contents are stored (a
// StorageKind), the probe's length, the ID's length, the reference's ID length; then the ID,
// the reference's ID, and the probe: the first min(size, probeLimit) bytes of the contents,
// so that a listing can say what each bundle holds from the index alone.
//
// The index lies at the end so that a writer writes front to back, never seeking: only the
// index (some bytes per bundle) is kept in memory until the last frame is written. A reader
// finds it from the trailer, checks its hash, and then knows every bundle without
// decompressing anything.
#pragma once

#include "formats/compressed_envelope.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::uint32_t indexedEnvelopeVersion = 2;
inline constexpr std::uint64_t indexedHeaderSize = 16;
inline constexpr std::uint64_t indexTrailerSize = 32;
inline constexpr std::string_view indexTrailerMagic{"BRAMOIX\n", 8};
// Uncompressed size, hash, frames' offset, frames' size (8 bytes each); storage kind, probe
// length (4 each); ID length, reference ID length (8 each).
inline constexpr std::uint64_t indexEntryFixedSize = 56;

// The largest reference: a frame is decoded with its reference in memory beside it, and the
// reference's bytes are reachable only within the frame's window (windowLimit) anyway.
inline constexpr std::uint64_t referenceLimit = std::uint64_t(32) << 20;
inline constexpr std::uint64_t probeLimit = 512;

enum class StorageKind : std::uint32_t {
  // Frames of the contents alone.
  Alone = 0,
  // Frames each compressed against the contents of the reference, which is stored Alone.
  AgainstReference = 1,
  // No frame: the contents are those of the reference, which has a frame.
  SameAs = 2,
};

struct IndexEntry {
  std::string_view id;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  // Where the bundle's frames lie, and their size together.
  std::uint64_t frameOffset = 0;
  std::uint64_t frameSize = 0;
  StorageKind kind = StorageKind::Alone;
  // The bundle whose contents serve as reference (AgainstReference) or are these (SameAs).
  std::string_view reference;
  std::string_view probe;
};

// The 16 bytes that open an indexed envelope.
std::string encodeIndexedHeader();
// The index and the trailer of an envelope whose frames end at `framesEnd` (so the index
// starts there).
std::string encodeIndex(const std::vector<IndexEntry>& entries, std::uint64_t framesEnd);

// The version field of an envelope (anything that has envelopeMagic), or nothing when it is
// cut off before it.
std::optional<std::uint32_t> envelopeVersionOf(std::string_view envelope);

// The length of the indexed envelope that begins `bytes`, which may go on past it (an
// envelope embedded among other data of a section): the first trailer after the header whose
// total size leads back to the first byte ends it. Nothing when no trailer does. Only
// trailers are read; readIndexedEnvelope checks the index on that many bytes.
std::optional<std::uint64_t> indexedEnvelopeLength(std::string_view bytes);
// Where the envelope ends whose trailer's magic (indexTrailerMagic) lies at `magicAt` in
// `bytes`, and where it begins, going back the trailer's total size from its end: nothing
// when that leaves `bytes` or is too short for a header and a trailer. A caller that searches
// long data once for trailers learns from each the envelope it closes.
struct EnvelopeSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
std::optional<EnvelopeSpan> envelopeClosedAt(std::string_view bytes, std::uint64_t magicAt);

// The entries of the indexed envelope `envelope` (all its bytes), in index order, checked:
// header, trailer and total size, the index's hash, every entry's fields against the file and
// each other (frames inside the frame area, probes of the right length, references naming an
// entry of the right kind; an ID that appears twice is allowed, as in the plain form).
// Messages name the file `where` (and `bundleID`, for an envelope inside a bundled object,
// whose references name other sections and are not checked here).
struct IndexedEnvelope {
  std::vector<IndexEntry> entries;
  // Index of the entry that `entries[i].reference` names, or entries.size() when there is
  // none (Alone, or an envelope of one section).
  std::vector<std::size_t> references;
};
Expected<IndexedEnvelope> readIndexedEnvelope(std::string_view envelope, std::string_view where,
                                              std::string_view bundleID = {});

// Writes an indexed envelope front to back, never seeking: writeHeader, then writeEntry once
// per bundle in order, then writeIndex. Made with every bundle's ID and input, it decides at
// once how each is stored: a bundle equal to an earlier one is SameAs that one; of the others
// up to referenceLimit bytes, the references (stored Alone) are chosen by how much of each
// bundle each other holds, as content sketches estimate it (formats/content_sketch.h), and
// every other bundle is compressed against the reference that holds most of it, or Alone
// when none holds enough (docs/formats.md has the rules). Bundles of at most referenceLimit
// bytes are cut into parts, each compressed by a worker thread as a single-threaded zstd
// frame, side by side; a part goes out as soon as it and those before it are compressed, and
// at most twice as many parts as there are workers, and 256 MiB of their contents, wait
// compressed in memory for their turn. Larger bundles alone are compressed by zstd's own
// workers as their turn comes, streaming from their input (read from its file) into the
// output.
class IndexedEnvelopeWriter {
public:
  // `inputs` must outlive the writer; ids[i] names inputs[i].
  static Expected<std::unique_ptr<IndexedEnvelopeWriter>>
  create(const CompressionSettings& settings, std::span<const std::string> ids,
         std::span<const MemoryBuffer* const> inputs);
  IndexedEnvelopeWriter(const IndexedEnvelopeWriter&) = delete;
  IndexedEnvelopeWriter& operator=(const IndexedEnvelopeWriter&) = delete;
  ~IndexedEnvelopeWriter();

  void writeHeader(OutputStream& out);
  // The next bundle's frames (nothing for one stored SameAs).
  Error writeEntry(OutputStream& out);
  Error writeIndex(OutputStream& out);
  // How each bundle is stored, for tests and -v.
  const std::vector<IndexEntry>& entries() const;

private:
  struct State;
  explicit IndexedEnvelopeWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads the bundles of one indexed envelope, each on its own: extract decompresses the
// bundle's frames and, when they were compressed against a reference, the reference's
// frames first, which it keeps for the next bundle that needs it. Sound frames of a bundle of
// at most referenceLimit bytes are decoded whole into memory (platform/page_buffer.h), side
// by side on one thread per processor, and checked before their first byte reaches `out`;
// any others are streamed, one frame after the other, and the contents are checked against
// their size, hash and probe before the last chunk reaches `out`, which also names the damage
// of frames that cannot be decoded whole. So memory holds at most one reference and one
// bundle's contents (each at most referenceLimit) and a decoder per thread, or for a larger
// bundle one frame's window and a chunk.
class IndexedEnvelopeReader {
public:
  // `envelope` (all its bytes, inside `source` when that is given) must outlive the reader.
  // For the envelope of one section of a bundled object, `bundleID` is the section's; its
  // entries must then be stored alone.
  static Expected<std::unique_ptr<IndexedEnvelopeReader>>
  open(std::string_view envelope, std::string_view where, const MemoryBuffer* source = nullptr,
       std::string_view bundleID = {});
  IndexedEnvelopeReader(const IndexedEnvelopeReader&) = delete;
  IndexedEnvelopeReader& operator=(const IndexedEnvelopeReader&) = delete;
  ~IndexedEnvelopeReader();

  const IndexedEnvelope& index() const;
  // The contents of entry `entry` into `out`; on failure `out` may have received some bytes,
  // never the last ones. Messages name the file and the damaged bundle's ID.
  Error extract(std::size_t entry, OutputStream& out);

private:
  struct State;
  explicit IndexedEnvelopeReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The compressed section of a bundled object: an envelope of either version holding the
// section's one bundle. `where` and `bundleID` name the file and the section in messages.
struct SectionEnvelope {
  std::uint64_t size = 0;
  // Known without decompressing only for version 2 (its index); 0 and empty otherwise.
  std::uint64_t hash = 0;
  std::string_view probe;
  bool indexed = false;
};
// What the section's envelope says of its contents, from its header or index alone.
Expected<SectionEnvelope> readSectionEnvelope(std::string_view envelope, std::string_view where,
                                              std::string_view bundleID);
// The section's contents into `out`, checked (`source`, when given, holds `envelope`).
Error decompressSection(std::string_view envelope, std::string_view where,
                        std::string_view bundleID, OutputStream& out,
                        const MemoryBuffer* source = nullptr);
// Writes the section envelope of `input` (version 2, one entry) into `out`, front to back.
Error compressSection(const CompressionSettings& settings, std::string_view bundleID,
                      const MemoryBuffer& input, OutputStream& out);

} // namespace support
