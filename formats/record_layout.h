// How every on-disk record is described: a table of named fields, each at an offset within
// its record and taking a number of bytes, which the format's reader and writer share.
//
// A layout module (formats/elf_format.h, formats/ar_format.h, handlers/binary_format.h)
// gives each kind of record a struct with one Field per field and a constexpr instance with
// the record's size, and holds the table to the format with static_asserts: against the
// system's structures where it has them (<elf.h>), otherwise that the fields follow each
// other without gaps to the record's end. Readers then take a record through a FieldCursor
// and writers place its fields with placeField, so no offset is spelled twice and a reader
// cannot disagree with its writer. A new format copies this: its table, its checks, and
// reads through the cursor.
#pragma once

#include "formats/byte_io.h"
#include "platform/error.h"

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace support {

// Where a field lies within its record, and how many bytes it takes.
struct Field {
  std::uint64_t offset;
  std::uint64_t width;
};

// Whether `fields`, in order, follow each other without gaps or overlaps from the start of a
// record of `recordSize` bytes to its end.
constexpr bool fieldsTile(std::initializer_list<Field> fields, std::uint64_t recordSize) {
  std::uint64_t next = 0;
  for (const Field& field : fields) {
    if (field.offset != next)
      return false;
    next = field.offset + field.width;
  }
  return next == recordSize;
}

// Reads the fields of one record, which must lie wholly within the reader even where its
// caller does not want every field. A failed read yields 0 (or no bytes) and is kept, so a
// record is decoded in one pass and its single error checked at the end.
class FieldCursor {
public:
  FieldCursor(const ByteReader& reader, std::uint64_t recordOffset, std::uint64_t recordSize);

  // Whether the whole record lies within the reader.
  bool complete() const { return !error_.failed(); }
  // The integer in `field`, of 1, 2, 4 or 8 bytes in the reader's byte order.
  std::uint64_t operator()(Field field);
  // The bytes of `field`, for text and magic fields.
  std::string_view bytes(Field field);

  // The record, or the first error met while reading it.
  template <class Record> Expected<Record> finish(Record record) {
    if (error_.failed())
      return fail(std::move(error_));
    return record;
  }

private:
  template <class T> T take(Expected<T> value, T otherwise);

  const ByteReader& reader_;
  std::uint64_t recordOffset_;
  Error error_;
};

// The integer in `field` of the record at `recordOffset`, read on its own; fails when the
// field does not lie within `reader`.
Expected<std::uint64_t> readField(const ByteReader& reader, std::uint64_t recordOffset,
                                  Field field);

// Overwrites `field` of the record that starts at `recordOffset` in `out` with `value`,
// growing `out` with zeros when it is shorter; fails, with `out` unchanged, when `value`
// does not fit the field.
Error placeField(std::string& out, std::uint64_t recordOffset, Field field, std::uint64_t value,
                 std::endian order);

} // namespace support
