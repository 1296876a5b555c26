// Hand-built ELF files for unit tests: any class, any byte order, any sections, and the
// field positions needed to break them on purpose.
//
// GNU as and gcc make only objects of this machine's byte order, and malformed files cannot
// be made with them at all, so the tests of the object reader, quox-objcopy and the object
// handler build their fixtures here. The layout is the usual one: the ELF header, each
// section's contents in order, the section-name table (added as the last section), and the
// section header table at the end, aligned.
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

inline void put(std::string& out, std::uint64_t offset, std::uint64_t value, int width,
                std::endian order) {
  if (out.size() < offset + width)
    out.resize(offset + width, '\0');
  for (int i = 0; i < width; ++i) {
    const int index = order == std::endian::little ? i : width - 1 - i;
    out[offset + index] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

inline int wordWidth(bool is64) {
  return is64 ? 8 : 4;
}
inline std::uint64_t headerSize(bool is64) {
  return is64 ? 64 : 52;
}
inline std::uint64_t sectionHeaderSize(bool is64) {
  return is64 ? 64 : 40;
}

// Offsets of ELF header fields.
inline std::uint64_t shoffField(bool is64) {
  return is64 ? 40 : 32;
}
inline std::uint64_t shentsizeField(bool is64) {
  return is64 ? 58 : 46;
}
inline std::uint64_t shnumField(bool is64) {
  return is64 ? 60 : 48;
}
inline std::uint64_t shstrndxField(bool is64) {
  return is64 ? 62 : 50;
}

// Offsets of section header fields within one entry.
enum class Field { Name, Type, Flags, Offset, Size, Link };
inline std::uint64_t fieldOffset(bool is64, Field field) {
  switch (field) {
  case Field::Name:
    return 0;
  case Field::Type:
    return 4;
  case Field::Flags:
    return 8;
  case Field::Offset:
    return is64 ? 24 : 16;
  case Field::Size:
    return is64 ? 32 : 20;
  case Field::Link:
    return is64 ? 40 : 24;
  }
  return 0;
}
inline int fieldWidth(bool is64, Field field) {
  return field == Field::Name || field == Field::Type || field == Field::Link ? 4 : wordWidth(is64);
}

inline std::uint64_t readField(const std::string& bytes, std::uint64_t offset, int width,
                               std::endian order) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    const int index = order == std::endian::little ? width - 1 - i : i;
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + index]);
  }
  return value;
}

inline std::string build(const Spec& spec) {
  const bool w = spec.is64;
  const std::endian o = spec.order;
  std::string out(headerSize(w), '\0');
  out[0] = 0x7f;
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[EI_CLASS] = w ? ELFCLASS64 : ELFCLASS32;
  out[EI_DATA] = o == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  out[EI_VERSION] = EV_CURRENT;
  put(out, 16, spec.type, 2, o);
  put(out, 18, w ? EM_X86_64 : EM_386, 2, o);
  put(out, 20, EV_CURRENT, 4, o);
  put(out, w ? 52 : 40, headerSize(w), 2, o);

  std::vector<Section> sections = spec.sections;
  std::string names(1, '\0');
  std::vector<std::uint32_t> nameOffsets;
  sections.push_back({.name = ".shstrtab", .type = SHT_STRTAB});
  for (const Section& section : sections) {
    nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
    names += section.name;
    names += '\0';
  }
  sections.back().contents = names;

  std::vector<std::uint64_t> offsets;
  for (const Section& section : sections) {
    offsets.push_back(out.size());
    if (section.type != SHT_NOBITS)
      out += section.contents;
  }
  while (out.size() % 8 != 0)
    out += '\0';
  const std::uint64_t shoff = out.size();
  const std::uint64_t entry = sectionHeaderSize(w);
  out.resize(shoff + entry * (sections.size() + 1), '\0');
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const std::uint64_t at = shoff + entry * (i + 1);
    put(out, at + fieldOffset(w, Field::Name), nameOffsets[i], 4, o);
    put(out, at + fieldOffset(w, Field::Type), s.type, 4, o);
    put(out, at + fieldOffset(w, Field::Flags), s.flags, wordWidth(w), o);
    put(out, at + fieldOffset(w, Field::Offset), offsets[i], wordWidth(w), o);
    put(out, at + fieldOffset(w, Field::Size),
        s.type == SHT_NOBITS ? s.nobitsSize : s.contents.size(), wordWidth(w), o);
    put(out, at + fieldOffset(w, Field::Link), s.link, 4, o);
    put(out, at + fieldOffset(w, Field::Link) + 4, s.info, 4, o);
    put(out, at + fieldOffset(w, Field::Link) + 8, 1, wordWidth(w), o);
    put(out, at + fieldOffset(w, Field::Link) + 8 + wordWidth(w), s.entsize, wordWidth(w), o);
  }
  put(out, shoffField(w), shoff, wordWidth(w), o);
  put(out, shentsizeField(w), entry, 2, o);
  put(out, shnumField(w), sections.size() + 1, 2, o);
  put(out, shstrndxField(w), sections.size(), 2, o);
  return out;
}

// Position of field `field` of section `index` in `bytes` as built above.
inline std::uint64_t sectionFieldAt(const std::string& bytes, const Spec& spec, std::size_t index,
                                    Field field) {
  const std::uint64_t shoff =
      readField(bytes, shoffField(spec.is64), wordWidth(spec.is64), spec.order);
  return shoff + sectionHeaderSize(spec.is64) * index + fieldOffset(spec.is64, field);
}

inline void setSectionField(std::string& bytes, const Spec& spec, std::size_t index, Field field,
                            std::uint64_t value) {
  put(bytes, sectionFieldAt(bytes, spec, index, field), value, fieldWidth(spec.is64, field),
      spec.order);
}

struct Symbol {
  std::uint32_t name; // offset into the string table
  unsigned char binding;
  unsigned char kind;
  std::uint16_t sectionIndex;
};

// The bytes of a symbol table with the null symbol first and then `symbols`.
inline std::string symbolTable(bool is64, std::endian order, const std::vector<Symbol>& symbols) {
  std::string out;
  const std::uint64_t size = is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  out.resize(size, '\0');
  for (const Symbol& symbol : symbols) {
    const std::uint64_t at = out.size();
    out.resize(at + size, '\0');
    const unsigned char info = static_cast<unsigned char>((symbol.binding << 4) | symbol.kind);
    put(out, at, symbol.name, 4, order);
    if (is64) {
      out[at + 4] = static_cast<char>(info);
      put(out, at + 6, symbol.sectionIndex, 2, order);
    } else {
      out[at + 12] = static_cast<char>(info);
      put(out, at + 14, symbol.sectionIndex, 2, order);
    }
  }
  return out;
}

} // namespace elftest
