// The ELF test builder: files laid out field by field through the format's own tables.
#include "tests/support/elf_test_builder.h"

#include "formats/elf_format.h"

namespace elftest {
namespace {

namespace elf = support::elf;

// Both fieldOffset() and fieldWidth() look fields up here, so position and width come from the
// same layout entry.
support::Field sectionField(bool is64, Field field) {
  const elf::SectionHeaderLayout& layout = elf::sectionHeaderLayout(is64);
  switch (field) {
  case Field::Name:
    return layout.name;
  case Field::Type:
    return layout.type;
  case Field::Flags:
    return layout.flags;
  case Field::Offset:
    return layout.offset;
  case Field::Size:
    return layout.size;
  case Field::Link:
    return layout.link;
  }
  // Reached only with a value that is none of the enumerators.
  return layout.name;
}

// Writes `value` into `field` of the record at `record`.
void putField(std::string& out, std::uint64_t record, support::Field field, std::uint64_t value,
              std::endian order) {
  put(out, record + field.offset, value, static_cast<int>(field.width), order);
}

} // namespace

// `width` may be at most 8, since a larger one would shift a 64-bit value by 64 bits or more.
// Bytes of `value` above `width` are dropped without notice.
void put(std::string& out, std::uint64_t offset, std::uint64_t value, int width,
         std::endian order) {
  if (out.size() < offset + width)
    out.resize(offset + width, '\0');
  for (int i = 0; i < width; ++i) {
    // Step i writes the i-th lowest byte. For 0x1234 in two bytes, big-endian, 0x34 goes to offset
    // + 1 and then 0x12 to offset.
    const int index = order == std::endian::little ? i : width - 1 - i;
    out[offset + index] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

std::uint64_t readField(const std::string& bytes, std::uint64_t offset, int width,
                        std::endian order) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    // The most significant byte is read first, which in little-endian order is the last one: 0x34
    // 0x12 gives 0x12, then 0x1234.
    const int index = order == std::endian::little ? width - 1 - i : i;
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + index]);
  }
  return value;
}

int wordWidth(bool is64) {
  return static_cast<int>(elf::addressSize(is64));
}
std::uint64_t headerSize(bool is64) {
  return elf::fileHeaderLayout(is64).recordSize;
}
std::uint64_t sectionHeaderSize(bool is64) {
  return elf::sectionHeaderLayout(is64).recordSize;
}

// The ELF header starts the file, so this offset and the three below serve directly as positions
// for put() and readField().
std::uint64_t shoffField(bool is64) {
  return elf::fileHeaderLayout(is64).shoff.offset;
}
std::uint64_t shentsizeField(bool is64) {
  return elf::fileHeaderLayout(is64).shentsize.offset;
}
std::uint64_t shnumField(bool is64) {
  return elf::fileHeaderLayout(is64).shnum.offset;
}
std::uint64_t shstrndxField(bool is64) {
  return elf::fileHeaderLayout(is64).shstrndx.offset;
}

std::uint64_t fieldOffset(bool is64, Field field) {
  return sectionField(is64, field).offset;
}
int fieldWidth(bool is64, Field field) {
  return sectionField(is64, field).width;
}

// Parts are appended in file order and out.size() supplies each offset; the header fields that
// describe the section table are written last, when its place and length are known.
std::string build(const Spec& spec) {
  const bool w = spec.is64;
  const std::endian o = spec.order;
  const elf::FileHeaderLayout& fileHeader = elf::fileHeaderLayout(w);
  const elf::SectionHeaderLayout& sectionHeader = elf::sectionHeaderLayout(w);
  std::string out(headerSize(w), '\0');
  out.replace(0, elf::magic.size(), elf::magic);
  // These identification bytes are single bytes, readable before class and byte order are known,
  // and they tell a reader how to decode the rest.
  out[EI_CLASS] = w ? ELFCLASS64 : ELFCLASS32;
  out[EI_DATA] = o == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  out[EI_VERSION] = EV_CURRENT;
  putField(out, 0, fileHeader.type, spec.type, o);
  // The machine follows the class alone, so big-endian files carry the x86 numbers too.
  putField(out, 0, fileHeader.machine, w ? EM_X86_64 : EM_386, o);
  putField(out, 0, fileHeader.version, EV_CURRENT, o);
  putField(out, 0, fileHeader.ehsize, headerSize(w), o);

  // A copy, because the name table is added as one more section and `spec` must stay as the caller
  // gave it.
  std::vector<Section> sections = spec.sections;
  // The leading zero byte makes offset 0 the empty name, which the null section uses. With ".text"
  // and ".data" the offsets are 1 and 7, and ".shstrtab" gets 13.
  std::string names(1, '\0');
  std::vector<std::uint32_t> nameOffsets;
  sections.push_back({.name = ".shstrtab", .type = SHT_STRTAB});
  for (const Section& section : sections) {
    nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
    names += section.name;
    names += '\0';
  }
  // The table holds its own name as well, so its contents are complete only after the loop, and
  // they must be set before the contents are laid out below.
  sections.back().contents = names;

  std::vector<std::uint64_t> offsets;
  for (const Section& section : sections) {
    // A SHT_NOBITS section records the current position but adds no bytes, so the section after it
    // gets the same offset.
    offsets.push_back(out.size());
    if (section.type != SHT_NOBITS)
      out += section.contents;
  }
  // Eight bytes suit the entries of either class; a file of 61 bytes gets three zeros and the
  // table starts at 64.
  while (out.size() % 8 != 0)
    out += '\0';
  const std::uint64_t shoff = out.size();
  const std::uint64_t entry = sectionHeaderSize(w);
  // The extra entry is the null section header, which stays all zeros.
  out.resize(shoff + entry * (sections.size() + 1), '\0');
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    // Entry 0 is the null one, so sections[0] is section 1 in the file.
    const std::uint64_t at = shoff + entry * (i + 1);
    putField(out, at, sectionHeader.name, nameOffsets[i], o);
    putField(out, at, sectionHeader.type, s.type, o);
    putField(out, at, sectionHeader.flags, s.flags, o);
    putField(out, at, sectionHeader.offset, offsets[i], o);
    putField(out, at, sectionHeader.size, s.type == SHT_NOBITS ? s.nobitsSize : s.contents.size(),
             o);
    putField(out, at, sectionHeader.link, s.link, o);
    putField(out, at, sectionHeader.info, s.info, o);
    putField(out, at, sectionHeader.addralign, 1, o);
    putField(out, at, sectionHeader.entsize, s.entsize, o);
  }
  putField(out, 0, fileHeader.shoff, shoff, o);
  putField(out, 0, fileHeader.shentsize, entry, o);
  putField(out, 0, fileHeader.shnum, sections.size() + 1, o);
  // The name table is the last section, so its index equals sections.size(). With two sections in
  // `spec` that is 3, and shnum is 4.
  putField(out, 0, fileHeader.shstrndx, sections.size(), o);
  return out;
}

// `index` counts the null section, so spec.sections[n] is n + 1. The table's position is read from
// `bytes`, while the entry size comes from the layout, so a changed shentsize does not move the
// result.
std::uint64_t sectionFieldAt(const std::string& bytes, const Spec& spec, std::size_t index,
                             Field field) {
  const std::uint64_t shoff =
      readField(bytes, shoffField(spec.is64), wordWidth(spec.is64), spec.order);
  return shoff + sectionHeaderSize(spec.is64) * index + fieldOffset(spec.is64, field);
}

// A test that also damages the header's shoff does so after its calls here, because the position
// is worked out from that field.
void setSectionField(std::string& bytes, const Spec& spec, std::size_t index, Field field,
                     std::uint64_t value) {
  put(bytes, sectionFieldAt(bytes, spec, index, field), value, fieldWidth(spec.is64, field),
      spec.order);
}

std::string symbolTable(bool is64, std::endian order, const std::vector<Symbol>& symbols) {
  const elf::SymbolLayout& layout = elf::symbolLayout(is64);
  // The zeroed first record is the null symbol, so symbols[i] has index i + 1 in the table.
  std::string out(layout.recordSize, '\0');
  for (const Symbol& symbol : symbols) {
    const std::uint64_t at = out.size();
    out.resize(at + layout.recordSize, '\0');
    putField(out, at, layout.name, symbol.name, order);
    // The binding goes into the upper four bits and the kind into the lower four: 1 and 2 give
    // 0x12. The packing is the same in both classes, so the ELF64 macro serves for 32-bit tables
    // too.
    putField(out, at, layout.info, ELF64_ST_INFO(symbol.binding, symbol.kind), order);
    putField(out, at, layout.shndx, symbol.sectionIndex, order);
  }
  return out;
}

} // namespace elftest
