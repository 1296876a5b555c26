// Hand-built ELF files for unit tests: any class, any byte order, any sections, and the
// field positions needed to break them on purpose.
//
// GNU as and gcc make only objects of this machine's byte order, and malformed files cannot
// be made with them at all, so the tests of the object reader, quox-objcopy and the object
// handler build their fixtures here. The layout is the usual one: the ELF header, each
// section's contents in order, the section-name table (added as the last section), and the
// section header table at the end, aligned. Field positions come from formats/elf_format.h,
// whose tables are checked against the system's <elf.h>.
#pragma once

#include <bit>
#include <cstdint>
#include <elf.h>
#include <string>
#include <string_view>
#include <vector>

namespace elftest {

// The four ELF flavours every reader and writer must handle.
struct Variant {
  const char* label;
  bool is64;
  std::endian order;
};

inline constexpr Variant variants[] = {
    {"ELF64 little-endian", true, std::endian::little},
    {"ELF64 big-endian", true, std::endian::big},
    {"ELF32 little-endian", false, std::endian::little},
    {"ELF32 big-endian", false, std::endian::big},
};

struct Section {
  std::string name{};
  std::uint32_t type = SHT_PROGBITS;
  std::string contents{};
  std::uint64_t flags = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entsize = 0;
  // For SHT_NOBITS, the size to record (contents are never stored for those).
  std::uint64_t nobitsSize = 0;
};

struct Spec {
  bool is64 = true;
  std::endian order = std::endian::little;
  std::uint16_t type = ET_REL;
  std::vector<Section> sections{}; // after the null section; ".shstrtab" is appended
};

// Writes `value` as `width` bytes in `order` at `offset`, growing `out` as needed.
void put(std::string& out, std::uint64_t offset, std::uint64_t value, int width, std::endian order);
// The `width`-byte integer at `offset`, which must lie within `bytes`.
std::uint64_t readField(const std::string& bytes, std::uint64_t offset, int width,
                        std::endian order);

int wordWidth(bool is64);
std::uint64_t headerSize(bool is64);
std::uint64_t sectionHeaderSize(bool is64);

// Offsets of ELF header fields.
std::uint64_t shoffField(bool is64);
std::uint64_t shentsizeField(bool is64);
std::uint64_t shnumField(bool is64);
std::uint64_t shstrndxField(bool is64);

// Section header fields, and their offsets and widths within one entry.
enum class Field { Name, Type, Flags, Offset, Size, Link };
std::uint64_t fieldOffset(bool is64, Field field);
int fieldWidth(bool is64, Field field);

std::string build(const Spec& spec);

// Position of field `field` of section `index` in `bytes` as built above.
std::uint64_t sectionFieldAt(const std::string& bytes, const Spec& spec, std::size_t index,
                             Field field);
void setSectionField(std::string& bytes, const Spec& spec, std::size_t index, Field field,
                     std::uint64_t value);

struct Symbol {
  std::uint32_t name; // offset into the string table
  unsigned char binding;
  unsigned char kind;
  std::uint16_t sectionIndex;
};

// The bytes of a symbol table with the null symbol first and then `symbols`.
std::string symbolTable(bool is64, std::endian order, const std::vector<Symbol>& symbols);

} // namespace elftest
