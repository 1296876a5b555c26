// Whole archives at once, for tests that compare them: every regular member as a list, a
// laid-out archive as one string, an archive written as a run's only output.
//
// The tool itself walks an archive member by member (support::ArchiveReader) and writes the
// pieces of a layout among a run's other outputs; tests and fuzz targets often want the
// whole. Header-only, so that the fuzz targets, which do not link the unit tests' library,
// can use it too.
#pragma once

#include "formats/archive_reader.h"
#include "formats/archive_writer.h"
#include "platform/error.h"
#include "platform/replace_file.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Every regular member of the archive `bytes`, in order; the first error otherwise.
inline support::Expected<std::vector<support::ArchiveMember>>
readArchiveMembers(std::string_view bytes, std::string_view archiveName) {
  support::Expected<support::ArchiveReader> reader =
      support::ArchiveReader::open(bytes, archiveName);
  if (!reader)
    return support::fail(std::move(reader.error()));
  std::vector<support::ArchiveMember> members;
  for (;;) {
    support::Expected<std::optional<support::ArchiveMember>> member = reader->next();
    if (!member)
      return support::fail(std::move(member.error()));
    if (!*member)
      return members;
    members.push_back(**member);
  }
}

// All bytes of `layout` in one string.
inline std::string joinedArchive(const support::ArchiveLayout& layout) {
  std::string bytes;
  bytes.reserve(layout.size());
  for (const support::OutputPiece& piece : layout.pieces())
    bytes += piece.bytes;
  return bytes;
}

// Writes the archive of `members` to `path` as the one output of a run.
inline support::Error writeArchiveFile(const std::string& path,
                                       std::span<const support::NewArchiveMember> members,
                                       support::ArchiveFormat format) {
  support::OutputFiles outputs;
  if (support::Error error = support::writeArchive(outputs, path, members, format))
    return error;
  return outputs.commit();
}

} // namespace testsupport
