// UTF-8 checks and escaping, for showing bytes that come from files (bundle IDs, member
// names) on a terminal or in a JSON document.
//
// Bundle IDs are opaque bytes: nothing stops a file from naming a bundle with a newline, an
// escape sequence or bytes that are no UTF-8 at all. Reports and listings show such names
// escaped, so that one name stays on one line and cannot drive the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The length of the UTF-8 sequence at the start of `bytes` (not empty): 1 to 4; 0 when it
// is malformed (a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF); utf8Incomplete when `bytes` end inside an otherwise well-formed sequence.
std::size_t utf8SequenceLength(std::string_view bytes);
inline constexpr std::size_t utf8Incomplete = SIZE_MAX;

bool isValidUtf8(std::string_view bytes);

// `bytes` for a one-line report: well-formed UTF-8 and printable ASCII stay as they are; a
// backslash becomes "\\", and control characters, DEL and bytes that are no UTF-8 become
// "\xNN".
std::string escapeForDisplay(std::string_view bytes);

// How many bytes of a name read from a file an error or warning line shows. A bundle ID
// may be as long as its file; each report of one would then be as long too, and a report
// names an ID several times.
inline constexpr std::size_t shownNameLimit = 200;

// `bytes` escaped as escapeForDisplay does, for an error or warning line: a text longer than
// shownNameLimit bytes is cut there (before a character that would not fit whole) and
// followed by "... (<size> bytes)".
std::string escapeForReport(std::string_view bytes);

// `bytes` with every malformed byte replaced by U+FFFD, so that it is valid UTF-8.
std::string replaceInvalidUtf8(std::string_view bytes);

} // namespace support
