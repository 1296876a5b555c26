// The COFF object reader: headers, section table, symbol and string tables checked on
// opening, names, contents and symbols checked on every request.
#include "formats/coff_object.h"

#include "formats/byte_io.h"

#include <string>

namespace support {
namespace {

Error malformed(std::string message) {
  return makeStringError("malformed COFF file: " + std::move(message));
}

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

// The text of a name field: its bytes up to the first NUL.
std::string_view fieldText(std::string_view field) {
  return field.substr(0, field.find('\0'));
}

} // namespace

Expected<std::unique_ptr<CoffObjectFile>> CoffObjectFile::create(std::string_view bytes) {
  const std::optional<coff::Identity> identity = coff::readIdentity(bytes);
  if (!identity)
    return fail(makeStringError("not an object file"));
  const ByteReader reader(bytes, std::endian::little);
  Expected<CoffHeader> decoded = coff::readFileHeader(reader, identity->bigObj);
  if (!decoded)
    return fail(malformed(decoded.error().message()));
  const CoffHeader header = *decoded;
  const std::uint64_t size = bytes.size();

  const std::uint64_t tableOffset = header.sectionTableOffset();
  const std::uint64_t recordSize = coff::sectionHeader.recordSize;
  if (!rangeFits(tableOffset, 0, size) ||
      header.sectionCount > (size - tableOffset) / recordSize)
    return fail(malformed("the section table of " + number(header.sectionCount) +
                          " entries at offset " + number(tableOffset) +
                          " does not fit in the file (" + number(size) + " bytes)"));
  const std::uint64_t maxSections = header.bigObj ? coff::maxBigObjSections : coff::maxSections;
  if (header.sectionCount > maxSections)
    return fail(malformed("the section count " + number(header.sectionCount) +
                          " exceeds the largest section number, " + number(maxSections)));

  std::vector<CoffSection> sections;
  sections.reserve(header.sectionCount);
  for (std::uint64_t i = 0; i < header.sectionCount; ++i) {
    Expected<CoffSection> section = coff::readSectionHeader(reader, tableOffset + i * recordSize);
    if (!section)
      return fail(malformed(section.error().message()));
    sections.push_back(*section);
  }
  std::unique_ptr<CoffObjectFile> object(new CoffObjectFile(bytes, header, std::move(sections)));

  if (header.symbolTableOffset == 0) {
    if (header.symbolCount != 0)
      return fail(malformed("the header counts " + number(header.symbolCount) +
                            " symbols but gives no symbol table offset"));
    return object;
  }
  const std::uint64_t symbolSize = header.symbolSize();
  if (!rangeFits(header.symbolTableOffset, 0, size) ||
      header.symbolCount > (size - header.symbolTableOffset) / symbolSize)
    return fail(malformed("the symbol table of " + number(header.symbolCount) +
                          " symbols at offset " + number(header.symbolTableOffset) +
                          " does not fit in the file (" + number(size) + " bytes)"));

  // A file may end with its symbol table: it then has no long names.
  const std::uint64_t stringsAt = header.symbolTableOffset + header.symbolCount * symbolSize;
  object->stringTableOffset_ = stringsAt;
  if (stringsAt == size)
    return object;
  const Expected<std::uint32_t> stringsSize = reader.u32(stringsAt);
  if (!stringsSize)
    return fail(malformed("the string table at offset " + number(stringsAt) +
                          " is cut off by the end of the file (" + number(size) + " bytes)"));
  // A size of 0 is how some writers say that the table holds no strings.
  const std::uint64_t tableSize = *stringsSize == 0 ? coff::stringTableSizeField : *stringsSize;
  if (tableSize < coff::stringTableSizeField)
    return fail(malformed("the string table at offset " + number(stringsAt) + " gives its size as " +
                          number(tableSize) + ", less than its own size field"));
  const Expected<std::string_view> table = reader.slice(stringsAt, tableSize);
  if (!table)
    return fail(malformed("the string table of " + number(tableSize) + " bytes at offset " +
                          number(stringsAt) + " lies beyond the end of the file (" +
                          number(size) + " bytes)"));
  object->hasStringTable_ = true;
  object->stringTable_ = *table;
  return object;
}

Expected<std::string_view> CoffObjectFile::stringAt(std::uint64_t offset) const {
  if (!hasStringTable_)
    return fail(malformed("the file has no string table"));
  if (offset < coff::stringTableSizeField)
    return fail(malformed("string-table offset " + number(offset) +
                          " lies within the table's size field"));
  Expected<std::string_view> text = ByteReader(stringTable_, std::endian::little).cString(offset);
  if (!text)
    return fail(malformed("in the string table at offset " + number(stringTableOffset_) + ": " +
                          text.error().message()));
  return *text;
}

Expected<std::string_view> CoffObjectFile::sectionName(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + number(index)));
  const std::string_view field = sections_[index].name;
  const Expected<std::optional<std::uint32_t>> offset = coff::longNameOffset(field);
  if (!offset)
    return fail(makeStringError("cannot read the name of section " + number(index) +
                                ": malformed COFF file: " + offset.error().message()));
  if (!*offset)
    return fieldText(field);
  Expected<std::string_view> name = stringAt(**offset);
  if (!name)
    return fail(makeStringError("cannot read the name of section " + number(index) + ": " +
                                name.error().message()));
  return *name;
}

Expected<std::string_view> CoffObjectFile::sectionContents(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + number(index)));
  const CoffSection& section = sections_[index];
  if (section.rawDataOffset == 0)
    return std::string_view();
  const Expected<std::string_view> contents =
      ByteReader(bytes_, std::endian::little).slice(section.rawDataOffset, section.rawDataSize);
  if (!contents)
    return fail(malformed("the contents of section " + number(index) + " (offset " +
                          number(section.rawDataOffset) + ", size " +
                          number(section.rawDataSize) + ") lie beyond the end of the file (" +
                          number(bytes_.size()) + " bytes)"));
  return *contents;
}

Expected<std::vector<std::string_view>> CoffObjectFile::definedGlobalSymbols() const {
  std::vector<std::string_view> names;
  const ByteReader reader(bytes_, std::endian::little);
  const std::uint64_t symbolSize = header_.symbolSize();
  // Each symbol is followed by its auxiliary records, which are no symbols of their own.
  for (std::uint64_t i = 0; i < header_.symbolCount;) {
    const Expected<CoffSymbol> symbol =
        coff::readSymbol(reader, header_.symbolTableOffset + i * symbolSize, header_.bigObj);
    if (!symbol)
      return fail(malformed(symbol.error().message()));
    const bool defined = symbol->sectionNumber > 0 || symbol->sectionNumber == coff::symAbsolute ||
                         (symbol->sectionNumber == coff::symUndefined && symbol->value != 0);
    if (symbol->storageClass == coff::symClassExternal && defined) {
      // A name of more than eight bytes: four zero bytes, then its string-table offset.
      const ByteReader field(symbol->name, std::endian::little);
      if (field.u32(0).value_or(1) == 0) {
        Expected<std::string_view> name = stringAt(field.u32(4).value_or(0));
        if (!name)
          return fail(makeStringError("cannot read the name of symbol " + number(i) + ": " +
                                      name.error().message()));
        names.push_back(*name);
      } else {
        names.push_back(fieldText(symbol->name));
      }
    }
    i += 1 + std::uint64_t{symbol->auxCount};
  }
  return names;
}

} // namespace support
