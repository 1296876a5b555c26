// The ELF record codecs: each record is read and written field by field through the layout
// tables, which are checked here against the system's <elf.h> structures.
#include "formats/elf_format.h"

#include <cstddef>

namespace support::elf {
namespace {

// The tables must agree with <elf.h>, whose structures are the same records in the host's
// byte order.
#define CHECK_FIELD(layout, record, field, member)                                                 \
  static_assert(layout.field.offset == offsetof(record, member) &&                                 \
                layout.field.width == sizeof(record::member))

// A wrong offset or width in a table stops the build here. The size is checked on its own because
// the field checks would not notice a wrong record length.
static_assert(fileHeader32.recordSize == sizeof(Elf32_Ehdr));
CHECK_FIELD(fileHeader32, Elf32_Ehdr, type, e_type);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, machine, e_machine);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, version, e_version);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, entry, e_entry);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, phoff, e_phoff);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, shoff, e_shoff);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, flags, e_flags);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, ehsize, e_ehsize);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, phentsize, e_phentsize);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, phnum, e_phnum);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, shentsize, e_shentsize);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, shnum, e_shnum);
CHECK_FIELD(fileHeader32, Elf32_Ehdr, shstrndx, e_shstrndx);

// The 64-bit header keeps the field order, but entry, phoff and shoff grow from 4 to 8 bytes, so
// flags moves from offset 36 to 48 and the record from 52 to 64 bytes.
static_assert(fileHeader64.recordSize == sizeof(Elf64_Ehdr));
CHECK_FIELD(fileHeader64, Elf64_Ehdr, type, e_type);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, machine, e_machine);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, version, e_version);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, entry, e_entry);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, phoff, e_phoff);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, shoff, e_shoff);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, flags, e_flags);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, ehsize, e_ehsize);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, phentsize, e_phentsize);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, phnum, e_phnum);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, shentsize, e_shentsize);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, shnum, e_shnum);
CHECK_FIELD(fileHeader64, Elf64_Ehdr, shstrndx, e_shstrndx);

static_assert(sectionHeader32.recordSize == sizeof(Elf32_Shdr));
CHECK_FIELD(sectionHeader32, Elf32_Shdr, name, sh_name);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, type, sh_type);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, flags, sh_flags);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, addr, sh_addr);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, offset, sh_offset);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, size, sh_size);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, link, sh_link);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, info, sh_info);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, addralign, sh_addralign);
CHECK_FIELD(sectionHeader32, Elf32_Shdr, entsize, sh_entsize);

// Flags, addr, offset, size, addralign and entsize are 8 bytes wide here, against 4 in the 32-bit
// record: link moves from offset 24 to 40, and the record grows from 40 to 64 bytes.
static_assert(sectionHeader64.recordSize == sizeof(Elf64_Shdr));
CHECK_FIELD(sectionHeader64, Elf64_Shdr, name, sh_name);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, type, sh_type);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, flags, sh_flags);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, addr, sh_addr);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, offset, sh_offset);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, size, sh_size);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, link, sh_link);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, info, sh_info);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, addralign, sh_addralign);
CHECK_FIELD(sectionHeader64, Elf64_Shdr, entsize, sh_entsize);

static_assert(symbol32.recordSize == sizeof(Elf32_Sym));
CHECK_FIELD(symbol32, Elf32_Sym, name, st_name);
CHECK_FIELD(symbol32, Elf32_Sym, value, st_value);
CHECK_FIELD(symbol32, Elf32_Sym, size, st_size);
CHECK_FIELD(symbol32, Elf32_Sym, info, st_info);
CHECK_FIELD(symbol32, Elf32_Sym, other, st_other);
CHECK_FIELD(symbol32, Elf32_Sym, shndx, st_shndx);

// Symbols differ in field order too, not just in width: info, other and shndx come before value
// and size here, so info is at offset 4, against 12 in the 32-bit record. Code must find each
// field through the layout, never by scaling an offset.
static_assert(symbol64.recordSize == sizeof(Elf64_Sym));
CHECK_FIELD(symbol64, Elf64_Sym, name, st_name);
CHECK_FIELD(symbol64, Elf64_Sym, value, st_value);
CHECK_FIELD(symbol64, Elf64_Sym, size, st_size);
CHECK_FIELD(symbol64, Elf64_Sym, info, st_info);
CHECK_FIELD(symbol64, Elf64_Sym, other, st_other);
CHECK_FIELD(symbol64, Elf64_Sym, shndx, st_shndx);

#undef CHECK_FIELD

} // namespace

// Input that is too short, lacks the magic or has an unknown class or byte order gives nullopt,
// not an error, so a caller can treat it as simply not ELF.
std::optional<Identity> readIdentity(std::string_view bytes) {
  // The byte order given here has no effect: the identification is examined one byte at a time,
  // and it is what tells the order of everything after it.
  const ByteReader reader(bytes, std::endian::little);
  const Expected<std::string_view> ident = reader.slice(0, EI_NIDENT);
  if (!ident || !ident->starts_with(magic))
    return std::nullopt;
  const auto elfClass = static_cast<unsigned char>((*ident)[EI_CLASS]);
  const auto data = static_cast<unsigned char>((*ident)[EI_DATA]);
  // Both bytes must hold one of their two known values, since the choices below take anything that
  // is not 64-bit as 32-bit and anything not little-endian as big-endian.
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) ||
      (data != ELFDATA2LSB && data != ELFDATA2MSB))
    return std::nullopt;
  return Identity{elfClass == ELFCLASS64,
                  data == ELFDATA2LSB ? std::endian::little : std::endian::big};
}

// The reader decodes with its own byte order, while `identity.order` is only recorded in the
// result, so the caller must build the reader with that same order. The individual reads are not
// checked; `finish` decides whether the caller gets the header or an error.
Expected<ElfHeader> readFileHeader(const ByteReader& reader, Identity identity) {
  const FileHeaderLayout& layout = fileHeaderLayout(identity.is64);
  FieldCursor field(reader, 0, layout.recordSize);
  ElfHeader header;
  header.is64 = identity.is64;
  header.order = identity.order;
  // The narrowing casts lose nothing: the checks above tie these fields to 2-byte members in both
  // classes.
  header.type = static_cast<std::uint16_t>(field(layout.type));
  header.machine = static_cast<std::uint16_t>(field(layout.machine));
  // Offsets are 4 or 8 bytes wide depending on the class, so they are taken without narrowing.
  header.phoff = field(layout.phoff);
  header.shoff = field(layout.shoff);
  header.ehsize = static_cast<std::uint16_t>(field(layout.ehsize));
  header.phentsize = static_cast<std::uint16_t>(field(layout.phentsize));
  header.phnum = static_cast<std::uint16_t>(field(layout.phnum));
  header.shentsize = static_cast<std::uint16_t>(field(layout.shentsize));
  // These two are kept as stored because ELF has escapes for large files: a count of 0 can mean
  // that the real one is in section header 0's size, and an index of SHN_XINDEX that it is in that
  // header's link. A file of 70000 sections needs both resolved before use.
  header.rawShnum = static_cast<std::uint16_t>(field(layout.shnum));
  header.rawShstrndx = static_cast<std::uint16_t>(field(layout.shstrndx));
  return field.finish(header);
}

// `offset` is where the record starts, not a section index, so the caller does the table
// arithmetic. The length read comes from the class's layout, whatever entry size the file header
// states.
Expected<SectionHeader> readSectionHeader(const ByteReader& reader, std::uint64_t offset,
                                          bool is64) {
  const SectionHeaderLayout& layout = sectionHeaderLayout(is64);
  FieldCursor field(reader, offset, layout.recordSize);
  SectionHeader section;
  // An offset into the section name string table, not resolved here.
  section.name = static_cast<std::uint32_t>(field(layout.name));
  section.type = static_cast<std::uint32_t>(field(layout.type));
  section.flags = field(layout.flags);
  section.addr = field(layout.addr);
  section.offset = field(layout.offset);
  section.size = field(layout.size);
  section.link = static_cast<std::uint32_t>(field(layout.link));
  section.info = static_cast<std::uint32_t>(field(layout.info));
  section.addralign = field(layout.addralign);
  section.entsize = field(layout.entsize);
  return field.finish(section);
}

// The inverse of readSectionHeader. Either a whole record is appended or, on an error, `out` is
// back at its former length, so a caller never sees part of a record.
Error appendSectionHeader(std::string& out, const SectionHeader& header, bool is64,
                          std::endian order) {
  const SectionHeaderLayout& layout = sectionHeaderLayout(is64);
  const std::size_t start = out.size();
  // The record's space must exist before the loop, which places fields at positions relative to
  // `start`. The ten fields then cover every byte: 10 × 4 = 40 in the 32-bit record, 4 × 4 + 6 × 8
  // = 64 in the 64-bit one.
  out.resize(start + layout.recordSize, '\0');
  // Values are widened to 64 bits so that one loop serves both classes; the layout's field gives
  // the width to write.
  const struct {
    Field field;
    std::uint64_t value;
  } fields[] = {
      {layout.name, header.name},           {layout.type, header.type},
      {layout.flags, header.flags},         {layout.addr, header.addr},
      {layout.offset, header.offset},       {layout.size, header.size},
      {layout.link, header.link},           {layout.info, header.info},
      {layout.addralign, header.addralign}, {layout.entsize, header.entsize},
  };
  for (const auto& [field, value] : fields) {
    if (Error error = placeField(out, start, field, value, order)) {
      // Drops the fields already placed as well: with `start` at 100, a 32-bit record had grown
      // `out` to 140, and it returns to 100.
      out.resize(start);
      return error;
    }
  }
  return Error::success();
}

// Only the name, info and section index are kept; a symbol's value and size are not read. As with
// section headers, `offset` is the record's own position, and a failed read surfaces in `finish`.
Expected<ElfSymbol> readSymbol(const ByteReader& reader, std::uint64_t offset, bool is64) {
  const SymbolLayout& layout = symbolLayout(is64);
  FieldCursor field(reader, offset, layout.recordSize);
  ElfSymbol symbol;
  symbol.name = static_cast<std::uint32_t>(field(layout.name));
  // Binding in the high four bits and type in the low four, left packed: 0x12 is a global (1)
  // function (2).
  symbol.info = static_cast<std::uint8_t>(field(layout.info));
  // The raw index, which may be a reserved value such as SHN_UNDEF or SHN_ABS, so it must be
  // checked before it selects a section.
  symbol.sectionIndex = static_cast<std::uint16_t>(field(layout.shndx));
  return field.finish(symbol);
}

} // namespace support::elf
