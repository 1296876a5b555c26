// ELF object files behind the object-file interface: a reader of the section table and a
// writer of a copy with sections added.
//
// An ELF file opens with a header that says its class (32- or 64-bit fields), its byte
// order and where its section header table lies. Each entry of that table describes one
// section: its type, flags, where its bytes lie in the file and, as an offset into the
// section-name table (the section that e_shstrndx points at, usually ".shstrtab"), its name.
// Files with 65280 sections or more cannot store the count or that index in the header's
// 16-bit fields; they put 0 (or SHN_XINDEX) there and keep the real values in the sh_size
// and sh_link fields of section 0 ("extended numbering").
//
// The files come from anywhere: the header and the section header table are checked when
// the file is opened, and every name and every contents range is checked again when it is
// asked for, so that a malformed file yields an error value and never a read outside the
// buffer. Both classes and both byte orders are read by the same code: records are
// converted once into the native `ElfHeader` / `SectionHeader` form of formats/elf_format.h,
// which lays out the format.
//
// Adding sections leaves everything in place that symbols, relocations and program headers
// refer to: the output is the input byte for byte (with only the ELF header's e_shoff,
// e_shnum and e_shstrndx changed), followed by the new sections' contents, a copy of the
// section-name table with the new names appended, and a new section header table. The old
// table and the old names stay behind as bytes that no header points at any more. Existing
// sections keep their indices and offsets; the name table keeps its index and moves to the
// copy. Files that reach 65280 sections switch to extended numbering.
#pragma once

#include "formats/elf_format.h"
#include "formats/object_file.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace support {

// The ELF section flags (sh_flags) that GNU objcopy gives an added section for a
// --set-section-flags list: SHF_WRITE unless "readonly", SHF_ALLOC for "alloc",
// SHF_EXECINSTR for "code", SHF_EXCLUDE for "exclude", SHF_MERGE and SHF_STRINGS for "merge"
// and "strings"; the other names set no ELF flag. Without a list: 0, read-only data.
std::uint64_t elfSectionFlags(const std::optional<SectionFlags>& flags);

class ElfObjectFile final : public ObjectFile {
public:
  // Parses the ELF header and the section header table of `bytes`, which must outlive the
  // object. Fails for anything that is not an ELF file, for a truncated header and for a
  // section header table that does not lie within the file or has entries of the wrong size.
  static Expected<std::unique_ptr<ElfObjectFile>> create(std::string_view bytes);

  ObjectFormat format() const override { return ObjectFormat::Elf; }
  std::string_view bytes() const override { return bytes_; }
  std::size_t sectionCount() const override { return sections_.size(); }
  Expected<std::string_view> sectionName(std::size_t index) const override;
  Expected<std::string_view> sectionContents(std::size_t index) const override;
  Expected<std::uint64_t> sectionOffset(std::size_t index) const override;
  std::uint64_t copyPadding(std::size_t) const override { return 0; }
  // The global, weak and GNU-unique symbols of .symtab (the SHT_SYMTAB section) whose
  // st_shndx is not SHN_UNDEF.
  Expected<std::vector<std::string_view>> definedGlobalSymbols() const override;
  Expected<OutputImage> addSections(std::span<const NewSection> sections,
                                    const MemoryBuffer* inputSource) const override;

  const ElfHeader& header() const { return header_; }
  // Every section header, in table order, section 0 included.
  std::span<const SectionHeader> sections() const { return sections_; }

private:
  ElfObjectFile(std::string_view bytes, ElfHeader header, std::vector<SectionHeader> sections)
      : bytes_(bytes), header_(header), sections_(std::move(sections)) {}

  Expected<std::string_view> stringAt(std::size_t tableIndex, std::uint32_t offset) const;

  std::string_view bytes_;
  ElfHeader header_;
  std::vector<SectionHeader> sections_;
};

} // namespace support
