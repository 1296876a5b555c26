// Writing an output file so that a failure never leaves half of it behind.
//
// Tools that rewrite objects and archives must not leave a truncated file where a good one
// stood, nor a stray temporary beside it. A regular (or not yet existing) output is
// therefore written to a fresh temporary file in its own directory and renamed over the
// output only once every byte is written and the file is closed. An output that is not a
// regular file (a symbolic link, a device such as /dev/null or /dev/full, a pipe) cannot be
// replaced that way without changing what the name is, so it is written in place through
// its name instead.
#pragma once

#include "support/error.h"

#include <span>
#include <string>
#include <string_view>

namespace support {

// Writes the concatenation of `pieces` to `path` (atomically when `path` is a regular file
// or does not exist; in place otherwise). The new file gets mode 0666 less the umask, as
// any newly created file would. Every failure is a file error naming `path`; on failure the
// temporary file is removed and a replaced output keeps its old contents.
Error writeFileReplacing(const std::string& path, std::span<const std::string_view> pieces);

} // namespace support
