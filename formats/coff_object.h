// PE/COFF objects seen as a sequence of named sections, and the copy of one with sections
// added: Windows hosts of bundled objects (formats/coff_format.h lays out the format). Linked
// PE images (programs, DLLs) are read as well, for the bundles embedded in their sections,
// but never copied.
//
// Reading works as for ELF: the headers, the section table, the symbol table's extent and
// the string table are checked when the file is opened; every name and every contents
// range is checked again when it is asked for, so that a malformed file yields an error
// value and never a read outside the buffer. Sections are numbered from 0 in table order
// (COFF's own section numbers, in symbols, start at 1).
//
// Adding sections cannot leave the input where it is, as the ELF writer does: the section
// table has no pointer of its own but lies right after the headers, so a longer table moves
// everything after it. The output is therefore the headers with the section count (and the
// symbol table's offset) rewritten, the old section records with their file pointers moved
// by the same amount, the new records, and then the rest of the input unchanged, except
// that the string table's size grows by the new long names, which are appended to it. The
// new sections' contents follow at the end, each at a 4-byte boundary. Symbols, relocations
// and section contents hold no file offsets, so nothing else changes; every existing
// section keeps its number and its bytes.
#pragma once

#include "formats/coff_format.h"
#include "formats/object_file.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The section characteristics that GNU objcopy gives an added section for a
// --set-section-flags list: always readable and 4-byte aligned; writable unless "readonly";
// code and executable for "code"; initialised data for "data" and "debug", discardable for
// "debug"; removed by the linker (IMAGE_SCN_LNK_REMOVE) for "exclude" and "noload"; shared
// for "share"; uninitialised data for "alloc" without "load". Without a list: read-only
// initialised data.
std::uint32_t coffSectionCharacteristics(const std::optional<SectionFlags>& flags);

class CoffObjectFile final : public ObjectFile {
public:
  // Parses the headers and the section table of `bytes`, which must outlive the object.
  // Fails for anything that is not a COFF object of a known machine, and for a section
  // table that does not lie within the file. A symbol table or string table that does not
  // is the object's fault, reported by every call that needs them (long names, symbols,
  // adding sections).
  static Expected<std::unique_ptr<CoffObjectFile>> create(std::string_view bytes);

  ObjectFormat format() const override { return ObjectFormat::Coff; }
  std::string_view bytes() const override { return bytes_; }
  std::size_t sectionCount() const override { return sections_.size(); }
  // The name field up to the first NUL, or the string that a "/" name refers to in the
  // string table.
  Expected<std::string_view> sectionName(std::size_t index) const override;
  // Empty for a section without raw data (uninitialised data, whose file pointer is 0); in
  // an image, without the padding to the file alignment.
  Expected<std::string_view> sectionContents(std::size_t index) const override;
  // The section's file pointer to its raw data, 0 when it has none.
  Expected<std::uint64_t> sectionOffset(std::size_t index) const override;
  // One less than the section's alignment, and at least 3: GNU pads to 4 bytes at least.
  std::uint64_t copyPadding(std::size_t index) const override;
  // The external symbols defined here (in a section, absolute or common).
  Expected<std::vector<std::string_view>> definedGlobalSymbols() const override;
  // Fails besides when the file has an optional header (an image, whose headers hold file
  // offsets of their own), when a table lies within the headers that the new records move,
  // and when the output would outgrow 32-bit offsets or the form's section numbers.
  Expected<OutputImage> addSections(std::span<const NewSection> sections,
                                    const MemoryBuffer* inputSource) const override;

  const CoffHeader& header() const { return header_; }
  // Every section record, in table order.
  std::span<const CoffSection> sections() const { return sections_; }

private:
  CoffObjectFile(std::string_view bytes, CoffHeader header, std::vector<CoffSection> sections)
      : bytes_(bytes), header_(header), sections_(std::move(sections)) {}

  Expected<std::string_view> stringAt(std::uint64_t offset) const;
  // Finds the symbol and string tables; what is wrong with them, or nothing.
  std::string locateTables();
  // Rewrites the long name of old section `index`, whose record lies at `recordOffset` in
  // `headers`, for its string's move by `shift` bytes; fails when the new offset is one that
  // GNU could not read and the old one was.
  Error shiftLongName(std::string& headers, std::uint64_t recordOffset, std::size_t index,
                      std::uint64_t shift) const;
  // The symbol table with every long symbol name's offset moved by `shift` bytes.
  Expected<std::string> shiftedSymbolNames(std::uint64_t shift) const;

  std::string_view bytes_;
  CoffHeader header_;
  std::vector<CoffSection> sections_;
  // Where the string table lies (just after the symbol table) and its bytes, size field
  // included; without a symbol table there is none, and a file may end where it would begin.
  std::uint64_t stringTableOffset_ = 0;
  bool hasStringTable_ = false;
  std::string_view stringTable_;
  // Why the symbol or string table cannot be read, when it cannot.
  std::string tablesFault_;
};

} // namespace support
