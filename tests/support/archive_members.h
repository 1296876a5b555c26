// Every regular member of an archive at once, for tests that compare whole archives.
//
// The tool itself walks an archive member by member (support::ArchiveReader); tests and
// fuzz targets often want the list. Header-only, so that the fuzz targets, which do not link
// the unit tests' library, can use it too.
#pragma once

#include "formats/archive_reader.h"
#include "platform/error.h"

#include <optional>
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

} // namespace testsupport
