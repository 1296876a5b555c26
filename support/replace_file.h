// Writing an output file so that a failure never leaves half of it behind.
//
// Tools that rewrite objects and archives must not leave a truncated file where a good one
// stood, nor a stray temporary beside it. A regular (or not yet existing) output is
// therefore written to a fresh temporary file in its own directory and renamed over the
// output only once every byte is written and the file is closed. An output that is not a
// regular file (a symbolic link, a device such as /dev/null or /dev/full, a pipe) cannot be
// replaced that way without changing what the name is, so it is written in place through
// its name instead.
//
// An output is a list of pieces. Most of its bytes are usually whole input files (the host
// object, the device images), so a piece carries the input buffer it lies in: when that
// buffer still follows its file (MemoryBuffer::mapFile), the file writer copies the bytes
// from the file and the mapping is never touched. Such an input may be shortened,
// or grow, by another program while we copy it; the output then fails with "file changed
// while it was read", naming the input, rather than holding a mix of old and new bytes.
#pragma once

#include "support/error.h"
#include "support/file_writer.h"

#include <span>
#include <string>
#include <string_view>

namespace support {

// Writes the concatenation of `pieces` to `path` (atomically when `path` is a regular file
// or does not exist; in place otherwise). The new file gets mode 0666 less the umask, as
// any newly created file would. Every failure of the output is a file error naming `path`;
// an input that cannot be read or that changed is an error naming the input. On failure the
// temporary file is removed and a replaced output keeps its old contents.
Error writeFileReplacing(const std::string& path, std::span<const OutputPiece> pieces);
// The same for pieces that live in memory only.
Error writeFileReplacing(const std::string& path, std::span<const std::string_view> pieces);

} // namespace support
