// Recognising object files by their first bytes, GNU objcopy's flag names, and the image of
// an object with added sections.
#include "formats/object_file.h"

#include "formats/ar_format.h"
#include "formats/byte_io.h"
#include "formats/coff_format.h"
#include "formats/elf_format.h"

#include <array>
#include <utility>

namespace support {
namespace {

struct FlagName {
  std::string_view name;
  SectionFlag flag;
};

constexpr std::array<FlagName, 13> flagNames{{
    {"alloc", SectionFlag::Alloc},
    {"load", SectionFlag::Load},
    {"noload", SectionFlag::NoLoad},
    {"readonly", SectionFlag::ReadOnly},
    {"debug", SectionFlag::Debug},
    {"code", SectionFlag::Code},
    {"data", SectionFlag::Data},
    {"rom", SectionFlag::Rom},
    {"exclude", SectionFlag::Exclude},
    {"share", SectionFlag::Share},
    {"contents", SectionFlag::Contents},
    {"merge", SectionFlag::Merge},
    {"strings", SectionFlag::Strings},
}};

} // namespace

BinaryKind identifyBinary(std::string_view bytes) {
  if (bytes.starts_with(ar::magic) || bytes.starts_with(ar::thinMagic))
    return BinaryKind::Archive;
  const std::optional<elf::Identity> identity = elf::readIdentity(bytes);
  if (identity && bytes.size() >= elf::fileHeaderLayout(identity->is64).recordSize)
    return BinaryKind::ElfObject;
  if (coff::readIdentity(bytes))
    return BinaryKind::CoffObject;
  // Mach-O's magic in either byte order and either width (0xfeedface, 0xfeedfacf), and that
  // of universal binaries (0xcafebabe, 0xcafebabf), whose architecture count Java class
  // files, which share the magic, exceed with their version.
  const ByteReader reader(bytes, std::endian::big);
  const std::uint32_t magic = reader.u32(0).value_or(0);
  if (magic == 0xfeedface || magic == 0xfeedfacf || magic == 0xcefaedfe || magic == 0xcffaedfe ||
      ((magic == 0xcafebabe || magic == 0xcafebabf) && reader.u32(4).value_or(~0u) < 45))
    return BinaryKind::MachOObject;
  return BinaryKind::Unknown;
}

Expected<SectionFlags> parseSectionFlags(std::string_view list) {
  SectionFlags flags;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    const FlagName* known = nullptr;
    for (const FlagName& candidate : flagNames) {
      if (candidate.name == name)
        known = &candidate;
    }
    if (known == nullptr)
      return fail(makeStringError(
          "unrecognized section flag '" + std::string(name) +
          "' (supported: alloc, load, noload, readonly, debug, code, data, rom, exclude, "
          "share, contents, merge, strings)"));
    flags.add(known->flag);
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return flags;
}

void OutputImage::addView(OutputPiece piece) {
  size_ += piece.bytes.size();
  pieces_.push_back(piece);
}

void OutputImage::addOwned(std::string bytes) {
  const std::string& kept = owned_.emplace_back(std::move(bytes));
  addView({kept});
}

} // namespace support
