// The ELF object file: header and section header table checked on opening, names,
// contents and symbols checked on every request; sections added after the existing ones.
#include "formats/elf_object.h"

#include "formats/byte_io.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

namespace support {
namespace {

// Callers that add context to an error which already went through here use makeStringError
// instead, so that the prefix does not appear twice.
Error malformed(std::string message) {
  return makeStringError("malformed ELF file: " + std::move(message));
}

// The name of the section-name table that is created for an input without one.
constexpr std::string_view nameTableName = ".shstrtab";

// Shared by the three places in addSections where an offset, a section header or a file header
// field may not fit.
Error tooLarge() {
  return makeStringError("the output would be too large for a 32-bit ELF file");
}

} // namespace

// Checks go from the outside in, each one making the next read possible: the identity gives the
// class, the class gives the header size, and the header gives the table. Section contents and
// names are not examined here, so a file with a bad name still opens and fails when that name is
// requested.
Expected<std::unique_ptr<ElfObjectFile>> ElfObjectFile::create(std::string_view bytes) {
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
    // The section count and the name table index stay 0 here, which addSections later takes as a
    // file without a name table.
    return std::unique_ptr<ElfObjectFile>(new ElfObjectFile(bytes, header, std::move(sections)));
  }

  const std::uint64_t entrySize = header.sectionHeaderSize();
  // The loop below steps through the table by entrySize, so any other stride would decode the
  // wrong bytes.
  if (header.shentsize != entrySize)
    return fail(malformed("e_shentsize is " + std::to_string(header.shentsize) + ", expected " +
                          std::to_string(entrySize)));
  // Only the first entry is required to fit at this point, because the real count may be stored in
  // it. Passing also means that shoff is within the file, so the subtraction in the later count
  // check cannot wrap.
  if (!rangeFits(header.shoff, entrySize, bytes.size()))
    return fail(malformed("the section header table at offset " + std::to_string(header.shoff) +
                          " lies beyond the end of the file (" + std::to_string(bytes.size()) +
                          " bytes)"));

  const Expected<SectionHeader> section0 =
      elf::readSectionHeader(reader, header.shoff, header.is64);
  if (!section0)
    return fail(malformed(section0.error().message()));

  // Under extended numbering e_shnum is 0 and the count is in section 0's sh_size; likewise
  // SHN_XINDEX in e_shstrndx sends the reader to its sh_link. The resolved name table index is not
  // compared with the count here; stringAt and sectionContents refuse one that is out of range.
  header.sectionCount = header.rawShnum != 0 ? header.rawShnum : section0->size;
  header.nameTableIndex = header.rawShstrndx == SHN_XINDEX ? section0->link : header.rawShstrndx;
  if (header.sectionCount == 0)
    return fail(malformed("extended section numbering gives a section count of 0"));
  // Dividing avoids the overflow that multiplying a 64-bit count from the file could cause. With
  // 1000 bytes, a table at 680 and 64-byte entries, 320 / 64 allows 5 sections and refuses 6. This
  // has to come before the reserve, which would otherwise request memory for whatever count the
  // file states.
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
  return std::unique_ptr<ElfObjectFile>(new ElfObjectFile(bytes, header, std::move(sections)));
}

Expected<std::string_view> ElfObjectFile::sectionContents(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + std::to_string(index)));
  const SectionHeader& section = sections_[index];
  // Such a section, .bss for example, takes no space in the file and its size describes memory
  // alone. Slicing by that size would return unrelated bytes or fail, so the result is empty and
  // successful.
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

Expected<std::string_view> ElfObjectFile::stringAt(std::size_t tableIndex,
                                                std::uint32_t offset) const {
  if (tableIndex >= sections_.size())
    return fail(malformed("string table index " + std::to_string(tableIndex) +
                          " is out of range (" + std::to_string(sections_.size()) + " sections)"));
  // sectionContents would succeed with an empty view for this type, so the case is refused here
  // with a message that names the real cause.
  if (sections_[tableIndex].type == SHT_NOBITS)
    return fail(
        malformed("string table section " + std::to_string(tableIndex) + " has no contents"));
  Expected<std::string_view> table = sectionContents(tableIndex);
  if (!table)
    return fail(std::move(table.error()));
  // The reader covers just the table's bytes, so a string cannot run on into whatever follows the
  // table in the file.
  Expected<std::string_view> text = ByteReader(*table, header_.order).cString(offset);
  if (!text)
    return fail(malformed("in string table section " + std::to_string(tableIndex) + ": " +
                          text.error().message()));
  return *text;
}

Expected<std::string_view> ElfObjectFile::sectionName(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + std::to_string(index)));
  const std::uint32_t nameOffset = sections_[index].name;
  // Without a name table, a name offset of 0 means an unnamed section. Any other offset points
  // nowhere and is an error; addSections depends on this when it creates a table.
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

// Uses the first SHT_SYMTAB section and returns the names in table order, without removing
// duplicates. A file without such a section gives an empty list, not an error, and one bad record
// or name fails the whole request.
Expected<std::vector<std::string_view>> ElfObjectFile::definedGlobalSymbols() const {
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
  // Together with the entry size check this guarantees that the loop ends exactly at the end of
  // the table: 72 bytes hold three ELF64 symbols, 80 bytes are refused.
  if (contents->size() % symbolSize != 0)
    return fail(malformed("the symbol table's size " + std::to_string(contents->size()) +
                          " is not a multiple of its entry size"));

  const ByteReader symbols(*contents, header_.order);
  for (std::uint64_t offset = 0; offset < contents->size(); offset += symbolSize) {
    const Expected<ElfSymbol> symbol = elf::readSymbol(symbols, offset, header_.is64);
    if (!symbol)
      return fail(malformed(symbol.error().message()));
    // The binding is the upper four bits of st_info in both classes, so the ELF64 macro serves
    // ELF32 too: 0x12 gives 1, STB_GLOBAL.
    const unsigned binding = ELF64_ST_BIND(symbol->info);
    // Every section index but SHN_UNDEF counts as defined, including special ones such as SHN_ABS
    // and SHN_COMMON. Names of skipped symbols are not read, so a bad name on a local symbol does
    // no harm.
    if (symbol->sectionIndex == SHN_UNDEF ||
        (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
      continue;
    // A symbol table's sh_link holds the index of its string table, which need not be the
    // section-name table.
    Expected<std::string_view> name = stringAt(symtab.link, symbol->name);
    if (!name)
      return fail(makeStringError("cannot read the name of symbol " +
                                  std::to_string(offset / symbolSize) + ": " +
                                  name.error().message()));
    names.push_back(*name);
  }
  return names;
}


// Returns the stored offset without comparing it to the file size; sectionContents does that
// comparison for the contents.
Expected<std::uint64_t> ElfObjectFile::sectionOffset(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + std::to_string(index)));
  return sections_[index].offset;
}

// Absent flags and an empty set differ: the first gives 0, the second SHF_WRITE. Alloc with Code
// and ReadOnly gives 0x2 | 0x4 = 0x6, and without ReadOnly 0x7.
std::uint64_t elfSectionFlags(const std::optional<SectionFlags>& flags) {
  if (!flags)
    return 0;
  const struct {
    SectionFlag name;
    std::uint64_t elfFlag;
  } meanings[] = {
      {SectionFlag::Alloc, SHF_ALLOC},     {SectionFlag::Code, SHF_EXECINSTR},
      {SectionFlag::Exclude, SHF_EXCLUDE}, {SectionFlag::Merge, SHF_MERGE},
      {SectionFlag::Strings, SHF_STRINGS},
  };
  // SHF_WRITE is the absence of "readonly".
  std::uint64_t elfFlags = flags->has(SectionFlag::ReadOnly) ? 0 : SHF_WRITE;
  for (const auto& [name, elfFlag] : meanings)
    if (flags->has(name))
      elfFlags |= elfFlag;
  return elfFlags;
}

// Everything new goes behind the input's bytes, so existing file offsets stay valid, and new
// section headers go behind the existing ones, so section indices held in links and symbols do
// too. The old section header table and name table remain in the file as bytes that the new header
// no longer refers to.
Expected<OutputImage> ElfObjectFile::addSections(std::span<const NewSection> sections,
                                                 const MemoryBuffer* inputSource) const {
  const ElfObjectFile& input = *this;
  const ElfHeader& elf = header_;
  const std::endian order = elf.order;

  std::unordered_set<std::string_view> names;
  names.reserve(input.sectionCount() + sections.size());
  for (std::size_t i = 0; i < input.sectionCount(); ++i) {
    Expected<std::string_view> name = input.sectionName(i);
    if (!name)
      return fail(std::move(name.error()));
    // The result is ignored because the input may repeat names. A new section is refused when its
    // name matches an existing one or an earlier one in the same request.
    names.insert(*name);
  }
  for (const NewSection& section : sections) {
    if (!names.insert(section.name).second)
      return fail(
          makeStringError("section '" + section.name + "' already exists"));
  }

  const std::string_view bytes = input.bytes();
  // The output in the order it is written: the header, the rest of the input unchanged, the
  // new sections' contents, the input's section names and the new ones, zeros that align
  // the section header table, and that table.
  struct {
    std::string header;
    std::vector<OutputPiece> sectionContents;
    OutputPiece oldNames;
    std::string newNames;
    std::string padding;
    std::string sectionTable;
  } parts;

  // A copy, since the name table's header and section 0 are changed below while this object stays
  // as it was.
  std::vector<SectionHeader> table(input.sections().begin(), input.sections().end());
  // An input without sections gets the null section that every section table starts with.
  if (table.empty())
    table.emplace_back();
  // Without a section-name table every existing section is unnamed (sectionName would have
  // failed otherwise), so a new table that starts with the empty name serves them as well.
  const bool createNameTable = elf.nameTableIndex == SHN_UNDEF;
  if (createNameTable) {
    // The explicit length is needed: a view made from the literal alone would stop at the NUL and
    // be empty.
    parts.oldNames = {std::string_view("\0", 1)};
  } else {
    Expected<std::string_view> oldNames = input.sectionContents(elf.nameTableIndex);
    if (!oldNames)
      return fail(std::move(oldNames.error()));
    // The old names stay in front of the new ones, so the name offsets in the existing section
    // headers need no change.
    parts.oldNames = {*oldNames, inputSource};
  }

  // Appends the name and returns where it starts, so it must be called once per section. In a
  // newly created table the first name, say ".abc", gets offset 1 and the next one 1 + 5 = 6.
  auto nameOffset = [&](std::string_view name) -> Expected<std::uint32_t> {
    const std::uint64_t offset = parts.oldNames.bytes.size() + parts.newNames.size();
    if (offset > std::numeric_limits<std::uint32_t>::max())
      return fail(makeStringError("the section-name table would exceed 4 GiB"));
    parts.newNames.append(name);
    parts.newNames.push_back('\0');
    return static_cast<std::uint32_t>(offset);
  };

  // The output offset of the next piece. It starts at the input's size because the patched header
  // is as long as the old one, and it must advance in the same order in which the pieces join the
  // image at the end.
  std::uint64_t cursor = bytes.size();
  parts.sectionContents.reserve(sections.size());
  for (const NewSection& section : sections) {
    SectionHeader header;
    Expected<std::uint32_t> name = nameOffset(section.name);
    if (!name)
      return fail(std::move(name.error()));
    header.name = *name;
    header.type = SHT_PROGBITS;
    header.flags = elfSectionFlags(section.flags);
    header.offset = cursor;
    header.size = section.contents.size();
    // An alignment of 1 lets the contents follow each other without padding, so cursor grows by
    // exactly their size.
    header.addralign = 1;
    table.push_back(header);
    parts.sectionContents.push_back({section.contents, section.source});
    cursor += section.contents.size();
  }

  std::uint64_t nameTableIndex = elf.nameTableIndex;
  // The created table comes after the new sections: an input with 5 sections and 2 new ones gets
  // it at index 7. Its own name must be added before the table's size is taken below, and its
  // offset and size are filled in there.
  if (createNameTable) {
    SectionHeader header;
    Expected<std::uint32_t> name = nameOffset(nameTableName);
    if (!name)
      return fail(std::move(name.error()));
    header.name = *name;
    header.type = SHT_STRTAB;
    header.addralign = 1;
    nameTableIndex = table.size();
    table.push_back(header);
  }
  // Applies to an existing name table as well, which thereby moves to the end of the file. The
  // reference stays valid because nothing is added to the vector from here on.
  SectionHeader& nameTable = table[nameTableIndex];
  nameTable.offset = cursor;
  nameTable.size = parts.oldNames.bytes.size() + parts.newNames.size();
  cursor += nameTable.size;

  const std::uint64_t alignment = elf::addressSize(elf.is64);
  const std::optional<std::uint64_t> tableOffset = alignUp(cursor, alignment);
  if (!tableOffset)
    return fail(makeStringError("offset " + std::to_string(cursor) +
                                                  " cannot be aligned to " +
                                                  std::to_string(alignment) + " bytes"));
  // For ELF64 a cursor of 1003 gives a table offset of 1008 and five zero bytes.
  parts.padding.assign(*tableOffset - cursor, '\0');
  // The table is the last piece, so if its end fits in 32 bits, the offsets assigned above fit
  // too.
  if (!elf.is64 && !rangeFits(*tableOffset, table.size() * elf.sectionHeaderSize(),
                                       std::numeric_limits<std::uint32_t>::max()))
    return fail(tooLarge());

  // Counts and indices from SHN_LORESERVE on no longer fit the header's 16-bit fields.
  std::uint16_t shnum = static_cast<std::uint16_t>(table.size());
  std::uint16_t shstrndx = static_cast<std::uint16_t>(nameTableIndex);
  // SHN_LORESERVE is 0xff00, so 65279 sections still fit e_shnum, while 65280 store 0 there and
  // the count in section 0. If the count fits but the input had e_shnum 0, section 0's size is
  // cleared so that no old count is left in it.
  if (table.size() >= SHN_LORESERVE) {
    shnum = 0;
    table[0].size = table.size();
  } else if (elf.rawShnum == 0) {
    table[0].size = 0;
  }
  // Decided apart from the count: a file with very many sections whose name table has a low index
  // still stores that index directly.
  if (nameTableIndex >= SHN_LORESERVE) {
    shstrndx = SHN_XINDEX;
    table[0].link = static_cast<std::uint32_t>(nameTableIndex);
  } else if (elf.rawShstrndx == SHN_XINDEX) {
    table[0].link = 0;
  }

  parts.sectionTable.reserve(table.size() * elf.sectionHeaderSize());
  // Must follow the changes to section 0 and the name table's header, as the records are encoded
  // here for good.
  for (const SectionHeader& header : table) {
    if (Error error =
            elf::appendSectionHeader(parts.sectionTable, header, elf.is64, order))
      return fail(tooLarge());
  }

  // The header keeps every field but where the section header table is and what it holds.
  // An input without a section table may hold any e_shentsize; the new table needs its own.
  const elf::FileHeaderLayout& layout = elf::fileHeaderLayout(elf.is64);
  // The header is copied because its fields are patched; program header fields, entry point and
  // flags pass through untouched.
  parts.header.assign(bytes.substr(0, elf.headerSize()));
  const struct {
    Field field;
    std::uint64_t value;
  } patches[] = {
      {layout.shoff, *tableOffset},
      {layout.shentsize, elf.sectionHeaderSize()},
      {layout.shnum, shnum},
      {layout.shstrndx, shstrndx},
  };
  // placeField refuses a value wider than its field, such as a table offset beyond 4 bytes in
  // ELF32.
  for (const auto& [field, value] : patches) {
    if (Error error = placeField(parts.header, 0, field, value, order))
      return fail(tooLarge());
  }
  // The order here has to match the offsets computed with cursor. The first two pieces together
  // are as long as the input, which is where the first new section was placed.
  OutputImage image;
  image.addOwned(std::move(parts.header));
  image.addView({bytes.substr(elf.headerSize()), inputSource});
  for (const OutputPiece& piece : parts.sectionContents)
    image.addView(piece);
  // Old and new names must be adjacent, since a single section header describes both as one table.
  image.addView(parts.oldNames);
  image.addOwned(std::move(parts.newNames));
  image.addOwned(std::move(parts.padding));
  image.addOwned(std::move(parts.sectionTable));
  return image;
}

} // namespace support
