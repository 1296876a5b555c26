// The object reader: ELF files seen as a sequence of named sections.
//
// An ELF file opens with a header that says its class (32- or 64-bit fields), its byte
// order and where its section header table lies. Each entry of that table describes one
// section: its type, flags, where its bytes lie in the file and, as an offset into the
// section-name table (the section that e_shstrndx points at, usually ".shstrtab"), its name.
// Files with 65280 sections or more cannot store the count or that index in the header's
// 16-bit fields; they put 0 (or SHN_XINDEX) there and keep the real values in the sh_size
// and sh_link fields of section 0 ("extended numbering").
//
// Bundled objects carry one section per bundle, so this reader's job is to enumerate the
// sections once each, in section-header order, and hand out each one's name and contents.
// The files come from anywhere: the header and the section header table are checked when
// the file is opened, and every name and every contents range is checked again when it is
// asked for, so that a malformed file yields an error value and never a read outside the
// buffer. Both classes and both byte orders are read by the same code: records are
// converted once into the native `ElfHeader` / `SectionHeader` form of formats/elf_format.h,
// which lays out the format.
//
// The same reader serves quox-objcopy, which rewrites the header and the section header
// table, and archive writing, which wants each member's defined global symbols.
#pragma once

#include "formats/elf_format.h"
#include "platform/error.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace support {

// What the first bytes of a buffer make it, as far as the object probe cares.
enum class BinaryKind {
  ElfObject, // an ELF header is present in full; ObjectFile::create may still reject it
  Archive,   // "!<arch>\n" or "!<thin>\n"
  Unknown,
};

BinaryKind identifyBinary(std::string_view bytes);

class ObjectFile {
public:
  // Parses the ELF header and the section header table of `bytes`, which must outlive the
  // object. Fails for anything that is not an ELF file, for a truncated header and for a
  // section header table that does not lie within the file or has entries of the wrong size.
  static Expected<std::unique_ptr<ObjectFile>> create(std::string_view bytes);

  std::string_view bytes() const { return bytes_; }
  const ElfHeader& header() const { return header_; }
  // Every section header, in table order, section 0 included.
  std::span<const SectionHeader> sections() const { return sections_; }
  std::size_t sectionCount() const { return sections_.size(); }

  // The name of section `index` as a view into the section-name table.
  Expected<std::string_view> sectionName(std::size_t index) const;
  // The bytes of section `index` as a view into the file; empty for SHT_NOBITS.
  Expected<std::string_view> sectionContents(std::size_t index) const;

  // The names of the global, weak and GNU-unique symbols of .symtab (the SHT_SYMTAB
  // section) that are defined here (st_shndx is not SHN_UNDEF), in symbol-table order. An
  // object without a symbol table has none.
  Expected<std::vector<std::string_view>> definedGlobalSymbols() const;

private:
  ObjectFile(std::string_view bytes, ElfHeader header, std::vector<SectionHeader> sections)
      : bytes_(bytes), header_(header), sections_(std::move(sections)) {}

  Expected<std::string_view> stringAt(std::size_t tableIndex, std::uint32_t offset) const;

  std::string_view bytes_;
  ElfHeader header_;
  std::vector<SectionHeader> sections_;
};

} // namespace support
