// Atomic replacement of regular outputs; in-place writes to links, devices and pipes.
#include "support/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace support {
namespace {

// Writes every piece to `fd` with as few system calls as IOV_MAX allows, resuming after
// short writes. Returns 0 or the errno of the failed write.
int writePieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> batch;
  batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0;
  // Bytes of pieces[next] already written by an earlier, short writev.
  std::size_t written = 0;
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(written) : pieces[i];
      if (!piece.empty())
        batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    if (batch.empty())
      return 0;
    const ssize_t result = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (result < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (result == 0)
      return EIO;
    // Advance past what was written.
    auto remaining = static_cast<std::size_t>(result);
    while (next < pieces.size()) {
      const std::size_t left = pieces[next].size() - written;
      if (remaining < left) {
        written += remaining;
        break;
      }
      remaining -= left;
      written = 0;
      ++next;
    }
  }
  return 0;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

Error writeInPlace(const std::string& path, std::span<const std::string_view> pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return makeFileError(path, errnoCode());
  const int writeError = writePieces(fd, pieces);
  const int closeError = ::close(fd) != 0 ? errno : 0;
  if (writeError != 0 || closeError != 0)
    return makeFileError(path, errnoCode(writeError != 0 ? writeError : closeError));
  return Error::success();
}

Error writeReplacing(const std::string& path, std::span<const std::string_view> pieces) {
  std::string tempPath = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0)
    return makeFileError(path, errnoCode());
  int failure = 0;
  if (::fchmod(fd, 0666 & ~currentUmask()) != 0)
    failure = errno;
  if (failure == 0)
    failure = writePieces(fd, pieces);
  if (::close(fd) != 0 && failure == 0)
    failure = errno;
  if (failure == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0)
    failure = errno;
  if (failure != 0) {
    ::unlink(tempPath.c_str());
    return makeFileError(path, errnoCode(failure));
  }
  return Error::success();
}

} // namespace

Error writeFileReplacing(const std::string& path, std::span<const std::string_view> pieces) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT)
      return makeFileError(path, errnoCode());
    return writeReplacing(path, pieces);
  }
  if (S_ISREG(status.st_mode))
    return writeReplacing(path, pieces);
  return writeInPlace(path, pieces);
}

} // namespace support
