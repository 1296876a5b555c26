// Program search on PATH, running a program without a shell (fork and execve, so that the
// child can restore the signal actions and ask to die with the tool before its exec), and
// exclusive temporary files.
#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace support {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/'))
    path += '/';
  path += name;
  return path;
}

std::vector<std::string> pathDirectories() {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return dirs;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty())
      dirs.emplace_back(dir);
    if (colon == std::string_view::npos)
      break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

} // namespace

Expected<std::string> findProgramByName(std::string_view name, std::span<const std::string> dirs) {
  const std::error_code notFound = std::make_error_code(std::errc::no_such_file_or_directory);
  if (name.empty())
    return fail(makeStringError("no program name given", notFound));
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path))
      return path;
    return fail(makeStringError("program '" + path + "' not found", notFound));
  }
  std::vector<std::string> searchPath;
  if (dirs.empty()) {
    searchPath = pathDirectories();
    dirs = searchPath;
  }
  for (const std::string& dir : dirs) {
    std::string candidate = joinPath(dir, name);
    if (isExecutableFile(candidate))
      return candidate;
  }
  return fail(makeStringError("program '" + std::string(name) + "' not found", notFound));
}

std::string ChildStatus::describe() const {
  switch (kind) {
  case Kind::Exited:
    return "exited with status " + std::to_string(value);
  case Kind::Signalled: {
    std::string text = "was ended by signal " + std::to_string(value);
    if (const char* name = ::strsignal(value)) {
      text += " (";
      text += name;
      text += ')';
    }
    return text;
  }
  case Kind::NotStarted:
    return "could not be started: " + errnoCode(value).message();
  }
  return {};
}

ChildStatus runProgram(const std::string& path, std::span<const std::string> args) {
  using Kind = ChildStatus::Kind;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec (E2BIG, ENOENT, EACCES) through this pipe, which a
  // successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return {Kind::NotStarted, errno};
  const pid_t parent = ::getpid();
  pid_t child = 0;
  std::optional<ForwardSignalsTo> forward;
  {
    // A signal between the start of the child and the forwarding would end the tool and
    // leave the child running; the block closes that gap. The child starts unblocked.
    const SignalBlock block;
    child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls from here to the exec. Our handlers would remove the
      // tool's files; the child gets the actions the tool was started with. A tool that dies
      // without passing a signal on (SIGKILL) takes the child with it by SIGTERM, which lets
      // quox-objcopy remove its own temporary file.
      RemoveOnSignal::restoreInChild();
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent)
        ::_exit(127);
      ::sigprocmask(SIG_SETMASK, &block.previousMask(), nullptr);
      ::execve(path.c_str(), argv.data(), environ);
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      const int error = errno;
      ::close(report[0]);
      ::close(report[1]);
      return {Kind::NotStarted, error};
    }
    forward.emplace(child);
  }
  ::close(report[1]);
  int startError = 0;
  ssize_t got;
  do
    got = ::read(report[0], &startError, sizeof startError);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof startError)) {
    int ignored = 0;
    const SignalBlock block;
    forward.reset();
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    ForwardSignalsTo::endIfSignalled();
    return {Kind::NotStarted, startError};
  }
  // Waiting without reaping keeps the child's process ID from being reused while a signal
  // may still be forwarded to it; the forwarding ends before the child is reaped.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    const SignalBlock block;
    forward.reset();
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR)
        return {Kind::NotStarted, errno};
    }
    // The child is gone; a signal it was given ends this process too, in the same way.
    ForwardSignalsTo::endIfSignalled();
  }
  if (WIFSIGNALED(status))
    return {Kind::Signalled, WTERMSIG(status)};
  return {Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool fitsCommandLine(const std::string& path, std::span<const std::string> args) {
  // MAX_ARG_STRLEN: one argument, its NUL included.
  constexpr std::size_t longestArgument = 32 * 4096;
  constexpr std::size_t headroom = 4096;
  const long limit = ::sysconf(_SC_ARG_MAX);
  if (limit <= 0)
    return true;
  // The kernel copies the program's path onto the new stack too.
  std::size_t used = path.size() + 1 + headroom;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    used += std::strlen(*entry) + 1 + sizeof(char*);
  for (const std::string& arg : args) {
    if (arg.size() + 1 > longestArgument)
      return false;
    used += arg.size() + 1 + sizeof(char*);
  }
  return used <= static_cast<std::size_t>(limit);
}

namespace {

std::string temporaryPattern(std::string_view prefix, std::string_view suffix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string name = joinPath(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", prefix);
  name += "-XXXXXX";
  if (!suffix.empty()) {
    name += '.';
    name += suffix;
  }
  return name;
}

// Creates a file from the pattern of temporaryPattern exclusively, with mode 0600; returns
// its descriptor and fills in `name`. A failure names the pattern, not the one name that
// happened to be tried.
Expected<int> createExclusive(std::string_view prefix, std::string_view suffix, std::string& name) {
  name = temporaryPattern(prefix, suffix);
  const std::string pattern = name;
  const int suffixLength = suffix.empty() ? 0 : static_cast<int>(suffix.size() + 1);
  const int fd = ::mkostemps(name.data(), suffixLength, O_CLOEXEC);
  if (fd < 0)
    return fail(makeFileError(pattern, errnoCode()));
  return fd;
}

} // namespace

TemporaryFiles::~TemporaryFiles() {
  for (const std::string& path : paths_) {
    ::unlink(path.c_str());
    guard_.remove(path);
  }
}

std::string TemporaryFiles::pattern(std::string_view prefix, std::string_view suffix) {
  return temporaryPattern(prefix, suffix);
}

Expected<std::unique_ptr<FileOutputStream>> TemporaryFiles::open(std::string_view prefix,
                                                                 std::string_view suffix) {
  std::string name;
  int fd = -1;
  {
    // Created and guarded in one step: no signal can come between.
    const SignalBlock block;
    Expected<int> created = createExclusive(prefix, suffix, name);
    if (!created)
      return fail(std::move(created.error()));
    fd = *created;
    guard_.add(name);
    paths_.push_back(name);
  }
  return FileOutputStream::adopt(fd, std::move(name), /*ownsFd=*/true);
}

Expected<std::string> TemporaryFiles::create(std::string_view prefix, std::string_view suffix,
                                             std::span<const OutputPiece> contents) {
  Expected<std::unique_ptr<FileOutputStream>> file = open(prefix, suffix);
  if (!file)
    return fail(std::move(file.error()));
  for (const OutputPiece& piece : contents) {
    if (piece.source != nullptr)
      (*file)->writeFrom(*piece.source, piece.bytes);
    else
      (*file)->write(piece.bytes);
  }
  if (Error error = (*file)->close())
    return fail(std::move(error));
  return (*file)->path();
}

} // namespace support
