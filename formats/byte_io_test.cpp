// Tests of the checked byte access: rounding offsets up without wrapping, and writing
// integers of every width in place in either byte order.
#include "formats/byte_io.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

// The tests feed tables of cases to alignUp and ByteWriter::place, and the label names the row
// that failed. Most of the weight lies on the edges: results next to 2^64, fields that run past
// the end of the string, and values one too large for their width. Success is judged by the bytes
// in the string, refusal by the message and an unchanged string.
constexpr std::uint64_t all64 = std::numeric_limits<std::uint64_t>::max();

TEST(AlignUp, RoundsToAnyAlignmentAndRefusesOverflow) {
  // An expected 0 is a value, while {} is no value, so the two must not be confused. From 2^64 - 2
  // the next multiple of 3 is 2^64 - 1, which just fits; the next multiple of 16 is 2^64, which
  // does not.
  const struct {
    const char* label;
    std::uint64_t value, alignment;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"zero stays", 0, 16, 0},
      {"alignment 1 is none", 140, 1, 140},
      {"alignment 0 is none", 141, 0, 141},
      {"up to a power of two", 140, 16, 144},
      {"already aligned", 144, 16, 144},
      {"page", 4097, 4096, 8192},
      {"not a power of two", 10, 3, 12},
      {"largest value unaligned", all64, 1, all64},
      {"largest multiple of 16", all64 - 15, 16, all64 - 15},
      {"would pass 2^64", all64 - 1, 16, {}},
      {"largest value, alignment 2", all64, 2, {}},
      {"reaches exactly 2^64-1", all64 - 1, 3, all64},
      {"alignment larger than the value", 5, all64, all64},
      {"alignment 2^63 from 2^63+1", (1ull << 63) + 1, 1ull << 63, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::alignUp(c.value, c.alignment), c.expected) << c.label;
}

TEST(ByteWriterPlace, WritesEveryWidthInEitherOrderAndGrowsTheBuffer) {
  const struct {
    const char* label;
    unsigned width;
    std::uint64_t value;
    std::endian order;
    std::string expected;
  } cases[] = {
      {"u8", 1, 0xab, std::endian::little, "..\xab"},
      {"u16 little", 2, 0x1234, std::endian::little, "..\x34\x12"},
      {"u16 big", 2, 0x1234, std::endian::big, "..\x12\x34"},
      {"u32 little", 4, 0x01020304, std::endian::little, "..\x04\x03\x02\x01"},
      {"u32 big", 4, 0x01020304, std::endian::big, "..\x01\x02\x03\x04"},
      {"u64 big", 8, 0x0102030405060708, std::endian::big, "..\x01\x02\x03\x04\x05\x06\x07\x08"},
  };
  for (const auto& c : cases) {
    // At offset 2 the one-byte row replaces the last dot without growing the string, while the
    // eight-byte row extends it to 10 bytes.
    std::string out = "...";
    ASSERT_FALSE(support::ByteWriter::place(out, 2, c.width, c.value, c.order)) << c.label;
    EXPECT_EQ(out, c.expected) << c.label;
  }

  std::string tail = "abcdef";
  ASSERT_FALSE(support::ByteWriter::place(tail, 1, 2, 0x5859, std::endian::big));
  EXPECT_EQ(tail, "aXYdef") << "bytes after the field stay";
}

TEST(ByteWriterPlace, RefusesValuesTooWideAndLeavesTheBufferAlone) {
  const struct {
    const char* label;
    unsigned width;
    std::uint64_t value;
    std::string_view message;
  } cases[] = {
      {"256 in one byte", 1, 0x100, "value 256 does not fit in 8 bits"},
      {"2^16 in two bytes", 2, 0x10000, "value 65536 does not fit in 16 bits"},
      {"2^32 in four bytes", 4, 0x100000000, "value 4294967296 does not fit in 32 bits"},
      {"no 3-byte integers", 3, 1, "there is no integer field of 3 bytes"},
  };
  for (const auto& c : cases) {
    // Offset 4 lies past the end, so growing the string before checking width and value would
    // leave zeros behind and fail the last comparison.
    std::string out = "ab";
    const support::Error error =
        support::ByteWriter::place(out, 4, c.width, c.value, std::endian::little);
    EXPECT_EQ(error.message(), c.message) << c.label;
    EXPECT_EQ(out, "ab") << c.label;
  }
}

} // namespace
