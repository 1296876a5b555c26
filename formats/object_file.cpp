// The ELF object reader: header and section header table checked on opening, names,
// contents and symbols checked on every request.
#include "formats/object_file.h"

#include "formats/ar_format.h"
#include "formats/byte_io.h"

#include <optional>
#include <string>

namespace support {
namespace {

Error malformed(std::string message) {
  return makeStringError("malformed ELF file: " + std::move(message));
}

} // namespace

BinaryKind identifyBinary(std::string_view bytes) {
  if (bytes.starts_with(ar::magic) || bytes.starts_with(ar::thinMagic))
    return BinaryKind::Archive;
  const std::optional<elf::Identity> identity = elf::readIdentity(bytes);
  if (identity && bytes.size() >= elf::fileHeaderLayout(identity->is64).recordSize)
    return BinaryKind::ElfObject;
  return BinaryKind::Unknown;
}

Expected<std::unique_ptr<ObjectFile>> ObjectFile::create(std::string_view bytes) {
  const std::optional<elf::Identity> identity = elf::readIdentity(bytes);
  if (!identity)
    return fail(makeStringError("not an object file"));

  const std::uint64_t headerSize = elf::fileHeaderLayout(identity->is64).recordSize;
  if (bytes.size() < headerSize)
    return fail(malformed("the ELF header is truncated (" + std::to_string(bytes.size()) + " of " +
                          std::to_string(headerSize) + " bytes)"));

  const ByteReader reader(bytes, identity->order);
  Expected<ElfHeader> decoded = elf::readFileHeader(reader, *identity);
  if (!decoded)
    return fail(malformed(decoded.error().message()));
  ElfHeader header = *decoded;

  std::vector<SectionHeader> sections;
  if (header.shoff == 0) {
    // No section header table: an object without sections.
    if (header.rawShnum != 0)
      return fail(malformed("e_shnum is " + std::to_string(header.rawShnum) +
                            " but there is no section header table"));
    return std::unique_ptr<ObjectFile>(new ObjectFile(bytes, header, std::move(sections)));
  }

  const std::uint64_t entrySize = header.sectionHeaderSize();
  if (header.shentsize != entrySize)
    return fail(malformed("e_shentsize is " + std::to_string(header.shentsize) + ", expected " +
                          std::to_string(entrySize)));
  if (!rangeFits(header.shoff, entrySize, bytes.size()))
    return fail(malformed("the section header table at offset " + std::to_string(header.shoff) +
                          " lies beyond the end of the file (" + std::to_string(bytes.size()) +
                          " bytes)"));

  const Expected<SectionHeader> section0 =
      elf::readSectionHeader(reader, header.shoff, header.is64);
  if (!section0)
    return fail(malformed(section0.error().message()));

  header.sectionCount = header.rawShnum != 0 ? header.rawShnum : section0->size;
  header.nameTableIndex = header.rawShstrndx == SHN_XINDEX ? section0->link : header.rawShstrndx;
  if (header.sectionCount == 0)
    return fail(malformed("extended section numbering gives a section count of 0"));
  if (header.sectionCount > (bytes.size() - header.shoff) / entrySize)
    return fail(malformed("the section header table of " + std::to_string(header.sectionCount) +
                          " entries at offset " + std::to_string(header.shoff) +
                          " does not fit in the file (" + std::to_string(bytes.size()) +
                          " bytes)"));

  sections.reserve(header.sectionCount);
  for (std::uint64_t i = 0; i < header.sectionCount; ++i) {
    Expected<SectionHeader> section =
        elf::readSectionHeader(reader, header.shoff + i * entrySize, header.is64);
    if (!section)
      return fail(malformed(section.error().message()));
    sections.push_back(*section);
  }
  return std::unique_ptr<ObjectFile>(new ObjectFile(bytes, header, std::move(sections)));
}

Expected<std::string_view> ObjectFile::sectionContents(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + std::to_string(index)));
  const SectionHeader& section = sections_[index];
  if (section.type == SHT_NOBITS)
    return std::string_view();
  const Expected<std::string_view> contents =
      ByteReader(bytes_, header_.order).slice(section.offset, section.size);
  if (!contents)
    return fail(malformed("the contents of section " + std::to_string(index) + " (offset " +
                          std::to_string(section.offset) + ", size " +
                          std::to_string(section.size) + ") lie beyond the end of the file (" +
                          std::to_string(bytes_.size()) + " bytes)"));
  return *contents;
}

Expected<std::string_view> ObjectFile::stringAt(std::size_t tableIndex,
                                                std::uint32_t offset) const {
  if (tableIndex >= sections_.size())
    return fail(malformed("string table index " + std::to_string(tableIndex) +
                          " is out of range (" + std::to_string(sections_.size()) + " sections)"));
  if (sections_[tableIndex].type == SHT_NOBITS)
    return fail(
        malformed("string table section " + std::to_string(tableIndex) + " has no contents"));
  Expected<std::string_view> table = sectionContents(tableIndex);
  if (!table)
    return fail(std::move(table.error()));
  Expected<std::string_view> text = ByteReader(*table, header_.order).cString(offset);
  if (!text)
    return fail(malformed("in string table section " + std::to_string(tableIndex) + ": " +
                          text.error().message()));
  return *text;
}

Expected<std::string_view> ObjectFile::sectionName(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + std::to_string(index)));
  const std::uint32_t nameOffset = sections_[index].name;
  if (header_.nameTableIndex == SHN_UNDEF) {
    if (nameOffset == 0)
      return std::string_view();
    return fail(malformed("section " + std::to_string(index) +
                          " has a name but the file has no section-name table"));
  }
  Expected<std::string_view> name = stringAt(header_.nameTableIndex, nameOffset);
  if (!name)
    return fail(makeStringError("cannot read the name of section " + std::to_string(index) + ": " +
                                name.error().message()));
  return *name;
}

Expected<std::vector<std::string_view>> ObjectFile::definedGlobalSymbols() const {
  std::vector<std::string_view> names;
  std::size_t symtabIndex = 0;
  while (symtabIndex < sections_.size() && sections_[symtabIndex].type != SHT_SYMTAB)
    ++symtabIndex;
  if (symtabIndex == sections_.size())
    return names;

  const SectionHeader& symtab = sections_[symtabIndex];
  const std::uint64_t symbolSize = elf::symbolLayout(header_.is64).recordSize;
  if (symtab.entsize != symbolSize)
    return fail(malformed("the symbol table's entry size is " + std::to_string(symtab.entsize) +
                          ", expected " + std::to_string(symbolSize)));
  Expected<std::string_view> contents = sectionContents(symtabIndex);
  if (!contents)
    return fail(std::move(contents.error()));
  if (contents->size() % symbolSize != 0)
    return fail(malformed("the symbol table's size " + std::to_string(contents->size()) +
                          " is not a multiple of its entry size"));

  const ByteReader symbols(*contents, header_.order);
  for (std::uint64_t offset = 0; offset < contents->size(); offset += symbolSize) {
    const Expected<ElfSymbol> symbol = elf::readSymbol(symbols, offset, header_.is64);
    if (!symbol)
      return fail(malformed(symbol.error().message()));
    const unsigned binding = ELF64_ST_BIND(symbol->info);
    if (symbol->sectionIndex == SHN_UNDEF ||
        (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
      continue;
    Expected<std::string_view> name = stringAt(symtab.link, symbol->name);
    if (!name)
      return fail(makeStringError("cannot read the name of symbol " +
                                  std::to_string(offset / symbolSize) + ": " +
                                  name.error().message()));
    names.push_back(*name);
  }
  return names;
}

} // namespace support
