// The object formats, chosen by their magic.
#include "formats/object_formats.h"

#include "formats/coff_object.h"
#include "formats/elf_object.h"

namespace support {

Expected<std::unique_ptr<ObjectFile>> openObjectFile(std::string_view bytes) {
  switch (identifyBinary(bytes)) {
  case BinaryKind::ElfObject:
  case BinaryKind::Unknown: // a truncated ELF header is a malformed ELF file
  case BinaryKind::Archive: // which the ELF reader calls no object file
    break;
  case BinaryKind::CoffObject: {
    Expected<std::unique_ptr<CoffObjectFile>> coff = CoffObjectFile::create(bytes);
    if (!coff)
      return fail(std::move(coff.error()));
    return std::unique_ptr<ObjectFile>(std::move(*coff));
  }
  case BinaryKind::MachOObject:
    return fail(
        makeStringError("Mach-O object files are not supported; bundled objects are ELF or COFF"));
  }
  Expected<std::unique_ptr<ElfObjectFile>> elf = ElfObjectFile::create(bytes);
  if (!elf)
    return fail(std::move(elf.error()));
  return std::unique_ptr<ObjectFile>(std::move(*elf));
}

} // namespace support
