// Tests of the record tables' reader and checks: a cursor reads every field width in both
// byte orders, and text fields as bytes; a record cut short fails as a whole, keeping the
// first error; fieldsTile refuses gaps, overlaps and short or long records.
#include "formats/record_layout.h"

#include <gtest/gtest.h>

namespace {

using support::Field;

TEST(RecordLayout, FieldsTileOnlyWithoutGapsOrOverlaps) {
  const struct {
    const char* label;
    bool tiles;
  } cases[] = {
      {"in order to the end", support::fieldsTile({{0, 4}, {4, 2}, {6, 2}}, 8)},
      {"a gap", !support::fieldsTile({{0, 4}, {5, 2}}, 7)},
      {"an overlap", !support::fieldsTile({{0, 4}, {3, 2}}, 5)},
      {"short of the record's end", !support::fieldsTile({{0, 4}, {4, 2}}, 8)},
      {"past the record's end", !support::fieldsTile({{0, 4}, {4, 8}}, 8)},
      {"out of order", !support::fieldsTile({{4, 4}, {0, 4}}, 8)},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(c.tiles) << c.label;
}

TEST(RecordLayout, CursorReadsEveryWidthInEitherOrder) {
  // A record at offset 3 of its buffer: a byte, two, four and eight, then three of text.
  const std::string bytes = std::string("pre") + "\x01" + "\x02\x03" + "\x04\x05\x06\x07" +
                            "\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f" + "abc" + "post";
  const Field one{0, 1}, two{1, 2}, four{3, 4}, eight{7, 8}, text{15, 3};
  const struct {
    std::endian order;
    std::uint64_t two, four, eight;
  } cases[] = {
      {std::endian::little, 0x0302, 0x07060504, 0x0f0e0d0c0b0a0908},
      {std::endian::big, 0x0203, 0x04050607, 0x08090a0b0c0d0e0f},
  };
  for (const auto& c : cases) {
    const support::ByteReader reader(bytes, c.order);
    support::FieldCursor field(reader, 3, 18);
    ASSERT_TRUE(field.complete());
    EXPECT_EQ(field(one), 1u);
    EXPECT_EQ(field(two), c.two);
    EXPECT_EQ(field(four), c.four);
    EXPECT_EQ(field(eight), c.eight);
    EXPECT_EQ(field.bytes(text), "abc");
    const support::Expected<std::uint64_t> alone = support::readField(reader, 3, four);
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, c.four);
  }
}

TEST(RecordLayout, ARecordCutShortFailsWhole) {
  const std::string bytes(10, '\x11');
  const support::ByteReader reader(bytes, std::endian::little);
  // The record needs 8 bytes at offset 4; the first field still lies in the buffer.
  support::FieldCursor field(reader, 4, 8);
  EXPECT_FALSE(field.complete());
  EXPECT_EQ(field(Field{4, 4}), 0u) << "a field past the buffer's end reads as 0";
  EXPECT_EQ(field.bytes(Field{6, 2}), "");
  const support::Expected<int> record = field.finish(1);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(),
            "cannot read 8 bytes at offset 4: the data is only 10 bytes long");
  EXPECT_FALSE(support::readField(reader, 8, Field{0, 4}));
  EXPECT_FALSE(support::readField(reader, UINT64_MAX, Field{2, 1})) << "the offset wraps";
}

} // namespace
