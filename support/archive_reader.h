// The archive reader: static libraries ("ar" archives) seen as a sequence of named members.
//
// An archive is the eight bytes "!<arch>\n" followed by members. Each member is a 60-byte
// text header (name, time stamp, owner, group, mode, size, and the two bytes "`\n") and then
// its bytes, padded with one byte to an even length. Two families name their members
// differently:
//
// - GNU / System V: a name of up to 15 bytes is stored in the header's 16-byte name field
//   and ended by "/"; a longer one lives in a member called "//", the long-name table, as
//   "name/\n", and the header holds "/" and the decimal offset of the name in that table. A
//   member called "/" (or "/SYM64/" with 64-bit offsets) is the symbol table that linkers
//   use to find which member defines a symbol.
// - BSD: a name field "#1/NN" says that the name is the first NN bytes of the member's data
//   (counted in the size, padded with NULs); "__.SYMDEF" and "__.SYMDEF SORTED" (and their
//   "_64" forms) are the symbol table.
//
// The reader hands out the regular members in archive order, skipping the symbol tables and
// the long-name table, each as a name and a view of its bytes within the archive: nothing is
// copied. Archives come from anywhere, so every header field is checked before it is used
// (decimal fields really decimal, sizes within the file, the "`\n" terminator, name offsets
// within the name table), and a malformed archive is an error that says what is wrong and at
// which offset. Thin archives ("!<thin>\n"), whose members live in other files, are refused.
#pragma once

#include "support/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::string_view archiveMagic = "!<arch>\n";
inline constexpr std::string_view thinArchiveMagic = "!<thin>\n";
inline constexpr std::uint64_t archiveHeaderSize = 60;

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
      : bytes_(bytes), archiveName_(archiveName), position_(archiveMagic.size()) {}

  Error malformed(std::uint64_t headerOffset, std::string_view what) const;
  Expected<std::string_view> longName(std::uint64_t headerOffset, std::string_view digits) const;

  std::string_view bytes_;
  std::string archiveName_;
  std::uint64_t position_;
  std::optional<std::string_view> nameTable_;
};

// Every regular member of the archive `bytes`, in order; the first error otherwise.
Expected<std::vector<ArchiveMember>> readArchiveMembers(std::string_view bytes,
                                                        std::string_view archiveName);

} // namespace support
