// Reading and writing the fields of a record through its layout table.
#include "formats/record_layout.h"

namespace support {

// Turns a field's offset and width into a bounds-checked read or a write in a given byte order.
// The constructor probes the whole record once; later reads go through take, which swaps a failure
// for a default value and holds the error until finish.
FieldCursor::FieldCursor(const ByteReader& reader, std::uint64_t recordOffset,
                         std::uint64_t recordSize)
    : reader_(reader), recordOffset_(recordOffset) {
  if (Expected<std::string_view> record = reader.slice(recordOffset, recordSize); !record)
    error_ = std::move(record.error());
}

template <class T> T FieldCursor::take(Expected<T> value, T otherwise) {
  if (value)
    return *value;
  // Only the first error is kept, so after a failed whole-record check, later field failures do
  // not replace its message.
  if (!error_.failed())
    error_ = std::move(value.error());
  return otherwise;
}

std::uint64_t FieldCursor::operator()(Field field) {
  return take(readField(reader_, recordOffset_, field), std::uint64_t(0));
}

std::string_view FieldCursor::bytes(Field field) {
  // The record's offset and the field's lie within the buffer's size when the record does.
  return take(reader_.slice(recordOffset_ + field.offset, field.width), std::string_view());
}

Expected<std::uint64_t> readField(const ByteReader& reader, std::uint64_t recordOffset,
                                  Field field) {
  std::uint64_t at = 0;
  // A wrapped sum could land inside the buffer: UINT64_MAX + 2 gives 1, and the read would return
  // an unrelated byte.
  if (__builtin_add_overflow(recordOffset, field.offset, &at))
    return fail(makeStringError("cannot read a field at offset " + std::to_string(recordOffset) +
                                " + " + std::to_string(field.offset) +
                                ": the offset exceeds the 64-bit range"));
  switch (field.width) {
  case 1:
    return reader.u8(at);
  case 2:
    return reader.u16(at);
  case 4:
    return reader.u32(at);
  default:
    return reader.u64(at);
  }
}

Error placeField(std::string& out, std::uint64_t recordOffset, Field field, std::uint64_t value,
                 std::endian order) {
  return ByteWriter::place(out, recordOffset + field.offset, static_cast<unsigned>(field.width),
                           value, order);
}

} // namespace support
