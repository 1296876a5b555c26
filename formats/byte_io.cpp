// Checked integer and range reads in either byte order, and the matching appenders.
#include "formats/byte_io.h"

#include <cstring>
#include <limits>

namespace support {
namespace {

// Takes the most significant byte first, which in little-endian data is the last one. The bytes 01
// 02 read as 16 bits give 258 in big-endian order and 513 in little-endian. It does not check the
// range, so callers must know that `sizeof(T)` bytes are there.
template <class T> T decode(const char* at, std::endian order) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t index = order == std::endian::little ? sizeof(T) - 1 - i : i;
    value = static_cast<T>((value << 8) | static_cast<unsigned char>(at[index]));
  }
  return value;
}

// Here `i` counts from the least significant byte, the reverse of `decode`, so little-endian uses
// it as the index directly. The value 258 in 16 bits becomes 02 01 in little-endian order and 01
// 02 in big-endian.
template <class T> void encode(std::string& out, T value, std::endian order) {
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t index = order == std::endian::little ? i : sizeof(T) - 1 - i;
    bytes[index] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
  }
  out.append(bytes, sizeof(T));
}

Error outOfRange(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return makeStringError("cannot read " + std::to_string(size) + " bytes at offset " +
                         std::to_string(offset) + ": the data is only " + std::to_string(total) +
                         " bytes long");
}

} // namespace

// Works by remainder, so the alignment need not be a power of two, and 0 or 1 leaves the value
// alone. For 13 and 8 the remainder is 5 and 3 is added, giving 16. A result beyond 64 bits yields
// nothing instead of wrapping to a small number.
std::optional<std::uint64_t> alignUp(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1)
    return value;
  const std::uint64_t remainder = value % alignment;
  if (remainder == 0)
    return value;
  std::uint64_t aligned = 0;
  if (__builtin_add_overflow(value, alignment - remainder, &aligned))
    return std::nullopt;
  return aligned;
}

// The range is checked first because `substr` throws for an offset past the end and silently
// shortens a size that is too long. The result views the reader's bytes without copying them.
Expected<std::string_view> ByteReader::slice(std::uint64_t offset, std::uint64_t size) const {
  if (!rangeFits(offset, size, bytes_.size()))
    return fail(outOfRange(offset, size, bytes_.size()));
  return bytes_.substr(offset, size);
}

// Offsets in the new reader count from 0 at `offset`, and it cannot read beyond the part, even
// where the outer data goes on.
Expected<ByteReader> ByteReader::subReader(std::uint64_t offset, std::uint64_t size) const {
  Expected<std::string_view> part = slice(offset, size);
  if (!part)
    return fail(std::move(part.error()));
  return ByteReader(*part, order_);
}

template <class T> Expected<T> ByteReader::integer(std::uint64_t offset) const {
  if (!rangeFits(offset, sizeof(T), bytes_.size()))
    return fail(outOfRange(offset, sizeof(T), bytes_.size()));
  return decode<T>(bytes_.data() + offset, order_);
}

Expected<std::uint8_t> ByteReader::u8(std::uint64_t offset) const {
  return integer<std::uint8_t>(offset);
}
Expected<std::uint16_t> ByteReader::u16(std::uint64_t offset) const {
  return integer<std::uint16_t>(offset);
}
Expected<std::uint32_t> ByteReader::u32(std::uint64_t offset) const {
  return integer<std::uint32_t>(offset);
}
Expected<std::uint64_t> ByteReader::u64(std::uint64_t offset) const {
  return integer<std::uint64_t>(offset);
}

// Reads 8 or 4 bytes as `wide` says. The narrow value is zero-extended, so callers handle one
// 64-bit type for both widths.
Expected<std::uint64_t> ByteReader::word(std::uint64_t offset, bool wide) const {
  if (wide)
    return u64(offset);
  Expected<std::uint32_t> narrow = u32(offset);
  if (!narrow)
    return fail(std::move(narrow.error()));
  return *narrow;
}

// An offset equal to the table's size is refused too, since not even a NUL is left there. An
// offset that points at a NUL gives an empty string, which is not an error.
Expected<std::string_view> ByteReader::cString(std::uint64_t offset) const {
  if (offset >= bytes_.size())
    return fail(makeStringError("string offset " + std::to_string(offset) +
                                " is outside the table of " + std::to_string(bytes_.size()) +
                                " bytes"));
  const std::string_view rest = bytes_.substr(offset);
  const std::size_t end = rest.find('\0');
  // Without this check, a last string that lacks its NUL would be returned as if it were complete.
  if (end == std::string_view::npos)
    return fail(makeStringError("string at offset " + std::to_string(offset) +
                                " is not terminated within the table"));
  return rest.substr(0, end);
}

namespace ByteWriter {

void u8(std::string& out, std::uint8_t value) {
  out.push_back(static_cast<char>(value));
}
void u16(std::string& out, std::uint16_t value, std::endian order) {
  encode(out, value, order);
}
void u32(std::string& out, std::uint32_t value, std::endian order) {
  encode(out, value, order);
}
void u64(std::string& out, std::uint64_t value, std::endian order) {
  encode(out, value, order);
}

Error word(std::string& out, std::uint64_t value, bool wide, std::endian order) {
  if (wide) {
    encode(out, value, order);
    return Error::success();
  }
  // The check comes before the encoding, so a value that is refused leaves `out` as it was.
  if (value > std::numeric_limits<std::uint32_t>::max())
    return makeStringError("value " + std::to_string(value) + " does not fit in 32 bits");
  encode(out, static_cast<std::uint32_t>(value), order);
  return Error::success();
}

// Overwrites a field inside `out`, or grows the buffer to reach it. The checks come before the
// first change, so a returned error means `out` is untouched.
Error place(std::string& out, std::uint64_t offset, unsigned width, std::uint64_t value,
            std::endian order) {
  if (width != 1 && width != 2 && width != 4 && width != 8)
    return makeStringError("there is no integer field of " + std::to_string(width) + " bytes");
  // Width 8 is left out because shifting a 64-bit value by 64 is undefined. For width 1, 300 >> 8
  // is 1, so 300 is refused while 255 passes.
  if (width < 8 && value >> (8 * width) != 0)
    return makeStringError("value " + std::to_string(value) + " does not fit in " +
                           std::to_string(8 * width) + " bits");
  // Subtracting on this side keeps `offset + width` below from wrapping around for a huge offset.
  if (offset > out.max_size() - width)
    return makeStringError("offset " + std::to_string(offset) + " is beyond any buffer");
  // A gap before the field is filled with zeros: a 4-byte field at offset 4 of an empty buffer
  // makes it 8 bytes long. A buffer that is already long enough keeps its size.
  if (out.size() < offset + width)
    out.resize(offset + width, '\0');
  for (unsigned i = 0; i < width; ++i) {
    const unsigned index = order == std::endian::little ? i : width - 1 - i;
    out[offset + index] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
  }
  return Error::success();
}

} // namespace ByteWriter

} // namespace support
