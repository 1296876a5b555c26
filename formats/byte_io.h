// Checked access to the bytes of binary formats we do not trust, and their encoding.
//
// Object files arrive from anywhere and come in two byte orders. A `ByteReader` is the one
// door through which the readers touch such bytes: every integer and every sub-range is
// taken at an offset and size that are checked against the buffer with overflow-safe
// arithmetic first, so a bad offset becomes an error value instead of a wild read. The
// `ByteWriter` functions are the mirror image for the writers: they append integers in the
// byte order of the file being written.
#pragma once

#include "platform/error.h"

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// Whether `offset + size` lies within `total` bytes, computed without wrapping.
constexpr bool rangeFits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// `value` rounded up to a multiple of `alignment`, which may be any number; 0 counts as 1,
// as it does for an ELF section's sh_addralign. Nothing when the result would not fit in
// 64 bits.
std::optional<std::uint64_t> alignUp(std::uint64_t value, std::uint64_t alignment);

class ByteReader {
public:
  ByteReader(std::string_view bytes, std::endian order) : bytes_(bytes), order_(order) {}

  std::string_view bytes() const { return bytes_; }
  std::uint64_t size() const { return bytes_.size(); }
  std::endian order() const { return order_; }

  // The `size` bytes at `offset`; fails when they do not all lie within the buffer.
  Expected<std::string_view> slice(std::uint64_t offset, std::uint64_t size) const;
  // A reader of the same byte order over `slice(offset, size)`.
  Expected<ByteReader> subReader(std::uint64_t offset, std::uint64_t size) const;

  Expected<std::uint8_t> u8(std::uint64_t offset) const;
  Expected<std::uint16_t> u16(std::uint64_t offset) const;
  Expected<std::uint32_t> u32(std::uint64_t offset) const;
  Expected<std::uint64_t> u64(std::uint64_t offset) const;
  // A 32-bit field widened, or a 64-bit field, as the file's class says.
  Expected<std::uint64_t> word(std::uint64_t offset, bool wide) const;

  // The NUL-terminated string that starts at `offset`, without its terminator; fails when
  // the offset is outside the buffer or no NUL follows before its end.
  Expected<std::string_view> cString(std::uint64_t offset) const;

private:
  template <class T> Expected<T> integer(std::uint64_t offset) const;

  std::string_view bytes_;
  std::endian order_;
};

// Appenders for writers of binary formats: each writes `value` in `order` at the end of `out`.
namespace ByteWriter {
void u8(std::string& out, std::uint8_t value);
void u16(std::string& out, std::uint16_t value, std::endian order);
void u32(std::string& out, std::uint32_t value, std::endian order);
void u64(std::string& out, std::uint64_t value, std::endian order);
// A 32-bit or 64-bit field as the file's class says; fails when `value` does not fit.
Error word(std::string& out, std::uint64_t value, bool wide, std::endian order);
// Writes `value` as an integer of `width` bytes (1, 2, 4 or 8) in `order` over the bytes of
// `out` at `offset`, growing `out` with zeros when it is shorter; fails, leaving `out` as it
// was, when `value` does not fit in `width` bytes.
Error place(std::string& out, std::uint64_t offset, unsigned width, std::uint64_t value,
            std::endian order);
} // namespace ByteWriter

} // namespace support
