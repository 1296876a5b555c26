// The COFF test builder: objects laid out field by field through the format's own tables.
#include "tests/support/coff_test_builder.h"

namespace cofftest {
namespace {

namespace coff = support::coff;

// Appends `name` to `strings` (created with its size field on first use) and returns its
// offset there.
std::uint32_t addString(std::string& strings, const std::string& name) {
  // The size field counts in each offset, so the first name lands right after it, and offset 0 is
  // not handed out for a name.
  if (strings.empty())
    strings.assign(coff::stringTableSizeField, '\0');
  const auto offset = static_cast<std::uint32_t>(strings.size());
  strings += name;
  strings += '\0';
  return offset;
}

// The flag matters only when there are no symbols; a single symbol is enough to make build() write
// both tables.
bool hasStrings(const Spec& spec) {
  return !spec.symbols.empty() || spec.stringTableWithoutSymbols;
}

} // namespace

void setField(std::string& bytes, std::uint64_t record, coff::Field field, std::uint64_t value) {
  (void)coff::placeField(bytes, record, field, value);
}

// The bytes are little-endian, so the loop goes from the last byte down: 0x64 0x86 gives 0x86,
// then 0x8664. The cast to unsigned char keeps a byte of 0x80 or more from sign-extending over the
// rest. A field that passes the end of `bytes` makes at() throw std::out_of_range.
std::uint64_t getField(const std::string& bytes, std::uint64_t record, coff::Field field) {
  std::uint64_t value = 0;
  for (int i = field.width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(record + field.offset + i));
  return value;
}

std::uint64_t headerSize(const Spec& spec) {
  return spec.bigObj ? coff::bigObjHeader.recordSize : coff::fileHeader.recordSize;
}

// `index` counts from zero. An index equal to the number of sections gives the end of the table,
// which build() uses to reserve it.
std::uint64_t sectionRecordAt(const Spec& spec, std::size_t index) {
  return headerSize(spec) + index * coff::sectionHeader.recordSize;
}

coff::Field sectionCountField(const Spec& spec) {
  return spec.bigObj ? coff::bigObjHeader.sectionCount : coff::fileHeader.sectionCount;
}
coff::Field symbolTableOffsetField(const Spec& spec) {
  return spec.bigObj ? coff::bigObjHeader.symbolTableOffset : coff::fileHeader.symbolTableOffset;
}
coff::Field symbolCountField(const Spec& spec) {
  return spec.bigObj ? coff::bigObjHeader.symbolCount : coff::fileHeader.symbolCount;
}

// The offset comes from `bytes`, not from `spec`, so once a test overwrites that header field the
// answer follows the new value.
std::uint64_t symbolTableAt(const std::string& bytes, const Spec& spec) {
  return getField(bytes, 0, symbolTableOffsetField(spec));
}

// The symbol count includes auxiliary records, so multiplying it by the record size spans the
// whole table. Both header fields must still be as built for the result to point at the strings.
std::uint64_t stringTableAt(const std::string& bytes, const Spec& spec) {
  const coff::SymbolLayout& symbol = spec.bigObj ? coff::bigObjSymbol : coff::symbol;
  return symbolTableAt(bytes, spec) +
         getField(bytes, 0, symbolCountField(spec)) * symbol.recordSize;
}

// The file grows from front to back, so bytes.size() is at each step the offset of whatever comes
// next. Header fields that depend on later parts are filled in once those are known.
std::string build(const Spec& spec) {
  std::string bytes(headerSize(spec), '\0');
  if (spec.bigObj) {
    setField(bytes, 0, coff::bigObjHeader.signature2, coff::bigObjSignature2);
    setField(bytes, 0, coff::bigObjHeader.version, coff::bigObjMinimumVersion);
    setField(bytes, 0, coff::bigObjHeader.machine, spec.machine);
    bytes.replace(coff::bigObjHeader.classId.offset, coff::bigObjClassId.size(),
                  coff::bigObjClassId);
  } else {
    setField(bytes, 0, coff::fileHeader.machine, spec.machine);
  }
  setField(bytes, 0, sectionCountField(spec), spec.sections.size());

  std::string strings;
  // The whole section table is reserved before any contents are appended, so the raw data offsets
  // recorded below are final.
  bytes.resize(sectionRecordAt(spec, spec.sections.size()), '\0');
  for (std::size_t i = 0; i < spec.sections.size(); ++i) {
    const Section& section = spec.sections[i];
    const std::uint64_t record = sectionRecordAt(spec, i);
    // A name of exactly inlineNameSize bytes still fits, with no terminator; the zeros already in
    // the record pad a shorter one.
    const std::string field = section.name.size() <= coff::inlineNameSize
                                  ? section.name
                                  : coff::longNameField(addString(strings, section.name));
    bytes.replace(record, field.size(), field);
    // The size is recorded for a noRawData section too, taken from contents that never reach the
    // file; its raw data offset stays zero.
    setField(bytes, record, coff::sectionHeader.rawDataSize, section.contents.size());
    setField(bytes, record, coff::sectionHeader.characteristics, section.characteristics);
    if (section.noRawData)
      continue;
    setField(bytes, record, coff::sectionHeader.rawDataOffset, bytes.size());
    bytes += section.contents;
  }

  if (hasStrings(spec)) {
    const coff::SymbolLayout& layout = spec.bigObj ? coff::bigObjSymbol : coff::symbol;
    setField(bytes, 0, symbolTableOffsetField(spec), bytes.size());
    std::uint64_t count = 0;
    for (const Symbol& symbol : spec.symbols) {
      const std::uint64_t record = bytes.size();
      bytes.resize(record + layout.recordSize * (1 + symbol.auxCount), '\0');
      // For a long name the first four bytes stay zero, which marks the next four as an offset
      // into the string table.
      if (symbol.name.size() <= coff::inlineNameSize)
        bytes.replace(record, symbol.name.size(), symbol.name);
      else
        setField(bytes, record + 4, {0, 4}, addString(strings, symbol.name));
      setField(bytes, record, layout.value, symbol.value);
      // A negative number such as -1 becomes 0xffffffff, and the mask cuts it to 0xffff for the
      // ordinary form's narrower field.
      setField(bytes, record, layout.sectionNumber,
               static_cast<std::uint32_t>(symbol.sectionNumber) &
                   (spec.bigObj ? 0xffffffffu : 0xffffu));
      setField(bytes, record, layout.storageClass, symbol.storageClass);
      setField(bytes, record, layout.auxCount, symbol.auxCount);
      // A symbol with two auxiliary records adds three to the count.
      count += 1 + symbol.auxCount;
    }
    setField(bytes, 0, symbolCountField(spec), count);
    if (strings.empty())
      strings.assign(coff::stringTableSizeField, '\0');
    // The size includes the field itself, so it can only be written after the last name has been
    // added.
    setField(strings, 0, {0, 4}, strings.size());
    bytes += strings;
  }
  return bytes;
}

} // namespace cofftest
