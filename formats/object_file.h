// Object files seen as what the bundler needs of them: a list of named sections that can be
// read, and a copy with sections added.
//
// A bundled object is the host compiler's object file with one extra section per target, so
// the tool needs the same few things of every host object format: enumerate the sections,
// read a section's name and bytes, list the defined global symbols (for an archive's symbol
// index), and write a copy with new sections appended that keeps every existing section, its
// number and its bytes. ELF and PE/COFF are the formats behind this interface; another adds
// its layout module, one class, and one case each in identifyBinary and in openObjectFile
// (formats/object_formats.h).
//
// Section flags are given the way GNU objcopy spells them ("readonly,exclude"), parsed once
// into names; each format maps those names to its own bits, as GNU objcopy does per format.
#pragma once

#include "platform/error.h"
#include "platform/file_writer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class MemoryBuffer;

// What the first bytes of a buffer make it, as far as the object probe cares.
enum class BinaryKind {
  ElfObject,   // an ELF header is present in full; openObjectFile may still reject it
  CoffObject,  // a COFF file header of a known machine (formats/coff_format.h), at the start
               // (an object) or after a PE image's signature (a program or DLL), likewise
  MachOObject, // a Mach-O or universal binary's magic: recognised, but not read
  Archive,     // an ar archive, plain or thin (formats/ar_format.h)
  Unknown,
};

BinaryKind identifyBinary(std::string_view bytes);

enum class ObjectFormat { Elf, Coff };

// GNU objcopy's section flag names.
enum class SectionFlag : std::uint16_t {
  Alloc = 1 << 0,
  Load = 1 << 1,
  NoLoad = 1 << 2,
  ReadOnly = 1 << 3,
  Debug = 1 << 4,
  Code = 1 << 5,
  Data = 1 << 6,
  Rom = 1 << 7,
  Exclude = 1 << 8,
  Share = 1 << 9,
  Contents = 1 << 10,
  Merge = 1 << 11,
  Strings = 1 << 12,
};

// A --set-section-flags list, as the set of names it gives.
class SectionFlags {
public:
  bool has(SectionFlag flag) const { return (bits_ & static_cast<std::uint16_t>(flag)) != 0; }
  void add(SectionFlag flag) { bits_ |= static_cast<std::uint16_t>(flag); }
  friend bool operator==(SectionFlags, SectionFlags) = default;

private:
  std::uint16_t bits_ = 0;
};

// Parses a comma-separated list of GNU objcopy's flag names. Fails for an unknown or empty
// name.
Expected<SectionFlags> parseSectionFlags(std::string_view list);

struct NewSection {
  std::string name;
  // A view into a buffer that outlives the OutputImage.
  std::string_view contents;
  // The flags a --set-section-flags gave it; without one a section is read-only data, as
  // GNU objcopy makes it.
  std::optional<SectionFlags> flags;
  // The input buffer that holds `contents`, when there is one.
  const MemoryBuffer* source = nullptr;
};

// An output file as an ordered list of byte ranges: views into the inputs, which the writer
// copies from their files, and the few bytes that are new, which the image owns.
class OutputImage {
public:
  OutputImage() = default;
  OutputImage(OutputImage&&) = default;
  OutputImage& operator=(OutputImage&&) = default;
  // The pieces view bytes the image owns: a copy would view the original's.
  OutputImage(const OutputImage&) = delete;
  OutputImage& operator=(const OutputImage&) = delete;

  // The ranges to write, in order, valid while the inputs and this image live.
  std::span<const OutputPiece> pieces() const { return pieces_; }
  std::uint64_t size() const { return size_; }

  void addView(OutputPiece piece);
  void addOwned(std::string bytes);

private:
  // A deque keeps its elements in place as it grows and when it is moved.
  std::deque<std::string> owned_;
  std::vector<OutputPiece> pieces_;
  std::uint64_t size_ = 0;
};

class ObjectFile {
public:
  virtual ~ObjectFile() = default;

  virtual ObjectFormat format() const = 0;
  // The whole file, a view into the bytes the object was opened on.
  virtual std::string_view bytes() const = 0;
  // Every section, in the order of the file's section table (for ELF, section 0 included).
  virtual std::size_t sectionCount() const = 0;
  // The name of section `index`, as a view into the file.
  virtual Expected<std::string_view> sectionName(std::size_t index) const = 0;
  // The bytes of section `index` as a view into the file; empty for a section that takes
  // space only when loaded.
  virtual Expected<std::string_view> sectionContents(std::size_t index) const = 0;
  // Where section `index` lies in the file, for a section without contents as well.
  virtual Expected<std::uint64_t> sectionOffset(std::size_t index) const = 0;
  // The most zero bytes that GNU binutils may have appended to section `index` when they
  // copied the file (strip, objcopy): COFF tools pad every section to its alignment, ELF
  // tools keep sizes exact. 0 for a section that does not exist.
  virtual std::uint64_t copyPadding(std::size_t index) const = 0;
  // The names of the global and weak symbols defined here, in symbol-table order, for an
  // archive's symbol index; an object without a symbol table has none.
  virtual Expected<std::vector<std::string_view>> definedGlobalSymbols() const = 0;

  // A copy of this file with `sections` added after the existing ones, in this order, every
  // existing section with its number and bytes (ELF keeps every byte in place; COFF moves
  // what follows its section table); the file's bytes lie in `inputSource` when that is
  // given. Fails when a new name is already a section or appears twice, and when the output
  // would not fit the format's fields.
  virtual Expected<OutputImage> addSections(std::span<const NewSection> sections,
                                            const MemoryBuffer* inputSource) const = 0;
};

} // namespace support
