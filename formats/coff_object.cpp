// The COFF object reader: headers, section table, symbol and string tables checked on
// opening, names, contents and symbols checked on every request.
#include "formats/coff_object.h"

#include "formats/byte_io.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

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

Error tooLarge() {
  return makeStringError("the output would be too large for a COFF file (4 GiB)");
}

// Zeros that put the next section's contents at a 4-byte boundary, as the format advises
// for objects.
constexpr std::uint64_t contentsAlignment = 4;
constexpr std::string_view alignmentZeros{"\0\0\0", 3};

} // namespace

std::uint32_t coffSectionCharacteristics(const std::optional<SectionFlags>& flags) {
  using namespace coff;
  if (!flags)
    return scnInitializedData | scnAlign4Bytes | scnRead;
  std::uint32_t characteristics = scnAlign4Bytes | scnRead;
  const struct {
    bool when;
    std::uint32_t bits;
  } rules[] = {
      {!flags->has(SectionFlag::ReadOnly), scnWrite},
      {flags->has(SectionFlag::Code), scnContainsCode | scnExecute},
      {flags->has(SectionFlag::Data) || flags->has(SectionFlag::Debug), scnInitializedData},
      {flags->has(SectionFlag::Debug), scnDiscardable},
      {flags->has(SectionFlag::Exclude) || flags->has(SectionFlag::NoLoad), scnLinkRemove},
      {flags->has(SectionFlag::Share), scnShared},
      {flags->has(SectionFlag::Alloc) && !flags->has(SectionFlag::Load), scnUninitializedData},
  };
  for (const auto& [when, bits] : rules) {
    if (when)
      characteristics |= bits;
  }
  return characteristics;
}

Expected<std::unique_ptr<CoffObjectFile>> CoffObjectFile::create(std::string_view bytes) {
  const std::optional<coff::Identity> identity = coff::readIdentity(bytes);
  if (!identity)
    return fail(makeStringError("not an object file"));
  const ByteReader reader(bytes, std::endian::little);
  Expected<CoffHeader> decoded = coff::readFileHeader(reader, *identity);
  if (!decoded)
    return fail(malformed(decoded.error().message()));
  const CoffHeader header = *decoded;
  const std::uint64_t size = bytes.size();

  const std::uint64_t tableOffset = header.sectionTableOffset();
  const std::uint64_t recordSize = coff::sectionHeader.recordSize;
  if (!rangeFits(tableOffset, 0, size) || header.sectionCount > (size - tableOffset) / recordSize)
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
  // Sound headers and a sound section table make the file a COFF object; a fault in the
  // tables after them is the object's, met by whatever needs those tables, as an ELF file's
  // broken section-name table is.
  object->tablesFault_ = object->locateTables();
  return object;
}

std::string CoffObjectFile::locateTables() {
  const CoffHeader& header = header_;
  const std::uint64_t size = bytes_.size();
  if (header.symbolTableOffset == 0) {
    if (header.symbolCount != 0)
      return "the header counts " + number(header.symbolCount) +
             " symbols but gives no symbol table offset";
    return {};
  }
  const std::uint64_t symbolSize = header.symbolSize();
  if (!rangeFits(header.symbolTableOffset, 0, size) ||
      header.symbolCount > (size - header.symbolTableOffset) / symbolSize)
    return "the symbol table of " + number(header.symbolCount) + " symbols at offset " +
           number(header.symbolTableOffset) + " does not fit in the file (" + number(size) +
           " bytes)";

  // A file may end with its symbol table: it then has no long names. Fewer bytes after it
  // than the string table's size field takes are no string table either, as GNU reads them.
  const std::uint64_t stringsAt = header.symbolTableOffset + header.symbolCount * symbolSize;
  stringTableOffset_ = stringsAt;
  if (size - stringsAt < coff::stringTableSizeField)
    return {};
  const ByteReader reader(bytes_, std::endian::little);
  const std::uint32_t stringsSize = reader.u32(stringsAt).value_or(0);
  // A size of 0 is how some writers say that the table holds no strings.
  const std::uint64_t tableSize = stringsSize == 0 ? coff::stringTableSizeField : stringsSize;
  if (tableSize < coff::stringTableSizeField)
    return "the string table at offset " + number(stringsAt) + " gives its size as " +
           number(tableSize) + ", less than its own size field";
  const Expected<std::string_view> table = reader.slice(stringsAt, tableSize);
  if (!table)
    return "the string table of " + number(tableSize) + " bytes at offset " + number(stringsAt) +
           " lies beyond the end of the file (" + number(size) + " bytes)";
  hasStringTable_ = true;
  stringTable_ = *table;
  return {};
}

Expected<std::string_view> CoffObjectFile::stringAt(std::uint64_t offset) const {
  if (!tablesFault_.empty())
    return fail(malformed(tablesFault_));
  if (!hasStringTable_)
    return fail(malformed("the file has no string table"));
  if (offset < coff::stringTableSizeField)
    return fail(
        malformed("string-table offset " + number(offset) + " lies within the table's size field"));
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
  // An image's raw data is padded to the file alignment; the section's own bytes end at its
  // size in memory when that is less (beyond it lies uninitialised data).
  const bool image = header_.optionalHeaderSize != 0;
  const std::uint32_t size = image && section.virtualSize != 0
                                 ? std::min(section.rawDataSize, section.virtualSize)
                                 : section.rawDataSize;
  const Expected<std::string_view> contents =
      ByteReader(bytes_, std::endian::little).slice(section.rawDataOffset, size);
  if (!contents)
    return fail(malformed("the contents of section " + number(index) + " (offset " +
                          number(section.rawDataOffset) + ", size " + number(size) +
                          ") lie beyond the end of the file (" + number(bytes_.size()) +
                          " bytes)"));
  return *contents;
}

Expected<std::uint64_t> CoffObjectFile::sectionOffset(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + number(index)));
  return std::uint64_t{sections_[index].rawDataOffset};
}

std::uint64_t CoffObjectFile::copyPadding(std::size_t index) const {
  if (index >= sections_.size())
    return 0;
  const std::uint64_t alignment = coff::sectionAlignment(sections_[index].characteristics);
  return std::max<std::uint64_t>(alignment, contentsAlignment) - 1;
}

Expected<std::vector<std::string_view>> CoffObjectFile::definedGlobalSymbols() const {
  if (!tablesFault_.empty())
    return fail(malformed(tablesFault_));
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

Error CoffObjectFile::shiftLongName(std::string& headers, std::uint64_t recordOffset,
                                    std::size_t index, std::uint64_t shift) const {
  const Expected<std::optional<std::uint32_t>> offset =
      coff::longNameOffset(sections_[index].name);
  if (!offset)
    return makeStringError("cannot read the name of section " + number(index) +
                           ": malformed COFF file: " + offset.error().message());
  if (!*offset)
    return Error::success();
  const std::uint64_t moved = std::uint64_t{**offset} + shift;
  // A name that GNU could read must stay readable; one that needed base-64 already keeps it.
  if (moved > std::numeric_limits<std::uint32_t>::max() ||
      (**offset <= coff::maxDecimalNameOffset && moved > coff::maxDecimalNameOffset))
    return makeStringError("cannot add sections: the name of section " + number(index) +
                           " lies at string-table offset " + number(**offset) +
                           ", too close to the largest offset that GNU tools read (" +
                           number(coff::maxDecimalNameOffset) + ") to move");
  std::string field = coff::longNameField(static_cast<std::uint32_t>(moved));
  field.resize(coff::inlineNameSize, '\0');
  headers.replace(recordOffset + coff::sectionHeader.name.offset, coff::inlineNameSize, field);
  return Error::success();
}

Expected<std::string> CoffObjectFile::shiftedSymbolNames(std::uint64_t shift) const {
  const std::uint64_t symbolSize = header_.symbolSize();
  std::string symbols(bytes_.substr(header_.symbolTableOffset, header_.symbolCount * symbolSize));
  const ByteReader reader(symbols, std::endian::little);
  const coff::SymbolLayout& layout = header_.bigObj ? coff::bigObjSymbol : coff::symbol;
  // Each symbol is followed by its auxiliary records, whose bytes are no names.
  for (std::uint64_t i = 0; i < header_.symbolCount;) {
    const std::uint64_t at = i * symbolSize;
    if (reader.u32(at + coff::symbolNameZeros.offset).value_or(1) == 0) {
      const std::uint64_t offset = reader.u32(at + coff::symbolNameOffset.offset).value_or(0);
      if (coff::placeField(symbols, at, coff::symbolNameOffset, offset + shift))
        return fail(tooLarge());
    }
    i += 1 + readField(reader, at, layout.auxCount).value_or(0);
  }
  return symbols;
}

Expected<OutputImage> CoffObjectFile::addSections(std::span<const NewSection> sections,
                                                  const MemoryBuffer* inputSource) const {
  if (!tablesFault_.empty())
    return fail(malformed(tablesFault_));
  if (header_.optionalHeaderSize != 0)
    return fail(makeStringError("cannot add sections to a COFF file with an optional header "
                                "(an executable image rather than an object)"));
  const std::uint64_t maxSections = header_.bigObj ? coff::maxBigObjSections : coff::maxSections;
  if (sections.size() > maxSections - sections_.size())
    return fail(makeStringError("a COFF " + std::string(header_.bigObj ? "big object" : "object") +
                                " holds at most " + number(maxSections) + " sections; " +
                                number(sections_.size()) + " and " + number(sections.size()) +
                                " new ones are too many"));

  std::unordered_set<std::string_view> names;
  names.reserve(sections_.size() + sections.size());
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    Expected<std::string_view> name = sectionName(i);
    if (!name)
      return fail(std::move(name.error()));
    names.insert(*name);
  }
  for (const NewSection& section : sections) {
    if (!names.insert(section.name).second)
      return fail(makeStringError("section '" + section.name + "' already exists"));
    if (section.name.find('\0') != std::string::npos)
      return fail(makeStringError("a COFF section name cannot hold a NUL byte"));
  }

  // The new section records go right after the old ones, which moves everything from the
  // end of the old table on; the new long names go at the end of the string table, which
  // moves what follows it (normally nothing). Without a string table one is made where it
  // belongs, right after the symbol table, or at the end of the input when there is no
  // symbol table, whose offset (with no symbols) then points at it, as GNU objcopy does
  // for an object without symbols.
  const std::string_view bytes = bytes_;
  const std::uint64_t tableEnd =
      header_.sectionTableOffset() + sections_.size() * coff::sectionHeader.recordSize;
  const std::uint64_t tableGrowth = sections.size() * coff::sectionHeader.recordSize;
  const std::uint64_t stringsBase =
      hasStringTable_ ? stringTable_.size() : coff::stringTableSizeField;
  std::string newStrings;
  // Where each new section's long name begins in newStrings; none for a short name.
  std::vector<std::optional<std::uint64_t>> newNameAt;
  newNameAt.reserve(sections.size());
  std::uint64_t lastNameAt = 0;
  for (const NewSection& section : sections) {
    // A short name that begins with "/" would read as a string-table offset.
    if (section.name.size() <= coff::inlineNameSize && !section.name.starts_with('/')) {
      newNameAt.emplace_back();
      continue;
    }
    lastNameAt = newStrings.size();
    newNameAt.emplace_back(lastNameAt);
    newStrings.append(section.name).push_back('\0');
  }
  if (stringsBase + newStrings.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(tooLarge());
  const bool growStrings = !newStrings.empty();
  // GNU binutils read only the decimal form of a long name, "/" and at most seven digits.
  // Names appended to a string table that already reaches past that would need the base-64
  // form, so they go before the old strings instead, as GNU objcopy puts section names
  // first: every old string moves by their size, and so do the offsets that refer to one,
  // the long names of symbols and of the old sections.
  const bool namesFirst = growStrings && stringsBase + lastNameAt > coff::maxDecimalNameOffset;
  const std::uint64_t newNamesBase = namesFirst ? coff::stringTableSizeField : stringsBase;
  const std::uint64_t oldStringsShift = namesFirst ? newStrings.size() : 0;
  std::vector<std::string> nameFields;
  nameFields.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i)
    nameFields.push_back(newNameAt[i] ? coff::longNameField(static_cast<std::uint32_t>(
                                            newNameAt[i].value() + newNamesBase))
                                      : sections[i].name);
  const bool hasSymbolTable = header_.symbolTableOffset != 0;
  // Where the new names go in the input: what lies from here on moves by their size.
  const std::uint64_t stringsEnd = hasStringTable_  ? stringTableOffset_ + stringTable_.size()
                                   : hasSymbolTable ? stringTableOffset_
                                                    : bytes.size();
  const std::uint64_t stringsGrowth =
      growStrings ? newStrings.size() + (hasStringTable_ ? 0 : coff::stringTableSizeField) : 0;

  // Where a file pointer of the input points in the output. The headers do not move, but
  // nothing that a pointer refers to may lie in them (checked below).
  auto moved = [&](std::uint64_t offset) -> std::uint64_t {
    if (offset == 0 || offset < tableEnd)
      return offset;
    return offset + tableGrowth + (offset >= stringsEnd ? stringsGrowth : 0);
  };
  auto withinHeaders = [&](std::uint64_t offset, bool used) {
    return used && offset != 0 && offset < tableEnd;
  };

  std::string headers(bytes.substr(0, tableEnd));
  const coff::SectionHeaderLayout& record = coff::sectionHeader;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const CoffSection& section = sections_[i];
    const struct {
      const char* what;
      coff::Field field;
      std::uint32_t offset;
      bool used;
    } pointers[] = {
        {"contents", record.rawDataOffset, section.rawDataOffset, section.rawDataSize != 0},
        {"relocations", record.relocationsOffset, section.relocationsOffset,
         section.relocationCount != 0},
        {"line numbers", record.lineNumbersOffset, section.lineNumbersOffset,
         section.lineNumberCount != 0},
    };
    const std::uint64_t at = header_.sectionTableOffset() + i * record.recordSize;
    if (namesFirst) {
      if (Error error = shiftLongName(headers, at, i, oldStringsShift))
        return fail(std::move(error));
    }
    for (const auto& pointer : pointers) {
      if (withinHeaders(pointer.offset, pointer.used))
        return fail(malformed("the " + std::string(pointer.what) + " of section " + number(i) +
                              " at offset " + number(pointer.offset) + " lie within the headers"));
      if (coff::placeField(headers, at, pointer.field, moved(pointer.offset)))
        return fail(tooLarge());
    }
  }
  if (withinHeaders(header_.symbolTableOffset, hasSymbolTable))
    return fail(malformed("the symbol table at offset " + number(header_.symbolTableOffset) +
                          " lies within the headers"));
  // The symbol table lies before the string table, so the new names never move it, not
  // even when it is empty and ends the file just where a new string table begins.
  const std::uint64_t symbolTableOffset =
      hasSymbolTable ? header_.symbolTableOffset + tableGrowth
                     : (growStrings ? bytes.size() + tableGrowth : 0);
  const coff::Field countField =
      header_.bigObj ? coff::bigObjHeader.sectionCount : coff::fileHeader.sectionCount;
  const coff::Field symbolsField =
      header_.bigObj ? coff::bigObjHeader.symbolTableOffset : coff::fileHeader.symbolTableOffset;
  if (coff::placeField(headers, 0, countField, sections_.size() + sections.size()) ||
      coff::placeField(headers, 0, symbolsField, symbolTableOffset))
    return fail(tooLarge());

  // The new records, with their contents after the rest of the input.
  std::uint64_t cursor = bytes.size() + tableGrowth + stringsGrowth;
  std::vector<std::uint64_t> padding;
  padding.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const NewSection& section = sections[i];
    const std::uint64_t start = *alignUp(cursor, contentsAlignment);
    padding.push_back(start - cursor);
    if (!rangeFits(start, section.contents.size(), std::numeric_limits<std::uint32_t>::max()))
      return fail(tooLarge());
    CoffSection added;
    added.name = nameFields[i];
    added.rawDataSize = static_cast<std::uint32_t>(section.contents.size());
    // An empty section has no raw data, and so no file pointer.
    added.rawDataOffset = section.contents.empty() ? 0 : static_cast<std::uint32_t>(start);
    added.characteristics = coffSectionCharacteristics(section.flags);
    coff::appendSectionHeader(headers, added);
    cursor = start + section.contents.size();
  }

  OutputImage image;
  image.addOwned(std::move(headers));
  if (!growStrings) {
    image.addView({bytes.substr(tableEnd), inputSource});
  } else {
    std::string sizeField;
    const std::uint64_t oldStrings = hasStringTable_ ? stringTable_.size() : 0;
    const std::uint64_t stringsAt = hasStringTable_ ? stringTableOffset_ : stringsEnd;
    ByteWriter::u32(sizeField, static_cast<std::uint32_t>(stringsBase + newStrings.size()),
                    std::endian::little);
    if (namesFirst) {
      Expected<std::string> symbols = shiftedSymbolNames(oldStringsShift);
      if (!symbols)
        return fail(std::move(symbols.error()));
      const std::uint64_t symbolsEnd = header_.symbolTableOffset + symbols->size();
      image.addView({bytes.substr(tableEnd, header_.symbolTableOffset - tableEnd), inputSource});
      image.addOwned(std::move(*symbols));
      image.addView({bytes.substr(symbolsEnd, stringsAt - symbolsEnd), inputSource});
      image.addOwned(std::move(sizeField));
      image.addOwned(std::move(newStrings));
      image.addView({stringTable_.substr(coff::stringTableSizeField), inputSource});
    } else {
      image.addView({bytes.substr(tableEnd, stringsAt - tableEnd), inputSource});
      image.addOwned(std::move(sizeField));
      if (oldStrings > coff::stringTableSizeField)
        image.addView({stringTable_.substr(coff::stringTableSizeField), inputSource});
      image.addOwned(std::move(newStrings));
    }
    image.addView({bytes.substr(stringsEnd), inputSource});
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    image.addView({alignmentZeros.substr(0, padding[i])});
    image.addView({sections[i].contents, sections[i].source});
  }
  return image;
}

} // namespace support
