// Program search on PATH, posix_spawn without a shell, and exclusive temporary files.
#include "support/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Resolves a program name to an executable path, runs it as a child with this process's
// environment, and turns its wait status into a ChildStatus that describe() puts into words.
// Whether an argument list fits is a separate estimate, which runProgram does not make itself.
// Temporary files are created empty and closed, so the caller holds just a name, which removeFile
// can delete.
extern char** environ;

namespace support {
namespace {

// stat follows symbolic links, so a link to an executable counts. The regular-file test is needed
// because access with X_OK also succeeds for a directory that may be searched.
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

// Splits PATH at colons and drops empty entries, which shells read as the current directory:
// "/bin::/usr/bin" gives "/bin" and "/usr/bin". Once no colon is left, find returns npos and
// substr takes the whole rest.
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
  // Declared outside the if because dirs is only a view and must still point at live strings in
  // the loop below.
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
  // args supplies argv[0] as well, since path is not added here. The pointers borrow the strings'
  // storage, and the list must end in a null pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  // glibc's posix_spawn reports a failed exec of the child (E2BIG, ENOENT, EACCES) here.
  if (const int error = ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ))
    return {Kind::NotStarted, error};
  int status = 0;
  // A signal handled during the wait can interrupt waitpid with EINTR; the child still has to be
  // reaped, so the call is repeated.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return {Kind::NotStarted, errno};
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
  // Each environment string takes its bytes, a NUL and a pointer: "A=1" counts 3 + 1 + 8 = 12 with
  // 8-byte pointers.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    used += std::strlen(*entry) + 1 + sizeof(char*);
  for (const std::string& arg : args) {
    if (arg.size() + 1 > longestArgument)
      return false;
    used += arg.size() + 1 + sizeof(char*);
  }
  return used <= static_cast<std::size_t>(limit);
}

Expected<std::string> createTemporaryFile(std::string_view prefix, std::string_view suffix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string name = joinPath(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", prefix);
  name += "-XXXXXX";
  int suffixLength = 0;
  if (!suffix.empty()) {
    name += '.';
    name += suffix;
    // The length includes the dot: without TMPDIR, prefix "host" and suffix "o" give
    // "/tmp/host-XXXXXX.o" and length 2, so mkostemps finds the X's just before ".o".
    suffixLength = static_cast<int>(suffix.size() + 1);
  }
  // mkstemps fills the X's in place and creates the file with O_EXCL and mode 0600. A
  // failure names the pattern, not the one name that happened to be tried.
  const std::string pattern = name;
  const int fd = ::mkostemps(name.data(), suffixLength, O_CLOEXEC);
  if (fd < 0)
    return fail(makeFileError(pattern, errnoCode()));
  ::close(fd);
  return name;
}

// A file that is already gone counts as removed.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return makeFileError(path, errnoCode());
  return Error::success();
}

} // namespace support
