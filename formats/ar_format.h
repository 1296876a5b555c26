// The layout of "ar" archives (static libraries), shared by the archive reader and writer.
//
// An archive is the eight bytes "!<arch>\n" followed by members. Each member is a 60-byte
// text header and then its bytes, padded with one byte to an even length. The header's
// fields are left-justified text padded with spaces: the name, then the time stamp, owner,
// group (decimal) and mode (octal), the decimal size, and the two bytes "`\n". The table
// below is that header byte for byte (formats/record_layout.h); the checks after it keep it so.
//
// Two families give some member names a meaning of their own:
// - GNU / System V: "/" (or "/SYM64/" with 64-bit offsets) is the symbol table; "//" is the
//   long-name table, and "/" followed by decimal digits refers to a name in it. Other names
//   are ended by "/" within the name field.
// - BSD: "#1/NN" says that the name is the first NN bytes of the member's data; the symbol
//   table is "__.SYMDEF" or "__.SYMDEF SORTED" (and their "_64" forms for 64-bit offsets).
//
// Thin archives ("!<thin>\n") keep their members in other files.
#pragma once

#include "formats/record_layout.h"

#include <cstdint>
#include <string_view>

namespace support::ar {

inline constexpr std::string_view magic = "!<arch>\n";
inline constexpr std::string_view thinMagic = "!<thin>\n";

// One text field of a member header: where it lies, what it is called in messages, and how
// its number is written (0 for the name, which is no number).
struct TextField {
  Field at;
  std::string_view label;
  unsigned radix;
};

struct MemberHeaderLayout {
  std::uint64_t recordSize;
  TextField name, time, owner, group, mode, size;
  // The two bytes "`\n" that end every header.
  Field terminator;
};

inline constexpr MemberHeaderLayout memberHeader{.recordSize = 60,
                                                 .name = {{0, 16}, "name", 0},
                                                 .time = {{16, 12}, "time stamp", 10},
                                                 .owner = {{28, 6}, "owner", 10},
                                                 .group = {{34, 6}, "group", 10},
                                                 .mode = {{40, 8}, "mode", 8},
                                                 .size = {{48, 10}, "size", 10},
                                                 .terminator = {58, 2}};
inline constexpr std::string_view headerTerminator = "`\n";
// Every member header's size, which the walk over the members steps by.
inline constexpr std::uint64_t headerSize = memberHeader.recordSize;

static_assert(fieldsTile({memberHeader.name.at, memberHeader.time.at, memberHeader.owner.at,
                          memberHeader.group.at, memberHeader.mode.at, memberHeader.size.at,
                          memberHeader.terminator},
                         memberHeader.recordSize),
              "the header fields follow each other without gaps");
static_assert(memberHeader.terminator.width == headerTerminator.size());

// The largest size the ten-digit size field holds.
inline constexpr std::uint64_t maxMemberSize = 9'999'999'999;

// Members start at even offsets.
inline constexpr std::uint64_t memberAlignment = 2;

// GNU's special member names.
inline constexpr std::string_view gnuSymbolTableName = "/";
inline constexpr std::string_view gnuSymbolTable64Name = "/SYM64/";
inline constexpr std::string_view gnuNameTableName = "//";
// The terminator of a GNU name, in the name field and in the long-name table (there followed
// by "\n"); a long-name reference is this character and the decimal offset.
inline constexpr char gnuNameEnd = '/';

// The name field of a BSD member whose name is stored in its data: this prefix and the
// decimal length.
inline constexpr std::string_view bsdLongNamePrefix = "#1/";
inline constexpr std::string_view bsdSymbolTableName = "__.SYMDEF";
inline constexpr std::string_view bsdSymbolTable64Name = "__.SYMDEF_64";

// Whether `name` is one of the names under which BSD archivers store their symbol table.
constexpr bool isBsdSymbolTableName(std::string_view name) {
  return name == bsdSymbolTableName || name == "__.SYMDEF SORTED" || name == bsdSymbolTable64Name ||
         name == "__.SYMDEF_64 SORTED";
}

} // namespace support::ar
