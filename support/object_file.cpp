// The ELF object reader: header and section header table checked on opening, names,
// contents and symbols checked on every request.
#include "support/object_file.h"

#include "support/byte_io.h"

#include <elf.h>
#include <optional>
#include <string>

namespace support {
namespace {

// Decodes ELF objects of either class and byte order held in memory. The identity bytes pick the
// class and order, and a cursor over a byte reader then decodes the header and the section headers
// field by field. Opening an object stores the decoded table, and later requests for contents,
// strings, names and symbols index that table and return views into the original bytes, so those
// bytes must outlive the object and its results. The magic literal is split because "\x7fE" would
// read E as another hex digit.
constexpr std::string_view elfMagic = "\x7f"
                                      "ELF";
constexpr std::string_view archiveMagic = "!<arch>\n";
constexpr std::string_view thinArchiveMagic = "!<thin>\n";

// The class and byte order of e_ident, or nothing when they are not valid ELF values.
struct Identity {
  bool is64;
  std::endian order;
};

std::optional<Identity> readIdentity(std::string_view bytes) {
  // The length test comes first, so the class and data bytes indexed below are sure to exist.
  if (bytes.size() < EI_NIDENT || !bytes.starts_with(elfMagic))
    return std::nullopt;
  const auto elfClass = static_cast<unsigned char>(bytes[EI_CLASS]);
  const auto data = static_cast<unsigned char>(bytes[EI_DATA]);
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) ||
      (data != ELFDATA2LSB && data != ELFDATA2MSB))
    return std::nullopt;
  return Identity{elfClass == ELFCLASS64,
                  data == ELFDATA2LSB ? std::endian::little : std::endian::big};
}

// Reads the consecutive fields of one record. A failed read yields 0 and is kept, so a
// record is decoded in one pass and its single error checked at the end.
class FieldCursor {
public:
  FieldCursor(const ByteReader& reader, std::uint64_t offset, bool wide)
      : reader_(reader), offset_(offset), wide_(wide) {}

  std::uint8_t u8() { return take(reader_.u8(offset_), 1); }
  std::uint16_t u16() { return take(reader_.u16(offset_), 2); }
  std::uint32_t u32() { return take(reader_.u32(offset_), 4); }
  // An address-sized field: 4 bytes in ELF32, 8 in ELF64.
  std::uint64_t word() { return take(reader_.word(offset_, wide_), wide_ ? 8 : 4); }
  void skip(std::uint64_t count) { offset_ += count; }

  bool failed() const { return error_.failed(); }
  Error takeError() { return std::move(error_); }

private:
  // The offset moves on even when a read fails, and only the first error is kept. Later failures
  // therefore can't hide the one that explains the problem, but values read after it mean nothing
  // until failed() has been checked.
  template <class T> T take(Expected<T> value, std::uint64_t width) {
    offset_ += width;
    if (value)
      return *value;
    if (!error_.failed())
      error_ = std::move(value.error());
    return 0;
  }

  // Held by reference, so the reader must outlive the cursor.
  const ByteReader& reader_;
  std::uint64_t offset_;
  bool wide_;
  Error error_;
};

// Adds the common prefix. Callers that wrap an error which already carries it use makeStringError
// instead, so the prefix isn't repeated.
Error malformed(std::string message) {
  return makeStringError("malformed ELF file: " + std::move(message));
}

// The order of these reads is the on-disk layout and must not change. Six fields are address-sized
// and four are 32-bit, which gives 6 * 8 + 4 * 4 = 64 bytes in ELF64 and 10 * 4 = 40 in ELF32. The
// caller checks the cursor for failure.
SectionHeader readSectionHeader(FieldCursor& cursor) {
  SectionHeader section;
  section.name = cursor.u32();
  section.type = cursor.u32();
  section.flags = cursor.word();
  section.addr = cursor.word();
  section.offset = cursor.word();
  section.size = cursor.word();
  section.link = cursor.u32();
  section.info = cursor.u32();
  section.addralign = cursor.word();
  section.entsize = cursor.word();
  return section;
}

} // namespace

BinaryKind identifyBinary(std::string_view bytes) {
  if (bytes.starts_with(archiveMagic) || bytes.starts_with(thinArchiveMagic))
    return BinaryKind::Archive;
  const std::optional<Identity> identity = readIdentity(bytes);
  // An ELF identity counts only when the whole header is present, 64 or 52 bytes. Nothing past the
  // identity is examined, so a file accepted here can still be refused by ObjectFile::create.
  if (identity && bytes.size() >= (identity->is64 ? 64u : 52u))
    return BinaryKind::ElfObject;
  return BinaryKind::Unknown;
}

Expected<std::unique_ptr<ObjectFile>> ObjectFile::create(std::string_view bytes) {
  const std::optional<Identity> identity = readIdentity(bytes);
  if (!identity)
    return fail(makeStringError("not an object file"));

  ElfHeader header;
  header.is64 = identity->is64;
  header.order = identity->order;
  if (bytes.size() < header.headerSize())
    return fail(malformed("the ELF header is truncated (" + std::to_string(bytes.size()) + " of " +
                          std::to_string(header.headerSize()) + " bytes)"));

  const ByteReader reader(bytes, header.order);
  // Starts just past the 16 identity bytes. The reads and skips below cover the rest of the header
  // exactly, ending at byte 64 in ELF64 and 52 in ELF32, so dropping one would shift every later
  // field.
  FieldCursor fields(reader, EI_NIDENT, header.is64);
  header.type = fields.u16();
  header.machine = fields.u16();
  fields.skip(4); // e_version
  fields.word();  // e_entry
  header.phoff = fields.word();
  header.shoff = fields.word();
  fields.skip(4); // e_flags
  header.ehsize = fields.u16();
  header.phentsize = fields.u16();
  header.phnum = fields.u16();
  header.shentsize = fields.u16();
  header.rawShnum = fields.u16();
  header.rawShstrndx = fields.u16();
  if (fields.failed())
    return fail(malformed(fields.takeError().message()));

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
  // Only the first entry is checked here, because the real section count may be stored in that
  // entry and isn't known yet.
  if (!rangeFits(header.shoff, entrySize, bytes.size()))
    return fail(malformed("the section header table at offset " + std::to_string(header.shoff) +
                          " lies beyond the end of the file (" + std::to_string(bytes.size()) +
                          " bytes)"));

  FieldCursor first(reader, header.shoff, header.is64);
  const SectionHeader section0 = readSectionHeader(first);
  if (first.failed())
    return fail(malformed(first.takeError().message()));

  // The header's count and name-table index are 16-bit. When they are too small, e_shnum is 0 and
  // the count is in section 0's size, while e_shstrndx is SHN_XINDEX and the index is in section
  // 0's link.
  header.sectionCount = header.rawShnum != 0 ? header.rawShnum : section0.size;
  header.nameTableIndex = header.rawShstrndx == SHN_XINDEX ? section0.link : header.rawShstrndx;
  if (header.sectionCount == 0)
    return fail(malformed("extended section numbering gives a section count of 0"));
  // Dividing the space left avoids the overflow that multiplying a huge count by the entry size
  // could cause. With 1000 bytes, a table at 680 and 64-byte entries, 320 / 64 allows at most 5
  // sections. This must precede the reserve below, which would otherwise trust a count taken from
  // the file.
  if (header.sectionCount > (bytes.size() - header.shoff) / entrySize)
    return fail(malformed("the section header table of " + std::to_string(header.sectionCount) +
                          " entries at offset " + std::to_string(header.shoff) +
                          " does not fit in the file (" + std::to_string(bytes.size()) +
                          " bytes)"));

  sections.reserve(header.sectionCount);
  // Starts again at entry 0, so the null section is kept and positions in the vector equal ELF
  // section indexes.
  FieldCursor table(reader, header.shoff, header.is64);
  for (std::uint64_t i = 0; i < header.sectionCount; ++i)
    sections.push_back(readSectionHeader(table));
  if (table.failed())
    return fail(malformed(table.takeError().message()));
  return std::unique_ptr<ObjectFile>(new ObjectFile(bytes, header, std::move(sections)));
}

Expected<std::string_view> ObjectFile::sectionContents(std::size_t index) const {
  if (index >= sections_.size())
    return fail(malformed("there is no section " + std::to_string(index)));
  const SectionHeader& section = sections_[index];
  // Such a section occupies no file space, so its offset and size aren't checked against the file
  // and the result is empty whatever size it records.
  if (section.type == SHT_NOBITS)
    return std::string_view();
  if (!rangeFits(section.offset, section.size, bytes_.size()))
    return fail(malformed("the contents of section " + std::to_string(index) + " (offset " +
                          std::to_string(section.offset) + ", size " +
                          std::to_string(section.size) + ") lie beyond the end of the file (" +
                          std::to_string(bytes_.size()) + " bytes)"));
  return bytes_.substr(section.offset, section.size);
}

Expected<std::string_view> ObjectFile::stringAt(std::size_t tableIndex,
                                                std::uint32_t offset) const {
  if (tableIndex >= sections_.size())
    return fail(malformed("string table index " + std::to_string(tableIndex) +
                          " is out of range (" + std::to_string(sections_.size()) + " sections)"));
  // Tested separately because sectionContents would succeed with an empty view, hiding the real
  // reason the lookup can't work.
  if (sections_[tableIndex].type == SHT_NOBITS)
    return fail(
        malformed("string table section " + std::to_string(tableIndex) + " has no contents"));
  Expected<std::string_view> table = sectionContents(tableIndex);
  if (!table)
    return fail(std::move(table.error()));
  // The reader spans just this table, so the offset counts from the table's start and a string
  // can't run on into the bytes that follow it.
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
  // Without a name table, a name offset of 0 means an unnamed section, while any other offset
  // refers to nothing and is an error.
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

// Uses the first SHT_SYMTAB section and returns names in table order, keeping duplicates. No
// symbol table gives an empty list, not an error.
Expected<std::vector<std::string_view>> ObjectFile::definedGlobalSymbols() const {
  std::vector<std::string_view> names;
  std::size_t symtabIndex = 0;
  while (symtabIndex < sections_.size() && sections_[symtabIndex].type != SHT_SYMTAB)
    ++symtabIndex;
  if (symtabIndex == sections_.size())
    return names;

  const SectionHeader& symtab = sections_[symtabIndex];
  const std::uint64_t symbolSize = header_.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  // The loop below steps by this size, 24 bytes in ELF64 and 16 in ELF32, so a table recording
  // another size, 0 included, is refused.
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
    FieldCursor fields(symbols, offset, header_.is64);
    const std::uint32_t nameOffset = fields.u32();
    std::uint8_t info = 0;
    std::uint16_t sectionIndex = 0;
    // The two classes order the fields differently: after the name, info is at byte 4 and the
    // section index at 6 in ELF64, but at 12 and 14 in ELF32.
    if (header_.is64) {
      info = fields.u8();
      fields.skip(1); // st_other
      sectionIndex = fields.u16();
    } else {
      fields.skip(8); // st_value, st_size
      info = fields.u8();
      fields.skip(1); // st_other
      sectionIndex = fields.u16();
    }
    if (fields.failed())
      return fail(malformed(fields.takeError().message()));
    // The high four bits hold the binding and the low four the type, so 0x12 gives binding 1,
    // STB_GLOBAL.
    const unsigned binding = info >> 4;
    // Drops references to symbols defined elsewhere, and local symbols. The null symbol goes too,
    // its section index being 0. Reserved indexes such as SHN_ABS and SHN_COMMON pass as defined.
    // Names of skipped entries are never looked up, so a bad name offset there causes no failure.
    if (sectionIndex == SHN_UNDEF ||
        (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
      continue;
    // A symbol table's link field is the section index of its string table; stringAt rejects one
    // that is out of range.
    Expected<std::string_view> name = stringAt(symtab.link, nameOffset);
    if (!name)
      return fail(makeStringError("cannot read the name of symbol " +
                                  std::to_string(offset / symbolSize) + ": " +
                                  name.error().message()));
    names.push_back(*name);
  }
  return names;
}

} // namespace support
