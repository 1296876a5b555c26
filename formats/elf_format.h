// The layout of ELF files, shared by the object reader (formats/object_file) and
// writer that adds sections (formats/elf_object).
//
// An ELF file opens with e_ident: the magic "\x7fELF", the class (ELFCLASS32 or ELFCLASS64,
// whether addresses and offsets take 4 or 8 bytes) and the byte order of every later field
// (ELFDATA2LSB or ELFDATA2MSB). The file header, the section headers and the symbols then
// each have one layout per class. The tables below say where every field of those records
// lies, byte for byte; the codecs after them read and write whole records through them, so
// that reader and writer cannot disagree. The format's numbers (EI_*, ELFCLASS*, SHT_*,
// SHF_*, SHN_*, STB_*) are the system's <elf.h> ones, which users get from here.
#pragma once

#include "formats/byte_io.h"
#include "formats/record_layout.h"
#include "platform/error.h"

#include <bit>
#include <cstdint>
#include <elf.h>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The ELF header's fields in native form, with the extended-numbering values resolved.
struct ElfHeader {
  bool is64 = false;
  std::endian order = std::endian::little;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::uint16_t ehsize = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::uint16_t shentsize = 0;
  // The e_shnum and e_shstrndx fields as stored (0 / SHN_XINDEX under extended numbering).
  std::uint16_t rawShnum = 0;
  std::uint16_t rawShstrndx = 0;
  // The resolved section count and section-name table index (SHN_UNDEF: no table).
  std::uint64_t sectionCount = 0;
  std::uint32_t nameTableIndex = 0;

  // Size of the ELF header and of one section header of this class.
  std::uint64_t headerSize() const;
  std::uint64_t sectionHeaderSize() const;
};

struct SectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
  std::uint64_t entsize = 0;
};

// The fields of a symbol that the readers use.
struct ElfSymbol {
  std::uint32_t name = 0;
  std::uint8_t info = 0;
  std::uint16_t sectionIndex = 0;
};

namespace elf {

inline constexpr std::string_view magic = "\x7f"
                                          "ELF";

struct FileHeaderLayout {
  std::uint64_t recordSize;
  Field type, machine, version, entry, phoff, shoff, flags, ehsize, phentsize, phnum, shentsize,
      shnum, shstrndx;
};

// The file header: the EI_NIDENT bytes of e_ident, then these fields.
inline constexpr FileHeaderLayout fileHeader32{.recordSize = 52,
                                               .type = {16, 2},
                                               .machine = {18, 2},
                                               .version = {20, 4},
                                               .entry = {24, 4},
                                               .phoff = {28, 4},
                                               .shoff = {32, 4},
                                               .flags = {36, 4},
                                               .ehsize = {40, 2},
                                               .phentsize = {42, 2},
                                               .phnum = {44, 2},
                                               .shentsize = {46, 2},
                                               .shnum = {48, 2},
                                               .shstrndx = {50, 2}};
inline constexpr FileHeaderLayout fileHeader64{.recordSize = 64,
                                               .type = {16, 2},
                                               .machine = {18, 2},
                                               .version = {20, 4},
                                               .entry = {24, 8},
                                               .phoff = {32, 8},
                                               .shoff = {40, 8},
                                               .flags = {48, 4},
                                               .ehsize = {52, 2},
                                               .phentsize = {54, 2},
                                               .phnum = {56, 2},
                                               .shentsize = {58, 2},
                                               .shnum = {60, 2},
                                               .shstrndx = {62, 2}};

struct SectionHeaderLayout {
  std::uint64_t recordSize;
  Field name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

inline constexpr SectionHeaderLayout sectionHeader32{.recordSize = 40,
                                                     .name = {0, 4},
                                                     .type = {4, 4},
                                                     .flags = {8, 4},
                                                     .addr = {12, 4},
                                                     .offset = {16, 4},
                                                     .size = {20, 4},
                                                     .link = {24, 4},
                                                     .info = {28, 4},
                                                     .addralign = {32, 4},
                                                     .entsize = {36, 4}};
inline constexpr SectionHeaderLayout sectionHeader64{.recordSize = 64,
                                                     .name = {0, 4},
                                                     .type = {4, 4},
                                                     .flags = {8, 8},
                                                     .addr = {16, 8},
                                                     .offset = {24, 8},
                                                     .size = {32, 8},
                                                     .link = {40, 4},
                                                     .info = {44, 4},
                                                     .addralign = {48, 8},
                                                     .entsize = {56, 8}};

// ELF32 keeps st_value and st_size before st_info; ELF64 moves them after st_shndx so
// that they are 8-byte aligned.
struct SymbolLayout {
  std::uint64_t recordSize;
  Field name, value, size, info, other, shndx;
};

inline constexpr SymbolLayout symbol32{.recordSize = 16,
                                       .name = {0, 4},
                                       .value = {4, 4},
                                       .size = {8, 4},
                                       .info = {12, 1},
                                       .other = {13, 1},
                                       .shndx = {14, 2}};
inline constexpr SymbolLayout symbol64{.recordSize = 24,
                                       .name = {0, 4},
                                       .value = {8, 8},
                                       .size = {16, 8},
                                       .info = {4, 1},
                                       .other = {5, 1},
                                       .shndx = {6, 2}};

constexpr const FileHeaderLayout& fileHeaderLayout(bool is64) {
  return is64 ? fileHeader64 : fileHeader32;
}
constexpr const SectionHeaderLayout& sectionHeaderLayout(bool is64) {
  return is64 ? sectionHeader64 : sectionHeader32;
}
constexpr const SymbolLayout& symbolLayout(bool is64) {
  return is64 ? symbol64 : symbol32;
}

// The size of an address or file offset in a file of this class; tables of such fields
// (the section header table among them) are aligned to it.
constexpr std::uint64_t addressSize(bool is64) {
  return is64 ? 8 : 4;
}

// The class and byte order that e_ident gives.
struct Identity {
  bool is64;
  std::endian order;
};

// The identity of `bytes`, or nothing when they do not begin with a whole e_ident of the ELF
// magic, a valid class and a valid byte order.
std::optional<Identity> readIdentity(std::string_view bytes);

// The fields of the file header of a file of `identity`, as stored (sectionCount and
// nameTableIndex are left for the caller to resolve). Fails when the header does not lie
// wholly within `reader`.
Expected<ElfHeader> readFileHeader(const ByteReader& reader, Identity identity);

// The section header at `offset`; fails when it does not lie wholly within `reader`.
Expected<SectionHeader> readSectionHeader(const ByteReader& reader, std::uint64_t offset,
                                          bool is64);
// Appends `header` as one section header of the class `is64` in `order`; fails, with `out`
// unchanged, when a value does not fit its field.
Error appendSectionHeader(std::string& out, const SectionHeader& header, bool is64,
                          std::endian order);

// The symbol at `offset`; fails when it does not lie wholly within `reader`.
Expected<ElfSymbol> readSymbol(const ByteReader& reader, std::uint64_t offset, bool is64);

} // namespace elf

inline std::uint64_t ElfHeader::headerSize() const {
  return elf::fileHeaderLayout(is64).recordSize;
}
inline std::uint64_t ElfHeader::sectionHeaderSize() const {
  return elf::sectionHeaderLayout(is64).recordSize;
}

} // namespace support
