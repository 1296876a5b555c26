// Reading and writing the binary bundle header.
#include "handlers/binary_format.h"

#include "formats/byte_io.h"

namespace binary_format {
namespace {

support::Error offsetOverflow() {
  return support::makeStringError("bundle offsets exceed the 64-bit range");
}

// One header entry at `pos`, as written: its ID, offset and size, and the position after
// it. When the bytes end inside the entry, `present` is false and `missingAt`/`missingSize`
// name the first field (the fixed part, or the ID) they cannot hold.
struct EntryAt {
  bool present = false;
  Entry entry;
  std::uint64_t next = 0;
  std::uint64_t missingAt = 0;
  std::uint64_t missingSize = 0;
};

EntryAt readEntryAt(const support::ByteReader& reader, std::uint64_t pos) {
  EntryAt result;
  support::Expected<std::uint64_t> offset = reader.u64(pos);
  support::Expected<std::uint64_t> size = reader.u64(pos + 8);
  support::Expected<std::uint64_t> idLength = reader.u64(pos + 16);
  if (!offset || !size || !idLength) {
    result.missingAt = pos;
    result.missingSize = entryFixedSize;
    return result;
  }
  support::Expected<std::string_view> id = reader.slice(pos + entryFixedSize, *idLength);
  if (!id) {
    result.missingAt = pos + entryFixedSize;
    result.missingSize = *idLength;
    return result;
  }
  result.present = true;
  result.entry = {*id, *offset, *size};
  result.next = pos + entryFixedSize + *idLength;
  return result;
}

} // namespace

std::vector<Entry> readEntries(std::string_view file) {
  bool truncated = false;
  return readEntries(file, file.size(), truncated);
}

std::vector<Entry> readEntries(std::string_view known, std::uint64_t fileSize, bool& needMore) {
  needMore = false;
  std::vector<Entry> entries;
  const support::ByteReader reader(known, std::endian::little);
  // A field that the known bytes lack but the file holds needs more bytes; one the file
  // lacks too ends the header.
  const auto missing = [&](std::uint64_t offset, std::uint64_t size) {
    needMore = known.size() < fileSize && support::rangeFits(offset, size, fileSize);
    return entries;
  };
  support::Expected<std::string_view> magic = reader.slice(magicOffset, offloadBundleMagic.size());
  if (!magic)
    return missing(magicOffset, offloadBundleMagic.size());
  if (*magic != offloadBundleMagic)
    return entries;
  support::Expected<std::uint64_t> count = reader.u64(countOffset);
  if (!count)
    return missing(countOffset, 8);

  std::uint64_t pos = firstEntryOffset;
  // Every entry takes at least 24 bytes, so even a count of 2^64-1 ends at the file's end.
  for (std::uint64_t i = 0; i < *count; ++i) {
    const EntryAt read = readEntryAt(reader, pos);
    if (!read.present)
      return missing(read.missingAt, read.missingSize);
    pos = read.next;
    if (read.entry.offset == 0 || !support::rangeFits(read.entry.offset, read.entry.size, fileSize))
      return entries;
    entries.push_back(read.entry);
  }
  return entries;
}

HeaderLayout readHeaderLayout(std::string_view file) {
  HeaderLayout layout;
  const support::ByteReader reader(file, std::endian::little);
  support::Expected<std::string_view> magic = reader.slice(magicOffset, offloadBundleMagic.size());
  if (!magic || *magic != offloadBundleMagic)
    return layout;
  layout.hasMagic = true;
  layout.end = countOffset;
  support::Expected<std::uint64_t> count = reader.u64(countOffset);
  if (!count)
    return layout;
  layout.count = *count;
  layout.end = firstEntryOffset;
  std::uint64_t pos = firstEntryOffset;
  // Every entry takes at least 24 bytes, so even a count of 2^64-1 ends at the file's end.
  for (std::uint64_t i = 0; i < *count; ++i) {
    const EntryAt read = readEntryAt(reader, pos);
    if (!read.present)
      break;
    layout.entries.push_back(read.entry);
    layout.entryPositions.push_back(pos);
    pos = read.next;
    layout.end = pos;
  }
  return layout;
}

support::Expected<std::string> layOut(std::span<const std::string> ids,
                                      std::span<const std::uint64_t> sizes, std::uint32_t alignment,
                                      std::vector<std::uint64_t>& offsets) {
  std::uint64_t headerSize = firstEntryOffset;
  for (const std::string& id : ids) {
    if (__builtin_add_overflow(headerSize, entryFixedSize, &headerSize) ||
        __builtin_add_overflow(headerSize, id.size(), &headerSize))
      return support::fail(offsetOverflow());
  }

  std::string header;
  header.reserve(headerSize);
  header.append(offloadBundleMagic);
  support::ByteWriter::u64(header, ids.size(), std::endian::little);
  offsets.clear();
  offsets.reserve(ids.size());
  std::uint64_t pos = headerSize;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::uint64_t> offset = support::alignUp(pos, alignment);
    if (!offset || __builtin_add_overflow(*offset, sizes[i], &pos))
      return support::fail(offsetOverflow());
    support::ByteWriter::u64(header, *offset, std::endian::little);
    support::ByteWriter::u64(header, sizes[i], std::endian::little);
    support::ByteWriter::u64(header, ids[i].size(), std::endian::little);
    header.append(ids[i]);
    offsets.push_back(*offset);
  }
  return header;
}

} // namespace binary_format
