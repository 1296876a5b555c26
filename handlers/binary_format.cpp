// Reading and writing the binary bundle header.
#include "handlers/binary_format.h"

#include "formats/byte_io.h"

#include <algorithm>

namespace binary_format {
namespace {

support::Error offsetOverflow() {
  return support::makeStringError("bundle offsets exceed the 64-bit range");
}

// Writes a 64-bit field of the record at `recordOffset`; every value fits one.
void place(std::string& header, std::uint64_t recordOffset, Field field, std::uint64_t value) {
  (void)support::placeField(header, recordOffset, field, value, std::endian::little);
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
  support::FieldCursor field(reader, pos, entry.recordSize);
  const std::uint64_t offset = field(entry.offset);
  const std::uint64_t size = field(entry.size);
  const std::uint64_t idLength = field(entry.idLength);
  if (!field.complete()) {
    result.missingAt = pos;
    result.missingSize = entry.recordSize;
    return result;
  }
  support::Expected<std::string_view> id = reader.slice(pos + entry.recordSize, idLength);
  if (!id) {
    result.missingAt = pos + entry.recordSize;
    result.missingSize = idLength;
    return result;
  }
  result.present = true;
  result.entry = {*id, offset, size};
  result.next = pos + entry.recordSize + idLength;
  return result;
}

// The magic and the entry count, each read on its own: a header cut short inside the count
// still shows whether it is a bundle header at all.
support::Expected<std::string_view> readMagic(const support::ByteReader& reader) {
  return reader.slice(fileHeader.magic.offset, fileHeader.magic.width);
}
support::Expected<std::uint64_t> readCount(const support::ByteReader& reader) {
  return support::readField(reader, 0, fileHeader.count);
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
  support::Expected<std::string_view> magic = readMagic(reader);
  if (!magic)
    return missing(fileHeader.magic.offset, fileHeader.magic.width);
  if (*magic != offloadBundleMagic)
    return entries;
  support::Expected<std::uint64_t> count = readCount(reader);
  if (!count)
    return missing(fileHeader.count.offset, fileHeader.count.width);

  std::uint64_t pos = fileHeader.recordSize;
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
  support::Expected<std::string_view> magic = readMagic(reader);
  if (!magic || *magic != offloadBundleMagic)
    return layout;
  layout.hasMagic = true;
  layout.end = fileHeader.count.offset;
  support::Expected<std::uint64_t> count = readCount(reader);
  if (!count)
    return layout;
  layout.count = *count;
  layout.end = fileHeader.recordSize;
  std::uint64_t pos = fileHeader.recordSize;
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

StrictCheck checkStrictly(std::string_view bytes) {
  return checkStrictly(bytes, bytes.size());
}

StrictCheck checkStrictly(std::string_view known, std::uint64_t size) {
  StrictCheck check;
  const support::ByteReader reader(known, std::endian::little);
  // A field the known bytes lack: the header is cut off there when the file lacks it too.
  const auto missing = [&](std::uint64_t offset, std::uint64_t width) {
    if (support::rangeFits(offset, width, size)) {
      check.outcome = StrictCheck::Outcome::NeedMore;
      check.needed = offset + width;
    }
  };
  support::Expected<std::string_view> magic = readMagic(reader);
  if (!magic) {
    missing(fileHeader.magic.offset, fileHeader.magic.width);
    return check;
  }
  if (*magic != offloadBundleMagic)
    return check;
  check.outcome = StrictCheck::Outcome::NoEntries;
  support::Expected<std::uint64_t> count = readCount(reader);
  if (!count) {
    missing(fileHeader.count.offset, fileHeader.count.width);
    return check;
  }
  if (*count == 0)
    return check;
  check.count = *count;
  if (*count > (size - fileHeader.recordSize) / entry.recordSize) {
    check.outcome = StrictCheck::Outcome::CountTooLarge;
    return check;
  }
  // The header's end is known only after its last entry, so the entry that begins lowest is
  // kept to be judged against it.
  std::uint64_t pos = fileHeader.recordSize;
  std::uint64_t furthest = 0;
  std::uint64_t lowestIndex = 0;
  Entry lowest;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const EntryAt read = readEntryAt(reader, pos);
    if (!read.present) {
      check.outcome = StrictCheck::Outcome::EntryCutOff;
      check.entryIndex = i;
      missing(read.missingAt, read.missingSize);
      return check;
    }
    pos = read.next;
    if (!support::rangeFits(read.entry.offset, read.entry.size, size)) {
      check.outcome = StrictCheck::Outcome::Beyond;
      check.entryIndex = i;
      check.entry = read.entry;
      return check;
    }
    if (i == 0 || read.entry.offset < lowest.offset) {
      lowestIndex = i;
      lowest = read.entry;
    }
    furthest = std::max(furthest, read.entry.offset + read.entry.size);
  }
  check.headerEnd = pos;
  if (lowest.offset < pos) {
    check.outcome = StrictCheck::Outcome::InsideHeader;
    check.entryIndex = lowestIndex;
    check.entry = lowest;
    return check;
  }
  check.outcome = StrictCheck::Outcome::Sound;
  check.length = std::max(pos, furthest);
  return check;
}

support::Expected<std::string> layOut(std::span<const std::string> ids,
                                      std::span<const std::uint64_t> sizes, std::uint32_t alignment,
                                      std::vector<std::uint64_t>& offsets) {
  std::uint64_t headerSize = fileHeader.recordSize;
  for (const std::string& id : ids) {
    if (__builtin_add_overflow(headerSize, entry.recordSize, &headerSize) ||
        __builtin_add_overflow(headerSize, id.size(), &headerSize))
      return support::fail(offsetOverflow());
  }

  std::string header;
  header.reserve(headerSize);
  header.append(offloadBundleMagic);
  place(header, 0, fileHeader.count, ids.size());
  offsets.clear();
  offsets.reserve(ids.size());
  std::uint64_t pos = headerSize;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::uint64_t> offset = support::alignUp(pos, alignment);
    if (!offset || __builtin_add_overflow(*offset, sizes[i], &pos))
      return support::fail(offsetOverflow());
    const std::uint64_t at = header.size();
    place(header, at, entry.offset, *offset);
    place(header, at, entry.size, sizes[i]);
    place(header, at, entry.idLength, ids[i].size());
    header.append(ids[i]);
    offsets.push_back(*offset);
  }
  return header;
}

} // namespace binary_format
