// Output files of the operations.
//
// Handlers write bundles in many small pieces (marker lines, header fields) and a few huge
// ones (whole inputs), so small writes gather in a 64 KiB buffer and large ones go to the
// file directly. The binary form positions the file at absolute offsets and leaves gaps that
// must read back as zeros; an empty last bundle may sit past every byte written, so on close
// the file is lengthened to the furthest position reached. Handlers do not check each write:
// the stream keeps the first failure and close() reports it, naming the file, so a disk that
// fills up or an output that cannot be positioned always ends the run with an error.
#include "support/output_stream.h"

#include "support/memory_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace support {
namespace {

constexpr std::size_t bufferCapacity = 64 * 1024;
// Ranges of a mapped input are copied from its file through a buffer of this size: small
// enough to stay in the processor's cache, large enough for few system calls. Measured on
// ext4, this beats both copy_file_range and sendfile, which slow down by half when the
// range does not start on a page boundary (and a bundle's bytes seldom do).
constexpr std::size_t stagingCapacity = 256 * 1024;

} // namespace

struct FileOutputStream::State {
  int fd = -1;
  bool ownsFd = true;
  bool open = true;
  std::error_code firstError;
  // Position of the next byte, counting the bytes still in the buffer.
  std::uint64_t position = 0;
  // The end of the furthest byte written, and the furthest position reached by writes and
  // positioning; the file must be at least `furthest` long when closed.
  std::uint64_t writtenEnd = 0;
  std::uint64_t furthest = 0;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(bufferCapacity);
  std::size_t buffered = 0;
  // For copies from a mapped input's file; made at the first such copy.
  std::unique_ptr<char[]> staging;
  void noteError(std::error_code code) {
    if (!firstError)
      firstError = code;
  }

  // Writes straight to the descriptor, retrying short writes.
  void writeThrough(const char* data, std::size_t size) {
    while (size > 0 && !firstError) {
      const std::size_t chunk = std::min<std::size_t>(size, std::size_t(1) << 30);
      const ssize_t done = ::write(fd, data, chunk);
      if (done < 0) {
        if (errno == EINTR)
          continue;
        noteError(errnoCode());
        return;
      }
      if (done == 0) {
        noteError(errnoCode(EIO));
        return;
      }
      data += done;
      size -= static_cast<std::size_t>(done);
    }
  }

  void flush() {
    if (buffered == 0)
      return;
    writeThrough(buffer.get(), buffered);
    buffered = 0;
  }

  // Writes through the buffer, so that our own code reads every byte.
  void writeStaged(const char* data, std::size_t size) {
    while (size > 0 && !firstError) {
      const std::size_t chunk = std::min(size, bufferCapacity - buffered);
      std::memcpy(buffer.get() + buffered, data, chunk);
      buffered += chunk;
      data += chunk;
      size -= chunk;
      if (buffered == bufferCapacity)
        flush();
    }
  }

  struct FileCopy {
    std::uint64_t copied = 0;
    // The source file ended (or failed) before the range did: it changed since it was mapped.
    bool sourceEnded = false;
  };

  // Copies `size` bytes at offset `from` of the file `source` to the output's position by
  // reading the file, not its mapping, so the mapped pages are never touched.
  FileCopy copyFromFile(int source, std::uint64_t from, std::uint64_t size) {
    if (!staging)
      staging = std::make_unique_for_overwrite<char[]>(stagingCapacity);
    FileCopy result;
    while (result.copied < size && !firstError) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - result.copied, stagingCapacity));
      const ssize_t got =
          ::pread(source, staging.get(), chunk, static_cast<off_t>(from + result.copied));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        result.sourceEnded = true;
        break;
      }
      writeThrough(staging.get(), static_cast<std::size_t>(got));
      result.copied += static_cast<std::uint64_t>(got);
    }
    return result;
  }

  void advance(std::uint64_t bytes) {
    position += bytes;
    writtenEnd = std::max(writtenEnd, position);
    furthest = std::max(furthest, position);
  }

  // Gives a regular file the length the positioning promised: bytes skipped past the last
  // write read back as zeros.
  void extendToFurthest() {
    if (furthest <= writtenEnd || firstError)
      return;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      noteError(errnoCode());
      return;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) >= furthest)
      return;
    if (::ftruncate(fd, static_cast<off_t>(furthest)) != 0)
      noteError(errnoCode());
  }
};

FileOutputStream::FileOutputStream(std::string path, std::unique_ptr<State> state)
    : path_(std::move(path)), state_(std::move(state)) {}

FileOutputStream::~FileOutputStream() {
  if (isOpen())
    (void)close();
}

Expected<std::unique_ptr<FileOutputStream>> FileOutputStream::open(std::string path) {
  auto state = std::make_unique<State>();
  if (path == "-") {
    // Whatever stdio holds for standard output must come first.
    std::fflush(stdout);
    state->fd = STDOUT_FILENO;
    state->ownsFd = false;
  } else {
    int fd;
    do
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return fail(makeFileError(path, errnoCode()));
    state->fd = fd;
  }
  return std::unique_ptr<FileOutputStream>(new FileOutputStream(std::move(path), std::move(state)));
}

void FileOutputStream::write(std::string_view bytes) {
  State& s = *state_;
  if (!s.open || s.firstError || bytes.empty())
    return;
  if (bytes.size() >= bufferCapacity) {
    s.flush();
    s.writeThrough(bytes.data(), bytes.size());
  } else {
    if (s.buffered + bytes.size() > bufferCapacity)
      s.flush();
    std::memcpy(s.buffer.get() + s.buffered, bytes.data(), bytes.size());
    s.buffered += bytes.size();
  }
  s.advance(bytes.size());
}

void FileOutputStream::writeFrom(const MemoryBuffer& source, std::string_view bytes) {
  State& s = *state_;
  const int sourceFile = source.fileDescriptor();
  const auto begin = reinterpret_cast<std::uintptr_t>(source.data());
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  const bool insideSource =
      at >= begin && at - begin <= source.size() && bytes.size() <= source.size() - (at - begin);
  if (sourceFile < 0 || !insideSource || bytes.size() < bufferCapacity || !s.open || s.firstError) {
    write(bytes);
    return;
  }
  s.flush();
  const State::FileCopy copy = s.copyFromFile(sourceFile, at - begin, bytes.size());
  s.advance(copy.copied);
  if (!copy.sourceEnded || s.firstError)
    return;
  // The file shrank under its mapping. Reading the rest from the mapping lets its guard see
  // the missing pages: they read as zeros and the source reports itself changed.
  const std::string_view rest = bytes.substr(static_cast<std::size_t>(copy.copied));
  s.writeStaged(rest.data(), rest.size());
  s.advance(rest.size());
}

void FileOutputStream::seek(std::uint64_t offset) {
  State& s = *state_;
  if (!s.open || s.firstError)
    return;
  s.flush();
  if (s.firstError)
    return;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    s.noteError(errnoCode(EOVERFLOW));
    return;
  }
  // Always asked of the system, even when the position would not change: an output that
  // cannot be positioned (a pipe) then fails the same way whatever the alignment.
  if (::lseek(s.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    s.noteError(errnoCode());
    return;
  }
  s.position = offset;
  s.furthest = std::max(s.furthest, offset);
}

Error FileOutputStream::close() {
  State& s = *state_;
  if (!s.open)
    return Error::success();
  s.open = false;
  s.flush();
  s.extendToFurthest();
  if (s.ownsFd) {
    // The descriptor is gone after close() whatever it reports, so it is never retried.
    if (::close(s.fd) != 0 && errno != EINTR)
      s.noteError(errnoCode());
  }
  s.fd = -1;
  if (s.firstError)
    return makeFileError(path_, s.firstError);
  return Error::success();
}

bool FileOutputStream::isOpen() const {
  return state_ && state_->open;
}

} // namespace support
