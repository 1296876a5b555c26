// Reading a program's build ID: the section ".note.gnu.build-id" holds one ELF note, a
// record of three 4-byte words (the name's size, the descriptor's size, the note type) and
// then the name and the descriptor, each padded to 4 bytes. The descriptor is the ID.
#include "formats/build_id.h"

#include "formats/byte_io.h"
#include "formats/elf_format.h"
#include "formats/elf_object.h"

#include <elf.h>

namespace support {

namespace {

constexpr std::string_view buildIDSection = ".note.gnu.build-id";
// The note's name, with its terminating NUL, as GNU ld writes it.
constexpr std::string_view noteOwner{"GNU\0", 4};
constexpr std::uint64_t noteHeaderSize = 12;

std::optional<std::string> readNote(std::string_view note, std::endian order) {
  const ByteReader reader(note, order);
  Expected<std::uint32_t> nameSize = reader.u32(0);
  Expected<std::uint32_t> descriptorSize = reader.u32(4);
  Expected<std::uint32_t> type = reader.u32(8);
  if (!nameSize || !descriptorSize || !type || *type != NT_GNU_BUILD_ID || *descriptorSize == 0)
    return std::nullopt;
  Expected<std::string_view> name = reader.slice(noteHeaderSize, *nameSize);
  if (!name || *name != noteOwner)
    return std::nullopt;
  const std::uint64_t descriptorAt = noteHeaderSize + ((std::uint64_t{*nameSize} + 3) & ~3ull);
  Expected<std::string_view> descriptor = reader.slice(descriptorAt, *descriptorSize);
  if (!descriptor)
    return std::nullopt;
  constexpr std::string_view digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * descriptor->size());
  for (const char byte : *descriptor) {
    const auto value = static_cast<unsigned char>(byte);
    hex += digits[value >> 4];
    hex += digits[value & 0xf];
  }
  return hex;
}

} // namespace

std::optional<std::string> readBuildID(std::string_view bytes) {
  const std::optional<elf::Identity> identity = elf::readIdentity(bytes);
  if (!identity)
    return std::nullopt;
  Expected<std::unique_ptr<ElfObjectFile>> object = ElfObjectFile::create(bytes);
  if (!object)
    return std::nullopt;
  for (std::size_t i = 0; i < (*object)->sectionCount(); ++i) {
    Expected<std::string_view> name = (*object)->sectionName(i);
    if (!name || *name != buildIDSection)
      continue;
    Expected<std::string_view> contents = (*object)->sectionContents(i);
    if (!contents)
      return std::nullopt;
    return readNote(*contents, identity->order);
  }
  return std::nullopt;
}

} // namespace support
