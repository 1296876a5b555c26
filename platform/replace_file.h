// Writing the outputs of a run so that a failure never leaves a wrong file behind.
//
// A build trusts any output that is newer than its inputs, so a run that fails must leave
// no new output and every old output exactly as it was, and a run that is interrupted must
// leave no half-written file, neither under the output's name nor as a stray temporary.
// Each output that is a regular file (or does not exist yet) is therefore written under a
// short temporary name in its own directory, guarded against signals from the moment it
// exists, and given its real name only when the whole run has succeeded: every output
// written, closed and checked. An old file of that name is exchanged with the new one in one
// step and then removed (see commit()), so that at every moment the name holds either file
// whole. An output that is not a regular file (standard output
// "-", a device such as /dev/null, a pipe) cannot be replaced that way without changing what
// the name is, so it is written in place. A symbolic link to a regular file stays a link:
// the file it points to is replaced.
//
// A replaced output keeps its mode; a new one gets mode 0666 less the umask, as any newly
// created file would, unless its writer asks for another.
//
// An output is a list of pieces. Most of its bytes are usually whole input files (the host
// object, the device images), so a piece carries the input buffer it lies in: when that
// buffer still follows its file (MemoryBuffer::mapFile), the file writer copies the bytes
// from the file and the mapping is never touched. Such an input may be shortened, grow or
// be rewritten by another program while we copy it; the output then fails with "file
// changed while it was read", naming the input (MemoryBuffer::checkUnchanged), rather than
// holding a mix of old and new bytes.
#pragma once

#include "platform/error.h"
#include "platform/file_writer.h"
#include "platform/output_stream.h"
#include "platform/remove_on_signal.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace support {

class OutputFiles {
public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  // Removes the temporary file of every output that was not committed.
  ~OutputFiles();

  // Fails, naming both, when two of `paths` are one regular file (by name, or by device and
  // inode through another name or a hard link): one output's bytes would be lost. "-" and
  // outputs that are not regular files (/dev/null) may repeat.
  static Error checkDistinct(std::span<const std::string> paths);
  // Whether `path` is written under a temporary name and renamed: a regular file, a link to
  // one, or a name that does not exist yet.
  static bool replacesByRename(const std::string& path);
  // Success when a file can be made in the directory of `path` (for an output that another
  // program writes by name); else a file error naming `path`.
  static Error checkCreatable(const std::string& path);

  // Opens the output `path` for writing ("-" is standard output). Errors name `path`, also
  // those of its temporary file. `newMode`, when given, is the mode of an output that does
  // not exist yet. The caller closes the stream before commit().
  Expected<std::unique_ptr<FileOutputStream>> open(const std::string& path,
                                                   std::optional<mode_t> newMode = {});
  // Writes the whole output `path` from `pieces` and closes it; then checks that the inputs
  // the pieces come from still hold what was copied. Every failure of the output is a file
  // error naming `path`; an input that cannot be read or that changed is an error naming the
  // input.
  Error write(const std::string& path, std::span<const OutputPiece> pieces,
              std::optional<mode_t> newMode = {});
  // Gives every output written under a temporary name its real name, in the order they were
  // opened. Call once, when the whole run has succeeded.
  Error commit();

private:
  struct Pending {
    // The output's name as given, for errors, and the file that is replaced.
    std::string name;
    std::string target;
    std::string temporary;
    // The target existed when the output was opened: it is exchanged, not renamed over.
    bool replacesFile = false;
  };
  Error writeWhole(const std::string& path, std::span<const OutputPiece> pieces,
                   std::optional<mode_t> newMode);
  // The descriptor to write `path` through, and whether this set owns it.
  Expected<std::pair<int, bool>> openDescriptor(const std::string& path,
                                                std::optional<mode_t> newMode);

  std::vector<Pending> pending_;
  RemoveOnSignal guard_;
  // The process's umask, asked once per run.
  mode_t umask_ = 0;
  bool umask_known_ = false;
};

// A run with the one output `path`: writes it from `pieces` and commits it.
Error writeFileReplacing(const std::string& path, std::span<const OutputPiece> pieces,
                         std::optional<mode_t> newMode = {});
// The same for pieces that live in memory only.
Error writeFileReplacing(const std::string& path, std::span<const std::string_view> pieces);

// The permission bits of a file created with `mode`: `mode` less the umask.
mode_t creationMode(mode_t mode = 0666);

} // namespace support
