// The archive reader: static libraries ("ar" archives) seen as a sequence of named members.
//
// formats/ar_format.h lays out the format: the magic, the 60-byte member headers, and the
// member names that GNU and BSD archivers give a meaning of their own (symbol tables, the
// GNU long-name table and long-name references, BSD names stored in the member's data).
//
// The reader hands out the regular members in archive order, skipping the symbol tables and
// the long-name table, each as a name and a view of its bytes within the archive: nothing is
// copied. Archives come from anywhere, so every header field is checked before it is used
// (decimal fields really decimal, sizes within the file, the "`\n" terminator, name offsets
// within the name table), and a malformed archive is an error that says what is wrong and at
// which offset. Thin archives ("!<thin>\n"), whose members live in other files, are refused.
#pragma once

#include "formats/ar_format.h"
#include "formats/byte_io.h"
#include "platform/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct ArchiveMember {
  // The member's name as stored (long names resolved, the GNU "/" terminator and BSD NUL
  // padding removed); a view into the archive's bytes.
  std::string_view name;
  // The member's bytes, a view into the archive's bytes.
  std::string_view contents;
  // Where the member's header starts in the archive.
  std::uint64_t headerOffset = 0;
};

class ArchiveReader {
public:
  // Checks the magic of `bytes`, which must outlive the reader and every member it hands
  // out. `archiveName` names the archive in error messages.
  static Expected<ArchiveReader> open(std::string_view bytes, std::string_view archiveName);

  // The next regular member, or std::nullopt after the last one. A header that cannot be
  // read is an error, and it ends the walk: later calls yield std::nullopt.
  Expected<std::optional<ArchiveMember>> next();

private:
  ArchiveReader(std::string_view bytes, std::string_view archiveName)
      : bytes_(bytes, std::endian::little), archiveName_(archiveName), position_(ar::magic.size()) {
  }

  Error malformed(std::uint64_t headerOffset, std::string_view what) const;
  Expected<std::string_view> longName(std::uint64_t headerOffset, std::string_view digits) const;

  // The headers are text, so the byte order is never used.
  ByteReader bytes_;
  std::string archiveName_;
  std::uint64_t position_;
  std::optional<std::string_view> nameTable_;
};

} // namespace support
