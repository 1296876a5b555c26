// Running other programs, and the temporary files that their command lines name.
//
// Object bundles are assembled by an external program (quox-objcopy), which the tool runs
// without a shell with an exact argument vector, and waits for; a terminating signal that
// reaches the tool meanwhile is passed on to it. The host bundle reaches it through a small
// temporary file, which the tool creates exclusively, guarded from the moment it exists, and
// removes again on every path.
#pragma once

#include "platform/error.h"
#include "platform/file_writer.h"
#include "platform/output_stream.h"
#include "platform/remove_on_signal.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The full path of the executable regular file `name` in the first of `dirs` that holds
// one; with `dirs` empty, the directories of PATH (empty PATH entries are skipped, so the
// current directory is searched only when PATH names it). A `name` that contains a "/" is
// taken as a path itself. Fails with the no-such-file code when nothing is found.
Expected<std::string> findProgramByName(std::string_view name,
                                        std::span<const std::string> dirs = {});

// How a program that was run ended.
struct ChildStatus {
  enum class Kind {
    Exited,     // `value` is its exit status
    Signalled,  // `value` is the number of the signal that ended it
    NotStarted, // `value` is the system's error code (errno) of the failed start
  };
  Kind kind = Kind::Exited;
  int value = 0;

  bool succeeded() const { return kind == Kind::Exited && value == 0; }
  // "exited with status 1", "was ended by signal 9 (Killed)", "could not be started:
  // Argument list too long".
  std::string describe() const;
};

// Runs the program at `path` with the argument vector `args` (args[0] is the name the
// program receives as its own), without a shell, with this process's environment and
// standard streams, and waits for it to end. A SIGINT, SIGTERM or SIGHUP (or another signal
// that RemoveOnSignal guards) that reaches this process while the program runs is passed on
// to the program; once it has ended, this process removes its guarded files and ends by that
// signal.
ChildStatus runProgram(const std::string& path, std::span<const std::string> args);

// Whether the system can start the program at `path` with `args` and this process's
// environment. Linux refuses (E2BIG) a start whose argument and environment strings, with
// their terminating NULs and one pointer each, exceed sysconf(_SC_ARG_MAX) bytes, or one of
// whose arguments exceeds 32 pages (MAX_ARG_STRLEN); this keeps a page of headroom below
// the first limit.
bool fitsCommandLine(const std::string& path, std::span<const std::string> args);

// The temporary files of one step: each a new file "<dir>/<prefix>-XXXXXX.<suffix>", made
// exclusively with mode 0600, where <dir> is $TMPDIR when that is set and not empty, else
// /tmp; guarded against signals from the moment it exists; removed when the set ends.
class TemporaryFiles {
public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles();

  // A new temporary file holding `contents`; returns its path. A $TMPDIR that does not exist
  // is a file error naming the pattern (there is no fallback to /tmp); a failed write is a
  // file error naming the new file.
  Expected<std::string> create(std::string_view prefix, std::string_view suffix,
                               std::span<const OutputPiece> contents = {});
  // A new, empty temporary file open for writing; the stream's path() is its name. Fails as
  // create() does.
  Expected<std::unique_ptr<FileOutputStream>> open(std::string_view prefix,
                                                   std::string_view suffix);
  // The name pattern that create() fills in, with its X's: what a dry run shows.
  static std::string pattern(std::string_view prefix, std::string_view suffix);

private:
  std::vector<std::string> paths_;
  RemoveOnSignal guard_;
};

} // namespace support
