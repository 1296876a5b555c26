// Copying an object file with sections added: the work of quox-objcopy once its command line
// is read, and what the bundler does in its own process when the object-copy program it would
// run is that very quox-objcopy (docs/objects.md). Both go through this one unit, so that the
// two ways cannot differ in a byte of the output, in an error message, or in what a failure
// leaves behind: a regular output is written under a temporary name and renamed into place
// only when complete, and a new one gets the host object's permissions less the umask, as
// GNU objcopy gives it.
#pragma once

#include "formats/object_file.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace support {

// A section to add, with its contents in a file named on a command line.
struct SectionFile {
  std::string name;
  std::string file;
  std::optional<SectionFlags> flags;
};

// Copies the object file `inputPath` to `outputPath` (a regular file, a new one, a link to
// one, or anything written in place through its name) with `sections` added after its own,
// in this order. Every file name is a name: "-" is the file "./-", as for GNU objcopy.
Error copyObjectAddingSectionFiles(const std::string& inputPath,
                                   std::span<const SectionFile> sections,
                                   const std::string& outputPath);

// The copy of the object `host` with `sections` added; `hostName` is what errors call it. A
// host whose file shrank while it was read fails with that, whatever its bytes then looked
// like.
Expected<OutputImage> copyAddingSections(const MemoryBuffer& host, std::string_view hostName,
                                         std::span<const NewSection> sections);

// The mode of a new output copied from the object file `inputPath`: its permissions less the
// umask, so that an executable stays executable; nothing when it cannot be asked (the
// default mode of a new file then applies).
std::optional<mode_t> copyModeOf(const std::string& inputPath);

// Writes `image` to `outputPath` as copyObjectAddingSectionFiles does; errors name the
// output, or an input that changed while it was copied.
Error writeObjectCopy(const std::string& outputPath, const OutputImage& image,
                      std::optional<mode_t> newMode);

} // namespace support
