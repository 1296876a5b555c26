// Temporary files beside the outputs, renamed over them at the end of a successful run;
// in-place writes to standard output, devices and pipes. The bytes go out through a
// FileWriter; what is left here is choosing between the two ways, naming and guarding the
// temporary files, keeping modes, and checking the inputs.
#include "platform/replace_file.h"

#include "platform/memory_buffer.h"
#include "platform/path.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace support {
namespace {

// The temporary name in the output's directory: short and of fixed length, so that it is
// valid wherever the output's own name is (a name of 255 bytes has no room for a suffix),
// and ending in ".tmp", so that no pattern for outputs (*.o, *.a) takes it for one.
constexpr std::string_view temporaryName = "bramo-XXXXXX.tmp";
constexpr std::size_t temporaryUniquePart = 6;
constexpr std::size_t temporarySuffixLength = 4;

// Fills the X's that end `name` before its suffix and creates that file exclusively with
// `mode` (less the umask), trying other names while one exists. Returns the descriptor, or
// -1 with errno set.
int createTemporary(std::string& name, mode_t mode) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::uint64_t state = 0;
  if (state == 0) {
    if (::getrandom(&state, sizeof state, 0) != static_cast<ssize_t>(sizeof state))
      state = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15u ^
              static_cast<std::uint64_t>(::time(nullptr));
    state |= 1;
  }
  const std::size_t at = name.size() - temporarySuffixLength - temporaryUniquePart;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (std::size_t i = 0; i < temporaryUniquePart; ++i) {
      // xorshift64: names that differ from run to run and from one another.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      name[at + i] = letters[state % (sizeof letters - 1)];
    }
    int fd;
    do
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  errno = EEXIST;
  return -1;
}

// Success, or an error naming the first input that no longer holds the bytes it held when it
// was opened: written, shortened or lengthened since (MemoryBuffer::checkUnchanged).
Error checkSources(std::span<const OutputPiece> pieces) {
  const MemoryBuffer* checked = nullptr;
  for (const OutputPiece& piece : pieces) {
    if (piece.source == nullptr || piece.source == checked)
      continue;
    checked = piece.source;
    if (Error error = checked->checkUnchanged())
      return error;
  }
  return Error::success();
}

std::uint64_t totalSize(std::span<const OutputPiece> pieces) {
  std::uint64_t total = 0;
  for (const OutputPiece& piece : pieces)
    total += piece.bytes.size();
  return total;
}

// What writing `path` replaces: the regular file itself, the regular file a link points to,
// nothing yet (`exists` false), or, with `inPlace`, something that is written through its
// name.
struct Destination {
  bool inPlace = false;
  bool exists = false;
  std::string target;
  mode_t mode = 0;
};

Expected<Destination> destinationOf(const std::string& path) {
  Destination destination;
  destination.target = path;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT)
      return fail(makeFileError(path, errnoCode()));
    return destination;
  }
  if (S_ISLNK(status.st_mode)) {
    // A link to a regular file stays a link; one that dangles or points to a device is
    // written through.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      destination.inPlace = true;
      return destination;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
      return fail(makeFileError(path, errnoCode()));
    destination.target = resolved;
    std::free(resolved);
  } else if (!S_ISREG(status.st_mode)) {
    destination.inPlace = true;
    return destination;
  }
  destination.exists = true;
  destination.mode = status.st_mode & 07777;
  return destination;
}

// Puts the finished temporary file `temporary` in the place of the existing file `target`.
// Renaming it over that file would be one step too, but ext4 takes a rename over an existing
// file for an application replacing a file it cares about and starts writing the new file
// out during the rename (a guard against empty files after a crash), which then also leaves
// the next run that replaces it blocks to free. Exchanging the two names is one step as well
// and leaves the new file's pages to be written back later like any file's, so that an output
// replaced soon after it was made (the next build) never had blocks; the old file, now under
// the temporary name, is removed next. Where the file system cannot exchange names (or the
// old file went away meanwhile), the new file is renamed.
bool exchangeWithOld(const std::string& temporary, const std::string& target) {
  auto exchange = [&] {
    return ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(),
                       RENAME_EXCHANGE) == 0;
  };
  if (!exchange())
    return false;
  if (::unlink(temporary.c_str()) != 0) {
    // What was there is no file we may remove (a directory made there meanwhile): it gets its
    // name back, and the rename reports why the output cannot take its place.
    exchange();
    return false;
  }
  return true;
}

} // namespace

mode_t creationMode(mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

OutputFiles::~OutputFiles() {
  for (const Pending& output : pending_) {
    ::unlink(output.temporary.c_str());
    guard_.remove(output.temporary);
  }
}

bool OutputFiles::replacesByRename(const std::string& path) {
  if (path == "-")
    return false;
  Expected<Destination> destination = destinationOf(path);
  return destination && !destination->inPlace;
}

Error OutputFiles::checkCreatable(const std::string& path) {
  const std::string_view parent = parentPath(path);
  const std::string directory = parent.empty() ? std::string(".") : std::string(parent);
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0)
    return makeFileError(path, errnoCode());
  if (!S_ISDIR(status.st_mode))
    return makeFileError(path, errnoCode(ENOTDIR));
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return makeFileError(path, errnoCode());
  return Error::success();
}

Error OutputFiles::checkDistinct(std::span<const std::string> paths) {
  // Each regular file by device and inode, each name not there yet by its directory's real
  // path and its last component; runs of many outputs share a few directories.
  struct FileHash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& file) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(file.second) * 31 +
                                        static_cast<std::uint64_t>(file.first));
    }
  };
  std::unordered_map<std::pair<dev_t, ino_t>, const std::string*, FileHash> files;
  std::unordered_map<std::string, const std::string*> absent;
  std::unordered_map<std::string, std::string> resolvedDirectories;
  auto clash = [](const std::string& later, const std::string& earlier) {
    return makeStringError("output file '" + later + "' is the same file as output file '" +
                           earlier + "'");
  };
  for (const std::string& path : paths) {
    if (path == "-")
      continue;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      if (!S_ISREG(status.st_mode))
        continue;
      const auto [seen, added] = files.try_emplace({status.st_dev, status.st_ino}, &path);
      if (!added)
        return clash(path, *seen->second);
      continue;
    }
    // Not there yet: two names of it are one file when they name one entry of one directory.
    const std::string_view parent = parentPath(path);
    std::string directory = parent.empty() ? std::string(".") : std::string(parent);
    auto resolved = resolvedDirectories.find(directory);
    if (resolved == resolvedDirectories.end()) {
      char* real = ::realpath(directory.c_str(), nullptr);
      // A directory that cannot be resolved is reported when the output is opened.
      resolved = resolvedDirectories.emplace(std::move(directory), real ? real : "").first;
      std::free(real);
    }
    if (resolved->second.empty())
      continue;
    const auto [seen, added] =
        absent.try_emplace(resolved->second + "/" + std::string(fileName(path)), &path);
    if (!added)
      return clash(path, *seen->second);
  }
  return Error::success();
}

Expected<std::pair<int, bool>> OutputFiles::openDescriptor(const std::string& path,
                                                           std::optional<mode_t> newMode) {
  if (path == "-") {
    // Whatever stdio holds for standard output must come first.
    std::fflush(stdout);
    return std::pair(STDOUT_FILENO, false);
  }
  Expected<Destination> destination = destinationOf(path);
  if (!destination)
    return fail(std::move(destination.error()));
  if (destination->inPlace) {
    int fd;
    do
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return fail(makeFileError(path, errnoCode()));
    return std::pair(fd, true);
  }

  const std::string_view parent = parentPath(destination->target);
  std::string temporary = parent.empty() ? std::string() : std::string(parent) + "/";
  if (temporary == "//")
    temporary = "/";
  temporary += temporaryName;
  if (!umask_known_) {
    umask_ = ~creationMode(07777) & 07777;
    umask_known_ = true;
  }
  const mode_t mode = destination->exists ? destination->mode : newMode.value_or(0666 & ~umask_);
  // Everything the record needs is allocated before the file exists, so that memory running
  // out cannot leave a file that nothing knows about.
  Pending entry{path, destination->target, std::move(temporary), destination->exists};
  if (pending_.size() == pending_.capacity())
    pending_.reserve(2 * pending_.size() + 8);
  int fd = -1;
  {
    // Created and guarded in one step: no signal can come between.
    const SignalBlock block;
    fd = createTemporary(entry.temporary, mode);
    if (fd < 0)
      return fail(makeFileError(path, errnoCode()));
    try {
      guard_.add(entry.temporary);
    } catch (...) {
      ::unlink(entry.temporary.c_str());
      ::close(fd);
      throw;
    }
    pending_.push_back(std::move(entry));
  }
  // The umask may have taken bits of a mode that must be kept.
  if ((mode & ~umask_) != mode && ::fchmod(fd, mode) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(makeFileError(path, errnoCode(code)));
  }
  return std::pair(fd, true);
}

Expected<std::unique_ptr<FileOutputStream>> OutputFiles::open(const std::string& path,
                                                              std::optional<mode_t> newMode) {
  // Running out of memory for the names or the buffers fails this output, naming it; the
  // temporary file, if made, goes with the set.
  try {
    const std::size_t replaced = pending_.size();
    Expected<std::pair<int, bool>> fd = openDescriptor(path, newMode);
    if (!fd)
      return fail(std::move(fd.error()));
    try {
      if (pending_.size() == replaced)
        return FileOutputStream::adoptInPlace(fd->first, path, fd->second);
      return FileOutputStream::adopt(fd->first, path, fd->second);
    } catch (...) {
      if (fd->second)
        ::close(fd->first);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return fail(makeFileError(path, errnoCode(ENOMEM)));
  }
}

Error OutputFiles::write(const std::string& path, std::span<const OutputPiece> pieces,
                         std::optional<mode_t> newMode) {
  try {
    return writeWhole(path, pieces, newMode);
  } catch (const std::bad_alloc&) {
    return makeFileError(path, errnoCode(ENOMEM));
  }
}

Error OutputFiles::writeWhole(const std::string& path, std::span<const OutputPiece> pieces,
                              std::optional<mode_t> newMode) {
  const bool renamed = replacesByRename(path);
  // An input that has already changed is found before an output in place is truncated.
  if (!renamed) {
    if (Error error = checkSources(pieces))
      return error;
  }
  Expected<std::pair<int, bool>> fd = openDescriptor(path, newMode);
  if (!fd)
    return std::move(fd.error());
  std::unique_ptr<FileWriter> made;
  try {
    made = std::make_unique<FileWriter>(fd->first, path, fd->second);
  } catch (...) {
    if (fd->second)
      ::close(fd->first);
    throw;
  }
  FileWriter& writer = *made;
  // A large file gets its blocks before the bytes arrive (FileWriter::reserve).
  if (renamed)
    writer.reserve(totalSize(pieces));
  writer.write(pieces);
  Error failure = writer.flush();
  if (!failure)
    failure = checkSources(pieces);
  Error closed = writer.close();
  return failure ? std::move(failure) : std::move(closed);
}

Error OutputFiles::commit() {
  std::size_t done = 0;
  Error failure;
  // One block for all the renames and the guard's bookkeeping.
  const SignalBlock block;
  for (; done < pending_.size(); ++done) {
    const Pending& output = pending_[done];
    if (!(output.replacesFile && exchangeWithOld(output.temporary, output.target)) &&
        ::rename(output.temporary.c_str(), output.target.c_str()) != 0) {
      failure = makeFileError(output.name, errnoCode());
      break;
    }
    guard_.remove(output.temporary);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  return failure;
}

Error writeFileReplacing(const std::string& path, std::span<const OutputPiece> pieces,
                         std::optional<mode_t> newMode) {
  OutputFiles outputs;
  if (Error error = outputs.write(path, pieces, newMode))
    return error;
  return outputs.commit();
}

Error writeFileReplacing(const std::string& path, std::span<const std::string_view> pieces) {
  std::vector<OutputPiece> inMemory;
  inMemory.reserve(pieces.size());
  for (std::string_view piece : pieces)
    inMemory.push_back({piece, nullptr});
  return writeFileReplacing(path, inMemory);
}

} // namespace support
