// Response files: an argument "@file" stands for the arguments written in that file.
//
// Build systems (CMake, Ninja, Bazel) and compiler drivers write one when a command line
// would not fit the system's limit, and both of this project's programs read them the way
// GNU tools do:
// - arguments are separated by whitespace (blank, tab, line feed, vertical tab, form feed,
//   carriage return);
// - single and double quotes group, so that '' and "" are empty arguments and quotes inside
//   a word join its parts (x"y z"w is one argument, xy zw);
// - a backslash takes the next character literally, inside quotes too, a line break
//   included; a backslash at the very end is dropped;
// - an unterminated quote runs to the end of the file;
// - an "@file" inside a response file is expanded in its turn;
// - an "@name" that cannot be opened stays a literal argument;
// - after a "--" argument (given directly or read from a file) every argument is an operand
//   and taken literally, so that a file whose name begins with "@" can always be named: the
//   bundler hands quox-objcopy its host object and output file after a "--".
// Relative names are taken from the working directory, as GNU tools do. Arguments are bytes,
// not text: no encoding is assumed.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// How deeply response files may name further response files. A file that names itself is
// found before this, on its second entry; the limit guards against chains that are
// endless without repeating a file (a generated file that changes each time it is read).
inline constexpr std::size_t maxResponseFileDepth = 64;

// What response files may bring in all, so that files that name each other many times over
// (five files of a few hundred bytes, each naming the next a hundred times, stand for 10^10
// arguments) fail within a fraction of a second instead of filling memory: the arguments
// after expansion, the response files read (a file named again is read again) and the bytes
// they held together. A build's real command lines stay far below all three.
inline constexpr std::size_t maxExpandedArguments = std::size_t(1) << 20;
inline constexpr std::size_t maxResponseFileReads = std::size_t(1) << 16;
inline constexpr std::uint64_t maxResponseFileBytes = std::uint64_t(1) << 28;

// The arguments that `contents` stands for, by the rules above.
std::vector<std::string> splitResponseFile(std::string_view contents);

// The contents of a response file that stands for exactly `arguments`: each one quoted, on
// a line of its own. No argument may hold a NUL byte.
std::string joinResponseFile(std::span<const std::string> arguments);

// `arguments` with every "@file" replaced, in place, by the arguments its file holds.
// Fails for a response file that is a directory, cannot be read, holds a NUL byte (no
// argument can carry one, and skipping the rest of the file would lose arguments
// silently), includes itself, nests deeper than maxResponseFileDepth, or takes the
// arguments or the bytes read beyond the bounds above; the message names the file.
Expected<std::vector<std::string>> expandResponseFiles(std::span<const std::string_view> arguments);

} // namespace support
