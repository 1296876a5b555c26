// Reading and writing the binary bundle file.
//
// Layout (every integer unsigned 64-bit little-endian, unaligned):
//   0   magic "__BRAMO_OFFLOAD_BUNDLE__" (24 bytes)
//   24  n, the number of entries
//   32  n entries: offset, size, ID length L, then the L bytes of the ID
//   ... the bundles, each at its entry's offset
// The reader accepts anything whose entries describe bytes inside the file, in any order and
// even overlapping; the writer lays bundles out in target order at aligned offsets.
#include "handlers/binary_handler.h"

#include "tool/options.h"

#include <cstring>

namespace {

constexpr std::uint64_t magicSize = offloadBundleMagic.size();
constexpr std::uint64_t entryFixedSize = 24;

// Whether the `size` bytes at `offset` lie inside `total` bytes, without wrapping.
constexpr bool rangeFits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// The caller has checked that eight bytes are there.
std::uint64_t readLittle64(const char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

void appendLittle64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool checkedAdd(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}

support::Error offsetOverflow() {
  return support::makeStringError("bundle offsets exceed the 64-bit range");
}

} // namespace

std::optional<std::uint64_t> alignUp(std::uint64_t value, std::uint64_t alignment) {
  if (alignment == 0)
    return std::nullopt;
  const std::uint64_t remainder = value % alignment;
  if (remainder == 0)
    return value;
  std::uint64_t aligned;
  if (!checkedAdd(value, alignment - remainder, aligned))
    return std::nullopt;
  return aligned;
}

void BinaryFileHandler::record(std::string_view id, BinaryBundleEntry entry) {
  auto found = index_.find(id);
  if (found != index_.end()) {
    slots_[found->second].entry = entry;
    return;
  }
  auto inserted = index_.emplace(std::string(id), slots_.size()).first;
  slots_.push_back({&inserted->first, entry});
}

void BinaryFileHandler::readEntries(const Input& input) {
  const char* data = input.data();
  const std::uint64_t total = input.size();
  if (total < magicSize || std::memcmp(data, offloadBundleMagic.data(), magicSize) != 0)
    return;
  if (total < magicSize + 8)
    return;
  const std::uint64_t count = readLittle64(data + magicSize);

  std::uint64_t pos = magicSize + 8;
  // Every entry takes at least 24 bytes, so even a count of 2^64-1 ends at the file's end.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!rangeFits(pos, entryFixedSize, total))
      return;
    const std::uint64_t offset = readLittle64(data + pos);
    const std::uint64_t size = readLittle64(data + pos + 8);
    const std::uint64_t idLength = readLittle64(data + pos + 16);
    const std::uint64_t idStart = pos + entryFixedSize;
    if (!rangeFits(idStart, idLength, total))
      return;
    const std::string_view id(data + idStart, idLength);
    pos = idStart + idLength;
    if (offset == 0 || !rangeFits(offset, size, total))
      return;
    record(id, {size, offset});
  }
}

support::Error BinaryFileHandler::scanHeader(const Input& input) {
  readEntries(input);
  // A header that breaks off halfway still yields the bundles it described intact.
  currentEntry_ = slots_.size();
  nextEntry_ = 0;
  return support::Error::success();
}

FileHandler::ScanResult BinaryFileHandler::scanBundleStart(const Input&) {
  if (nextEntry_ >= slots_.size())
    return std::optional<std::string_view>();
  currentEntry_ = nextEntry_++;
  return std::optional<std::string_view>(*slots_[currentEntry_].id);
}

support::Error BinaryFileHandler::scanBundleEnd(const Input&) {
  return support::Error::success();
}

support::Error BinaryFileHandler::extractBundle(support::OutputStream& out, const Input& input) {
  if (currentEntry_ >= slots_.size())
    return support::makeStringError("no bundle to extract");
  const BinaryBundleEntry& entry = slots_[currentEntry_].entry;
  // scanHeader checked this against the same buffer; checked again so that a handler given
  // another buffer still cannot read outside it.
  if (!rangeFits(entry.offset, entry.size, input.size()))
    return support::makeStringError("bundle lies outside the input");
  out.writeFrom(input, input.bytes().substr(entry.offset, entry.size));
  return support::Error::success();
}

support::Error BinaryFileHandler::emitHeader(support::FileOutputStream& out,
                                             std::span<const Input* const> inputs) {
  const std::vector<std::string>& ids = options::targets.values();
  if (ids.size() != inputs.size())
    return support::makeStringError("number of input files and targets should match in "
                                    "bundling mode");
  const std::uint64_t alignment = options::bundleAlign.value();
  if (alignment == 0)
    return support::makeStringError("bundle alignment must be at least 1",
                                    support::invalidArgumentCode());

  std::uint64_t headerSize = magicSize + 8;
  for (const std::string& id : ids) {
    if (!checkedAdd(headerSize, entryFixedSize, headerSize) ||
        !checkedAdd(headerSize, id.size(), headerSize))
      return offsetOverflow();
  }

  std::string header;
  header.reserve(headerSize);
  header.append(offloadBundleMagic);
  appendLittle64(header, ids.size());
  std::uint64_t pos = headerSize;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::uint64_t> offset = alignUp(pos, alignment);
    if (!offset)
      return offsetOverflow();
    const std::uint64_t size = inputs[i]->size();
    appendLittle64(header, *offset);
    appendLittle64(header, size);
    appendLittle64(header, ids[i].size());
    header.append(ids[i]);
    record(ids[i], {size, *offset});
    if (!checkedAdd(*offset, size, pos))
      return offsetOverflow();
  }
  out.write(header);
  return support::Error::success();
}

support::Error BinaryFileHandler::emitBundleStart(support::FileOutputStream&,
                                                  std::string_view bundleID) {
  writeBundleID_.assign(bundleID);
  return support::Error::success();
}

support::Error BinaryFileHandler::emitBundleEnd(support::FileOutputStream&, std::string_view) {
  return support::Error::success();
}

support::Error BinaryFileHandler::emitBundle(support::FileOutputStream& out, const Input& input) {
  auto found = index_.find(std::string_view(writeBundleID_));
  if (found == index_.end())
    return support::makeStringError("no header entry for bundle '" + writeBundleID_ + "'");
  // Seeking past the end is fine: an empty last bundle lengthens the file with zeros to its
  // offset, so the reader still finds it inside the file.
  out.seek(slots_[found->second].entry.offset);
  out.writeFrom(input, input.bytes());
  return support::Error::success();
}
