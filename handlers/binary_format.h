// The layout of the binary bundle file, shared by its reader and its writer.
//
// Every integer is unsigned 64-bit little-endian, unaligned:
//   0   magic "__BRAMO_OFFLOAD_BUNDLE__" (24 bytes)
//   24  n, the number of entries
//   32  n entries: offset, size, ID length L, then the L bytes of the ID
//   ... the bundles, each at its entry's offset
// The tables below hold that layout, field by field (formats/record_layout.h).
// Bit-coded IR, precompiled headers, AST files and object inputs that are not object files
// travel in this form. A writer lays the bundles out in target order at offsets aligned to
// -bundle-align, gaps filled with zeros; a reader accepts entries in any order, even
// overlapping, as long as each describes bytes inside the file.
#pragma once

#include "formats/record_layout.h"
#include "platform/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The 24 bytes that open a binary bundle file, begin every bundle section name of an
// object file and form the core of the text markers.
inline constexpr std::string_view offloadBundleMagic = "__BRAMO_OFFLOAD_BUNDLE__";

namespace binary_format {

using support::Field;

// The file's first record: the magic and the number of entries; the entries follow it.
struct FileHeaderLayout {
  std::uint64_t recordSize;
  Field magic, count;
};
inline constexpr FileHeaderLayout fileHeader{.recordSize = 32, .magic = {0, 24}, .count = {24, 8}};

// The fixed part of an entry; the ID's bytes follow it.
struct EntryLayout {
  std::uint64_t recordSize;
  Field offset, size, idLength;
};
inline constexpr EntryLayout entry{
    .recordSize = 24, .offset = {0, 8}, .size = {8, 8}, .idLength = {16, 8}};

static_assert(fileHeader.magic.width == offloadBundleMagic.size());
static_assert(support::fieldsTile({fileHeader.magic, fileHeader.count}, fileHeader.recordSize));
static_assert(support::fieldsTile({entry.offset, entry.size, entry.idLength}, entry.recordSize));

struct Entry {
  // A view into the file that was read.
  std::string_view id;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The entries of `file` in header order, up to the first that is cut short, has offset 0 or
// describes bytes outside the file. A file without the magic has none. Never fails: a header
// that breaks off halfway still yields the bundles it described intact.
std::vector<Entry> readEntries(std::string_view file);
// The same for a file of `fileSize` bytes of which only the first `known.size()` are at hand
// (the start of a compressed bundle): `needMore` is set when the header goes on past them, and
// the entries are then those read so far.
std::vector<Entry> readEntries(std::string_view known, std::uint64_t fileSize, bool& needMore);

// A header exactly as written, for checking it: every entry that could be read whole, even
// those that readEntries drops, and where the header stops.
struct HeaderLayout {
  bool hasMagic = false;
  // The number of entries the header announces; `entries` is shorter when it breaks off.
  std::uint64_t count = 0;
  std::vector<Entry> entries;
  // Where each of `entries` starts in the file.
  std::vector<std::uint64_t> entryPositions;
  // The first byte after the magic, the count and every entry read whole.
  std::uint64_t end = 0;
};

HeaderLayout readHeaderLayout(std::string_view file);

// A header at the start of `bytes` that other bytes may follow (a bundle file embedded among
// others in a section of a linked program), checked strictly entry by entry, none kept: the
// magic, at least one entry, every entry whole, and every bundle after the header and inside
// `bytes`. What the writer produces always passes.
struct StrictCheck {
  enum class Outcome {
    Sound,
    NoMagic,
    // The count is 0 (a bundle file without bundles is no embedded bundle), or cut off.
    NoEntries,
    // More entries than `bytes` could hold, even with empty IDs.
    CountTooLarge,
    // `entryIndex` runs past the end of `bytes`.
    EntryCutOff,
    // `entry` (at `entryIndex`) places its bundle inside the header or at offset 0.
    InsideHeader,
    // `entry` reaches beyond the end of `bytes`.
    Beyond,
    // Only from the check of known bytes: they end before what decides the header, which
    // the first `needed` bytes of the file would hold more of.
    NeedMore,
  };
  Outcome outcome = Outcome::NoMagic;
  std::uint64_t count = 0;
  // Sound: the first byte after the header, and the bundle file's length (the header and the
  // end of the bundle that reaches furthest).
  std::uint64_t headerEnd = 0;
  std::uint64_t length = 0;
  std::uint64_t entryIndex = 0;
  Entry entry;
  std::uint64_t needed = 0;
};

StrictCheck checkStrictly(std::string_view bytes);
// The same for `size` bytes of which only the first `known.size()` are at hand (a piece read
// from a file): the outcome is the one all of them give, or NeedMore when it depends on bytes
// past the known ones.
StrictCheck checkStrictly(std::string_view known, std::uint64_t size);

// The header of a new bundle file holding bundles of `sizes` bytes under `ids` (in that
// order), each at the first offset after the previous one that is a multiple of
// `alignment`; the offsets go to `offsets`. Fails only when the offsets leave 64 bits.
support::Expected<std::string> layOut(std::span<const std::string> ids,
                                      std::span<const std::uint64_t> sizes, std::uint32_t alignment,
                                      std::vector<std::uint64_t>& offsets);

} // namespace binary_format
