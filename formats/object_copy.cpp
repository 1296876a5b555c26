// Copying an object file with sections added, from files named on a command line or from
// buffers at hand.
//
// The inputs are easily hundreds of megabytes, and the copy changes none of their bytes: only
// the host's ELF header, section header table and section names are read, through a mapping,
// and the output writer copies the rest straight from the files. An input that another
// program shortens or lengthens meanwhile fails the run with "file changed while it was read"
// instead of passing for a good output.
#include "formats/object_copy.h"

#include "formats/object_formats.h"
#include "platform/replace_file.h"

#include <sys/stat.h>

namespace support {

namespace {

// GNU objcopy reads "-" as a file of that name, not standard input.
std::string fileName(const std::string& path) {
  return path == "-" ? "./-" : path;
}

} // namespace

Expected<OutputImage> copyAddingSections(const MemoryBuffer& host, std::string_view hostName,
                                         std::span<const NewSection> sections) {
  // A host object that shrank under its mapping reads as zeros past its new end; that, not
  // what the zeros look like, is what went wrong.
  auto hostFailure = [&](const Error& error) -> Error {
    if (Error changed = host.checkUnchanged())
      return changed;
    return makeStringError("'" + std::string(hostName) + "': " + error.message());
  };
  Expected<std::unique_ptr<ObjectFile>> object = openObjectFile(host.bytes());
  if (!object)
    return fail(hostFailure(object.error()));
  Expected<OutputImage> image = (*object)->addSections(sections, &host);
  if (!image)
    return fail(hostFailure(image.error()));
  return image;
}

std::optional<mode_t> copyModeOf(const std::string& inputPath) {
  struct stat status {};
  if (::stat(fileName(inputPath).c_str(), &status) != 0)
    return std::nullopt;
  return creationMode(status.st_mode & 0777);
}

Error writeObjectCopy(const std::string& outputPath, const OutputImage& image,
                      std::optional<mode_t> newMode) {
  // A replaced output keeps its own mode.
  return writeFileReplacing(outputPath, image.pieces(), newMode);
}

Error copyObjectAddingSectionFiles(const std::string& inputPath,
                                   std::span<const SectionFile> sections,
                                   const std::string& outputPath) {
  // An output that is written in place (a link, a device) may be one of the inputs: those
  // are taken into memory before the output is opened, since opening it truncates the very
  // file that their bytes would otherwise be copied from.
  struct stat outputLink {};
  const bool outputInPlace =
      ::lstat(outputPath.c_str(), &outputLink) == 0 && !S_ISREG(outputLink.st_mode);
  auto open = [&](const std::string& path) -> Expected<std::unique_ptr<MemoryBuffer>> {
    // Mapped unless tiny: section contents are only copied, from their files, and the host
    // object's pages are read where they lie in the page cache.
    Expected<std::unique_ptr<MemoryBuffer>> buffer =
        MemoryBuffer::mapForCopy(fileName(path), /*nullTerminate=*/false);
    if (buffer && outputInPlace) {
      if (Error error = (*buffer)->detachIfOutput(outputPath))
        return fail(std::move(error));
    }
    return buffer;
  };

  Expected<std::unique_ptr<MemoryBuffer>> host = open(inputPath);
  if (!host)
    return std::move(host.error());
  std::vector<std::unique_ptr<MemoryBuffer>> contents;
  std::vector<NewSection> added;
  contents.reserve(sections.size());
  added.reserve(sections.size());
  for (const SectionFile& section : sections) {
    Expected<std::unique_ptr<MemoryBuffer>> data = open(section.file);
    if (!data)
      return std::move(data.error());
    contents.push_back(std::move(*data));
    added.push_back({.name = section.name,
                     .contents = contents.back()->bytes(),
                     .flags = section.flags,
                     .source = contents.back().get()});
  }
  Expected<OutputImage> image = copyAddingSections(**host, inputPath, added);
  if (!image)
    return std::move(image.error());
  return writeObjectCopy(outputPath, *image, copyModeOf(inputPath));
}

} // namespace support
