// Section flags as GNU objcopy spells them, and the layout of an object with added sections.
#include "objcopy/add_sections.h"

#include "formats/byte_io.h"
#include "formats/elf_format.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

namespace objcopy {
namespace {

// The name of the section-name table that is created for an input without one.
constexpr std::string_view nameTableName = ".shstrtab";

// An entry whose setFlags is 0 is a name that is accepted but changes no ELF flag, which keeps it
// apart from an unknown name, an error.
struct FlagName {
  std::string_view name;
  std::uint64_t setFlags;
};

// GNU objcopy's flag names and the ELF flags they stand for in an added section; SHF_WRITE
// is handled apart because it is the absence of "readonly".
constexpr FlagName flagNames[] = {
    {"alloc", SHF_ALLOC},
    {"load", 0},
    {"noload", 0},
    {"readonly", 0},
    {"debug", 0},
    {"code", SHF_EXECINSTR},
    {"data", 0},
    {"rom", 0},
    {"exclude", SHF_EXCLUDE},
    {"share", 0},
    {"contents", 0},
    {"merge", SHF_MERGE},
    {"strings", SHF_STRINGS},
};

support::Error tooLarge() {
  return support::makeStringError("the output would be too large for a 32-bit ELF file");
}

} // namespace

// Walks the list one name at a time and ORs the flags together, so order and repeats do not
// matter. "readonly,exclude" gives SHF_EXCLUDE alone, while "code" gives SHF_EXECINSTR and
// SHF_WRITE.
support::Expected<std::uint64_t> parseSectionFlags(std::string_view list) {
  std::uint64_t flags = 0;
  bool readonly = false;
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma, find returns npos and substr takes the whole rest. An empty list or a
    // trailing comma, as in "alloc,", yields an empty name, which matches no entry and fails
    // below.
    const std::string_view name = list.substr(0, comma);
    const FlagName* known = nullptr;
    for (const FlagName& candidate : flagNames) {
      if (candidate.name == name)
        known = &candidate;
    }
    if (known == nullptr)
      return support::fail(support::makeStringError(
          "unrecognized section flag '" + std::string(name) +
          "' (supported: alloc, load, noload, readonly, debug, code, data, rom, exclude, "
          "share, contents, merge, strings)"));
    flags |= known->setFlags;
    readonly |= name == "readonly";
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  // Decided only after the whole list is read, since "readonly" may stand at any position.
  if (!readonly)
    flags |= SHF_WRITE;
  return flags;
}

// The order here must match the order in which addSections advances its cursor, because the
// offsets in the section headers assume it. The old and new names must stay adjacent: together
// they form one string table.
std::vector<support::OutputPiece> OutputImage::pieces() const {
  std::vector<support::OutputPiece> pieces;
  pieces.reserve(sectionContents_.size() + 6);
  pieces.push_back({header_});
  pieces.push_back(body_);
  pieces.insert(pieces.end(), sectionContents_.begin(), sectionContents_.end());
  pieces.push_back(oldNames_);
  pieces.push_back({newNames_});
  pieces.push_back({padding_});
  pieces.push_back({sectionTable_});
  return pieces;
}

// Sums the same list that gets written, so the two cannot drift apart.
std::uint64_t OutputImage::size() const {
  std::uint64_t total = 0;
  for (const support::OutputPiece& piece : pieces())
    total += piece.bytes.size();
  return total;
}

support::Expected<OutputImage> addSections(const support::ObjectFile& input,
                                           std::span<const NewSection> sections,
                                           const support::MemoryBuffer* inputSource) {
  const support::ElfHeader& elf = input.header();
  const std::endian order = elf.order;

  // Holds views of the input's names and of the names in `sections`, so nothing is copied.
  std::unordered_set<std::string_view> names;
  names.reserve(input.sectionCount() + sections.size());
  for (std::size_t i = 0; i < input.sectionCount(); ++i) {
    support::Expected<std::string_view> name = input.sectionName(i);
    if (!name)
      return support::fail(std::move(name.error()));
    // The insert result is ignored on purpose: names repeated within the input are legal, and only
    // an added name must be unique.
    names.insert(*name);
  }
  for (const NewSection& section : sections) {
    // Because each new name joins the set, this catches a clash with the input as well as one
    // between two added sections.
    if (!names.insert(section.name).second)
      return support::fail(
          support::makeStringError("section '" + section.name + "' already exists"));
  }

  OutputImage image;
  const std::string_view bytes = input.bytes();
  image.body_ = {bytes.substr(elf.headerSize()), inputSource};

  // New entries are only appended to this copy, which keeps the indices that symbols and
  // relocations use.
  std::vector<support::SectionHeader> table(input.sections().begin(), input.sections().end());
  // An input without sections gets the null section that every section table starts with.
  if (table.empty())
    table.emplace_back();
  // Without a section-name table every existing section is unnamed (sectionName would have
  // failed otherwise), so a new table that starts with the empty name serves them as well.
  const bool createNameTable = elf.nameTableIndex == SHN_UNDEF;
  if (createNameTable) {
    // The explicit length matters: built from the literal alone, the view would stop at the NUL
    // and be empty, and offset 0 would no longer name the empty string.
    image.oldNames_ = {std::string_view("\0", 1)};
  } else {
    support::Expected<std::string_view> oldNames = input.sectionContents(elf.nameTableIndex);
    if (!oldNames)
      return support::fail(std::move(oldNames.error()));
    image.oldNames_ = {*oldNames, inputSource};
  }

  // Appends a name and returns its offset in the combined table, counted from the start of the old
  // names. After a one-byte old table, ".foo" gets offset 1 and the next name offset 6.
  auto nameOffset = [&](std::string_view name) -> support::Expected<std::uint32_t> {
    const std::uint64_t offset = image.oldNames_.bytes.size() + image.newNames_.size();
    if (offset > std::numeric_limits<std::uint32_t>::max())
      return support::fail(support::makeStringError("the section-name table would exceed 4 GiB"));
    image.newNames_.append(name);
    image.newNames_.push_back('\0');
    return static_cast<std::uint32_t>(offset);
  };

  // The header and body pieces together are as long as the input, so the first added byte lands
  // here. For a 1000-byte input and contents of 10 and 5 bytes, the sections start at 1000 and
  // 1010 and the name table at 1015.
  std::uint64_t cursor = bytes.size();
  image.sectionContents_.reserve(sections.size());
  for (const NewSection& section : sections) {
    support::SectionHeader header;
    support::Expected<std::uint32_t> name = nameOffset(section.name);
    if (!name)
      return support::fail(std::move(name.error()));
    header.name = *name;
    header.type = SHT_PROGBITS;
    header.flags = section.flags;
    header.offset = cursor;
    header.size = section.contents.size();
    // Contents follow each other without padding, so no stricter alignment can be promised.
    header.addralign = 1;
    table.push_back(header);
    image.sectionContents_.push_back({section.contents, section.source});
    cursor += section.contents.size();
  }

  std::uint64_t nameTableIndex = elf.nameTableIndex;
  if (createNameTable) {
    support::SectionHeader header;
    // The table's own name has to be appended before its size is taken below.
    support::Expected<std::uint32_t> name = nameOffset(nameTableName);
    if (!name)
      return support::fail(std::move(name.error()));
    header.name = *name;
    header.type = SHT_STRTAB;
    header.addralign = 1;
    nameTableIndex = table.size();
    table.push_back(header);
  }
  // This reference stays valid only while `table` does not grow, so no entry may be added after
  // this point.
  support::SectionHeader& nameTable = table[nameTableIndex];
  nameTable.offset = cursor;
  nameTable.size = image.oldNames_.bytes.size() + image.newNames_.size();
  cursor += nameTable.size;

  const std::uint64_t alignment = support::elf::addressSize(elf.is64);
  const std::optional<std::uint64_t> tableOffset = support::alignUp(cursor, alignment);
  if (!tableOffset)
    return support::fail(support::makeStringError("offset " + std::to_string(cursor) +
                                                  " cannot be aligned to " +
                                                  std::to_string(alignment) + " bytes"));
  // With an alignment of 8, a cursor of 1071 gives a table offset of 1072 and one zero byte; an
  // aligned cursor gives none.
  image.padding_.assign(*tableOffset - cursor, '\0');
  // Checks the end of the table as well as its start, as it is the last thing in the file.
  if (!elf.is64 && !support::rangeFits(*tableOffset, table.size() * elf.sectionHeaderSize(),
                                       std::numeric_limits<std::uint32_t>::max()))
    return support::fail(tooLarge());

  // Counts and indices from SHN_LORESERVE on no longer fit the header's 16-bit fields.
  std::uint16_t shnum = static_cast<std::uint16_t>(table.size());
  std::uint16_t shstrndx = static_cast<std::uint16_t>(nameTableIndex);
  // The narrowed counts above are replaced here when they do not fit. Section 0 must be settled
  // before the table is serialized below.
  if (table.size() >= SHN_LORESERVE) {
    shnum = 0;
    table[0].size = table.size();
  } else if (elf.rawShnum == 0) {
    // The count now fits the header, so a count left in section 0 by extended numbering is
    // cleared.
    table[0].size = 0;
  }
  if (nameTableIndex >= SHN_LORESERVE) {
    shstrndx = SHN_XINDEX;
    table[0].link = static_cast<std::uint32_t>(nameTableIndex);
  } else if (elf.rawShstrndx == SHN_XINDEX) {
    table[0].link = 0;
  }

  image.sectionTable_.reserve(table.size() * elf.sectionHeaderSize());
  for (const support::SectionHeader& header : table) {
    if (support::Error error =
            support::elf::appendSectionHeader(image.sectionTable_, header, elf.is64, order))
      return support::fail(tooLarge());
  }

  // The header keeps every field but where the section header table is and what it holds.
  // An input without a section table may hold any e_shentsize; the new table needs its own.
  const support::elf::FileHeaderLayout& layout = support::elf::fileHeaderLayout(elf.is64);
  // An owned copy, since the input's bytes are read-only views and four fields change.
  image.header_.assign(bytes.substr(0, elf.headerSize()));
  const struct {
    support::elf::Field field;
    std::uint64_t value;
  } patches[] = {
      {layout.shoff, *tableOffset},
      {layout.shentsize, elf.sectionHeaderSize()},
      {layout.shnum, shnum},
      {layout.shstrndx, shstrndx},
  };
  for (const auto& [field, value] : patches) {
    if (support::Error error = support::elf::placeField(image.header_, 0, field, value, order))
      return support::fail(tooLarge());
  }
  return image;
}

} // namespace objcopy
