// Path texts and the few file-system questions the tool asks.
//
// The pure functions take a path apart the way users expect of POSIX names: the last
// component is the text after the last "/", its extension runs from its last "." to the
// end unless that dot opens the name (".bashrc" is all stem), and "." and ".." have no
// extension. They never touch the file system, so they serve equally for archive member
// names and for paths on disk. Results are views into the argument.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Everything before the last component, without the separators that end it; "/" for a
// name directly below the root, empty for a bare name ("a.o").
std::string_view parentPath(std::string_view path);
// The text after the last "/" (all of `path` when it has none; empty when it ends in "/").
std::string_view fileName(std::string_view path);
// The last component without its extension.
std::string_view stem(std::string_view path);
// The last component's extension, dot included, or empty.
std::string_view extension(std::string_view path);

// Whether a file-system entry exists at `path` (symbolic links followed; a relative path is
// taken relative to the working directory). False for the empty path.
bool exists(std::string_view path);

// The absolute path of the running program: /proc/self/exe, or, where that cannot be read,
// argv[0] made absolute when it names a file by path, else argv[0] unchanged.
std::string executablePath(std::string_view argv0);
// The absolute path of the running program with every symbolic link resolved, read from
// /proc/self/exe; empty where that cannot be read.
std::string runningExecutable();

} // namespace support
