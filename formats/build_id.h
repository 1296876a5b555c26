// The build ID that GNU ld writes into a program it links with --build-id: a hash of the
// linked program's bytes, kept in a note named "GNU" of type NT_GNU_BUILD_ID in the section
// ".note.gnu.build-id". Stripping keeps it, since debuggers find a program's separate debug
// information by it. Two programs with the same build ID are the same link of the same code;
// the bundler recognises the quox-objcopy built with it that way (docs/objects.md).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// The build ID of the ELF program `bytes` as lowercase hex digits; nothing for anything else
// (another format, a script, a damaged file, a program linked without one).
std::optional<std::string> readBuildID(std::string_view bytes);

} // namespace support
