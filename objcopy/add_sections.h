// The heart of quox-objcopy: a copy of an ELF object with new sections added.
//
// Adding a section to an ELF file needs three things: the section's bytes somewhere in the
// file, its name in the section-name table, and one more entry in the section header
// table. Everything else in the file must stay where it is: symbols and relocations refer
// to sections by index, and an executable's program headers refer to file offsets. So the
// output is the input byte for byte (with only the ELF header's e_shoff, e_shnum and
// e_shstrndx changed), followed by the new sections' contents, a copy of the section-name
// table with the new names appended, and a new section header table. The old table and the
// old names stay behind as bytes that no header points at any more. Existing sections keep
// their indices and offsets; the name table keeps its index and moves to the copy. Files
// that reach 65280 sections switch to extended numbering (count and name-table index in
// section 0).
//
// The result is a list of pieces, views into the inputs plus the few bytes that are new.
// Each view carries the input buffer it lies in, so that the writer can copy the inputs'
// bytes from their files without reading them into memory first.
#pragma once

#include "platform/error.h"
#include "platform/file_writer.h"
#include "formats/object_file.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace objcopy {

// The ELF section flags (sh_flags) that GNU objcopy gives an added section for a
// --set-section-flags list such as "readonly,exclude": SHF_WRITE unless "readonly",
// SHF_ALLOC for "alloc", SHF_EXECINSTR for "code", SHF_EXCLUDE for "exclude", SHF_MERGE and
// SHF_STRINGS for "merge" and "strings"; "contents", "data", "load", "noload", "debug" and
// "share" are accepted and set no ELF flag. Fails for an unknown or empty flag name.
support::Expected<std::uint64_t> parseSectionFlags(std::string_view list);

// The flags of an added section that no --set-section-flags names (GNU's readonly data).
inline constexpr std::uint64_t defaultSectionFlags = 0;

struct NewSection {
  std::string name;
  // Views into a buffer that outlives the OutputImage.
  std::string_view contents;
  std::uint64_t flags = defaultSectionFlags;
  // The input buffer that holds `contents`, when there is one.
  const support::MemoryBuffer* source = nullptr;
};

// The output file as an ordered list of byte ranges.
class OutputImage {
public:
  // The ranges to write, in order: views into the input, the new sections' contents and
  // this image, valid while all three live and the image is neither moved nor changed.
  std::vector<support::OutputPiece> pieces() const;
  std::uint64_t size() const;

private:
  friend support::Expected<OutputImage> addSections(const support::ObjectFile&,
                                                    std::span<const NewSection>,
                                                    const support::MemoryBuffer*);
  // The ELF header with e_shoff, e_shnum and e_shstrndx rewritten.
  std::string header_;
  // The input after its ELF header, unchanged.
  support::OutputPiece body_;
  std::vector<support::OutputPiece> sectionContents_;
  // The input's section-name table, which the new names extend.
  support::OutputPiece oldNames_;
  std::string newNames_;
  // Zeros that align the section header table.
  std::string padding_;
  std::string sectionTable_;
};

// The output of adding `sections`, in this order, after the existing sections of `input`,
// whose bytes lie in `inputSource` when that is given. Fails when a new name is already a
// section of `input` or appears twice, when the input's section names cannot be read, and
// when a 32-bit file would outgrow 32-bit offsets.
support::Expected<OutputImage> addSections(const support::ObjectFile& input,
                                           std::span<const NewSection> sections,
                                           const support::MemoryBuffer* inputSource = nullptr);

} // namespace objcopy
