// Atomic replacement of regular outputs; in-place writes to links, devices and pipes.
//
// Pieces in memory go out gathered, up to IOV_MAX of them per writev. A large piece of an
// input that still follows its file is read from that file with pread into a 1 MiB buffer
// and written from there: on ext4 that beats copy_file_range and sendfile for ranges that do
// not start on a page boundary (a bundle's seldom do), and it never maps the input's pages
// into the process only to unmap them again. Small pieces of such inputs are copied into the
// same buffer from memory by our own code: a page that the input has lost then faults in
// our code, where the mapping's guard turns it into zeros and marks the input damaged (the
// same fault inside writev would only fail the write with EFAULT).
#include "support/replace_file.h"

#include "support/memory_buffer.h"
#include "support/remove_on_signal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace support {
namespace {

// About one core's second-level cache: measured on ext4, a 400 MiB copy took a tenth less
// time through 1 MiB than through 256 KiB, and no less through more.
constexpr std::size_t stagingCapacity = 1024 * 1024;
// Pieces of a file-backed input from this size on are read from the file; smaller ones cost
// less as a copy from memory than as a system call of their own.
constexpr std::size_t fileCopyThreshold = 64 * 1024;

Error changedWhileRead(const MemoryBuffer& source) {
  return makeStringError("'" + source.name() + "': file changed while it was read",
                         std::make_error_code(std::errc::io_error));
}

// Writes all `size` bytes at `data`, resuming after short writes. Returns 0 or the errno.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, std::min<std::size_t>(size, std::size_t(1) << 30));
    if (done < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (done == 0)
      return EIO;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return 0;
}

class PieceWriter {
public:
  PieceWriter(int fd, const std::string& path) : fd_(fd), path_(path) { batch_.reserve(IOV_MAX); }

  Error write(std::span<const OutputPiece> pieces) {
    for (const OutputPiece& piece : pieces) {
      if (piece.bytes.empty())
        continue;
      Error error;
      if (piece.source == nullptr)
        error = queue(piece.bytes);
      else if (const int file = piece.source->fileDescriptor();
               file >= 0 && piece.bytes.size() >= fileCopyThreshold)
        error = copyFromFile(*piece.source, file, piece.bytes);
      else
        error = stage(piece.bytes);
      if (error)
        return error;
    }
    return flush();
  }

private:
  Error outputError(int code) const { return makeFileError(path_, errnoCode(code)); }

  Error queue(std::string_view bytes) {
    if (batch_.size() == IOV_MAX) {
      if (Error error = flush())
        return error;
    }
    batch_.push_back({const_cast<char*>(bytes.data()), bytes.size()});
    return Error::success();
  }

  char* staging() {
    if (!staging_)
      staging_ = std::make_unique_for_overwrite<char[]>(stagingCapacity);
    return staging_.get();
  }

  // Copies `bytes` into the staging buffer and queues the copy.
  Error stage(std::string_view bytes) {
    while (!bytes.empty()) {
      if (staged_ == stagingCapacity || batch_.size() == IOV_MAX) {
        if (Error error = flush())
          return error;
      }
      const std::size_t take = std::min(bytes.size(), stagingCapacity - staged_);
      char* at = staging() + staged_;
      std::memcpy(at, bytes.data(), take);
      batch_.push_back({at, take});
      staged_ += take;
      bytes.remove_prefix(take);
    }
    return Error::success();
  }

  // Writes `bytes`, a range of `source`, from the source's open file `file`.
  Error copyFromFile(const MemoryBuffer& source, int file, std::string_view bytes) {
    if (Error error = flush())
      return error;
    const std::uint64_t from = static_cast<std::uint64_t>(bytes.data() - source.data());
    char* buffer = staging();
    std::uint64_t copied = 0;
    while (copied < bytes.size()) {
      const auto chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - copied, stagingCapacity));
      const ssize_t got = ::pread(file, buffer, chunk, static_cast<off_t>(from + copied));
      if (got < 0) {
        if (errno == EINTR)
          continue;
        return makeFileError(source.name(), errnoCode());
      }
      // The file ends before the bytes it held when it was opened.
      if (got == 0)
        return changedWhileRead(source);
      if (const int code = writeAll(fd_, buffer, static_cast<std::size_t>(got)))
        return outputError(code);
      copied += static_cast<std::uint64_t>(got);
    }
    return Error::success();
  }

  // Writes every queued piece, resuming after short writes; empties the staging buffer.
  Error flush() {
    std::size_t first = 0;
    while (first < batch_.size()) {
      const ssize_t done =
          ::writev(fd_, batch_.data() + first, static_cast<int>(batch_.size() - first));
      if (done < 0) {
        if (errno == EINTR)
          continue;
        return outputError(errno);
      }
      if (done == 0)
        return outputError(EIO);
      auto left = static_cast<std::size_t>(done);
      while (left > 0) {
        iovec& piece = batch_[first];
        if (left < piece.iov_len) {
          piece.iov_base = static_cast<char*>(piece.iov_base) + left;
          piece.iov_len -= left;
          break;
        }
        left -= piece.iov_len;
        ++first;
      }
    }
    batch_.clear();
    staged_ = 0;
    return Error::success();
  }

  int fd_;
  const std::string& path_;
  std::vector<iovec> batch_;
  std::unique_ptr<char[]> staging_;
  // Bytes of the staging buffer that queued pieces point into.
  std::size_t staged_ = 0;
};

// Success, or an error naming the first input that no longer holds the bytes it held when it
// was opened: shortened or lengthened since, or shortened under its mapping.
Error checkSources(std::span<const OutputPiece> pieces) {
  const MemoryBuffer* checked = nullptr;
  for (const OutputPiece& piece : pieces) {
    if (piece.source == nullptr || piece.source == checked)
      continue;
    checked = piece.source;
    if (Error error = checked->checkUnchanged())
      return error;
    const int file = checked->fileDescriptor();
    if (file < 0)
      continue;
    struct stat info {};
    if (::fstat(file, &info) != 0)
      return makeFileError(checked->name(), errnoCode());
    if (static_cast<std::uint64_t>(info.st_size) != checked->size())
      return changedWhileRead(*checked);
  }
  return Error::success();
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Gives the file its blocks before the bytes arrive. ext4 otherwise allocates them late
// ("delayed allocation"), and renaming such a file over an existing one makes it start
// writing the whole file out at once, as a guard against empty files after a crash: that
// costs about as much as writing the bytes did, and a later truncation of the output must
// wait for that I/O. Only a hint: a file system without fallocate writes the same bytes.
void reserveBlocks(int fd, std::span<const OutputPiece> pieces) {
  std::uint64_t total = 0;
  for (const OutputPiece& piece : pieces)
    total += piece.bytes.size();
  if (total == 0 || total > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return;
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total));
}

Error writeInPlace(const std::string& path, std::span<const OutputPiece> pieces) {
  // An input that has already changed is found before the output is truncated.
  if (Error error = checkSources(pieces))
    return error;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return makeFileError(path, errnoCode());
  Error failure = PieceWriter(fd, path).write(pieces);
  if (!failure)
    failure = checkSources(pieces);
  if (::close(fd) != 0 && !failure)
    failure = makeFileError(path, errnoCode());
  return failure;
}

Error writeReplacing(const std::string& path, std::span<const OutputPiece> pieces) {
  // A Ctrl-C or a stopped build job while the output is written must not leave the
  // half-written temporary file beside the output.
  RemoveOnSignal removeOnSignal;
  std::string tempPath = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0)
    return makeFileError(path, errnoCode());
  removeOnSignal.add(tempPath);
  Error failure;
  if (::fchmod(fd, 0666 & ~currentUmask()) != 0)
    failure = makeFileError(path, errnoCode());
  if (!failure) {
    reserveBlocks(fd, pieces);
    failure = PieceWriter(fd, path).write(pieces);
  }
  if (!failure)
    failure = checkSources(pieces);
  if (::close(fd) != 0 && !failure)
    failure = makeFileError(path, errnoCode());
  if (!failure && ::rename(tempPath.c_str(), path.c_str()) != 0)
    failure = makeFileError(path, errnoCode());
  if (failure)
    ::unlink(tempPath.c_str());
  return failure;
}

} // namespace

Error writeFileReplacing(const std::string& path, std::span<const OutputPiece> pieces) {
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

Error writeFileReplacing(const std::string& path, std::span<const std::string_view> pieces) {
  std::vector<OutputPiece> inMemory;
  inMemory.reserve(pieces.size());
  for (std::string_view piece : pieces)
    inMemory.push_back({piece, nullptr});
  return writeFileReplacing(path, inMemory);
}

std::vector<OutputPiece> locateSources(std::span<const std::string_view> pieces,
                                       std::span<const MemoryBuffer* const> buffers) {
  auto begin = [](const MemoryBuffer* buffer) {
    return reinterpret_cast<std::uintptr_t>(buffer->data());
  };
  std::vector<const MemoryBuffer*> byAddress;
  byAddress.reserve(buffers.size());
  for (const MemoryBuffer* buffer : buffers) {
    if (buffer != nullptr && buffer->size() > 0)
      byAddress.push_back(buffer);
  }
  std::sort(byAddress.begin(), byAddress.end(),
            [&](const MemoryBuffer* a, const MemoryBuffer* b) { return begin(a) < begin(b); });

  std::vector<OutputPiece> located;
  located.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    const MemoryBuffer* source = nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(piece.data());
    // Buffers starting at or before the piece, nearest first; a buffer may view part of
    // another (an archive member), so the nearest start need not be the one that holds it.
    auto candidate = std::upper_bound(byAddress.begin(), byAddress.end(), at,
                                      [&](std::uintptr_t address, const MemoryBuffer* buffer) {
                                        return address < begin(buffer);
                                      });
    while (!piece.empty() && candidate != byAddress.begin()) {
      const MemoryBuffer* buffer = *--candidate;
      const std::uintptr_t offset = at - begin(buffer);
      if (offset <= buffer->size() && piece.size() <= buffer->size() - offset) {
        source = buffer;
        break;
      }
    }
    located.push_back({piece, source});
  }
  return located;
}

} // namespace support
