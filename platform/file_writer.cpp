// The write loop of every output file.
//
// Bytes reach the system through one queue of iovecs: pieces that stay in memory are queued
// where they are, small pieces whose memory may go away (or that lie in a mapped input) are
// first copied into the staging buffer, and the queue is flushed with writev when the
// buffer or the queue is full, before positioning, and at close. A large range of an input
// that still follows its file is read from that file (RangeReader) into the same staging
// buffer and written from there: on ext4 that beats copy_file_range and sendfile for ranges
// of megabytes that do not start on a page boundary (a bundle's seldom do), and the input's
// pages are never mapped into the process only to be unmapped again. A range of less than a
// megabyte into a regular file goes by copy_file_range instead: one system call, and no
// staging buffer to fault in, which is most of what a small bundle costs.
#include "platform/file_writer.h"

#include "platform/memory_buffer.h"
#include "platform/range_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace support {
namespace {

// Small enough to stay in one core's second-level cache, large enough for few system calls.
// Larger writes, started on multiples of their size, get larger folios from the page cache:
// bundling 2 x 512 MiB into a new file took 0.31 s of processor time through 1 MiB against
// 0.42 s through 256 KiB, but only where freed memory was at hand. On a virtual machine that
// returns free memory to its host, a run that replaces its old output allocates the new one
// before the old one is freed, and the fresh large folios cost three to four times as much:
// in the benchmark's alternation with dd that run took 3.2 to 4.0 s against 0.9 to 1.2 s.
constexpr std::size_t stagingCapacity = 256 * 1024;

// The staging buffer of a writer that has gone, kept for the next one: a run writes its
// outputs one after another, and a buffer used before costs no page faults again. Atomic,
// since writers may live on several threads; a second spare buffer is freed.
std::atomic<char*> spareStaging{nullptr};

struct StagingDeleter {
  void operator()(char* buffer) const {
    char* none = nullptr;
    if (!spareStaging.compare_exchange_strong(none, buffer))
      delete[] buffer;
  }
};

std::unique_ptr<char[], StagingDeleter> takeStaging() {
  if (char* spare = spareStaging.exchange(nullptr))
    return std::unique_ptr<char[], StagingDeleter>(spare);
  return std::unique_ptr<char[], StagingDeleter>(new char[stagingCapacity]);
}
// Ranges of a file-backed input from this size on are read from the file, and pieces of our
// own from this size on are written where they are; smaller ones cost less as a copy than
// as a system call of their own.
constexpr std::size_t directThreshold = 64 * 1024;
// Ranges below this size are copied by the kernel where it can (measured on ext4 with the
// whole-process benchmark: ahead below 1 MiB, behind from a few MiB on).
constexpr std::size_t kernelCopyLimit = 1024 * 1024;

// Outputs from this size on get their blocks reserved (reserve()). Measured on ext4, writing
// a file and putting it in the place of an older one of the same size: 0.5 ms without
// against 1.2 ms with the reservation at 400 KB, even at 2 to 4 MiB, and 5.8 ms with against
// 6.6 ms without at 8 MiB.
constexpr std::uint64_t reserveThreshold = 4 * 1024 * 1024;

} // namespace

struct FileWriter::State {
  int fd = -1;
  bool ownsFd = true;
  bool open = true;
  Error firstError;
  const std::string* path = nullptr;
  // Position of the next byte, counting the queued bytes; the end of the furthest byte
  // written; the furthest position reached by writes and positioning, which a regular file
  // must reach when closed.
  std::uint64_t position = 0;
  std::uint64_t writtenEnd = 0;
  std::uint64_t furthest = 0;
  std::vector<iovec> queue;
  std::unique_ptr<char[], StagingDeleter> staging;
  // Bytes of the staging buffer that queued pieces point into.
  std::size_t staged = 0;
  // holdLastByte: the last byte of each flush stays back, written before the next.
  bool holdBack = false;
  bool hasHeld = false;
  char held = 0;
  // Set once copy_file_range has failed on this output (not a regular file, another file
  // system on an old kernel, or a failure the staged copy then reports): not asked again.
  bool noKernelCopy = false;

  bool usable() const { return open && !firstError; }
  void note(Error error) {
    if (!firstError)
      firstError = std::move(error);
  }
  void noteOutput(int code) { note(makeFileError(*path, errnoCode(code))); }

  char* stagingBuffer() {
    if (!staging)
      staging = takeStaging();
    return staging.get();
  }

  void advance(std::uint64_t bytes) {
    position += bytes;
    writtenEnd = std::max(writtenEnd, position);
    furthest = std::max(furthest, position);
  }

  // Queues `size` bytes at `data`, which stay valid until the next flush.
  void enqueue(const char* data, std::size_t size) {
    if (queue.size() == IOV_MAX)
      flush();
    queue.push_back({const_cast<char*>(data), size});
  }

  // Copies `size` bytes at `data` into the staging buffer and queues the copy.
  void stage(const char* data, std::size_t size) {
    while (size > 0 && !firstError) {
      if (staged == stagingCapacity || queue.size() == IOV_MAX)
        flush();
      const std::size_t take = std::min(size, stagingCapacity - staged);
      char* at = stagingBuffer() + staged;
      std::memcpy(at, data, take);
      queue.push_back({at, take});
      staged += take;
      data += take;
      size -= take;
    }
  }

  // Writes every queued piece (after the byte held back, and but the last byte when bytes
  // are held back).
  void flush() {
    if (hasHeld) {
      queue.insert(queue.begin(), {&held, 1});
      hasHeld = false;
    }
    char kept = 0;
    const bool keep = holdBack && !queue.empty();
    if (keep) {
      iovec& last = queue.back();
      kept = static_cast<const char*>(last.iov_base)[last.iov_len - 1];
      if (--last.iov_len == 0)
        queue.pop_back();
    }
    writeQueue();
    if (keep) {
      held = kept;
      hasHeld = true;
    }
  }

  // Writes every queued piece, resuming after short and interrupted writes.
  void writeQueue() {
    std::size_t first = 0;
    while (first < queue.size() && !firstError) {
      const ssize_t done =
          ::writev(fd, queue.data() + first, static_cast<int>(queue.size() - first));
      if (done < 0) {
        if (errno != EINTR)
          noteOutput(errno);
        continue;
      }
      if (done == 0) {
        noteOutput(EIO);
        break;
      }
      auto left = static_cast<std::size_t>(done);
      while (left > 0) {
        iovec& piece = queue[first];
        if (left < piece.iov_len) {
          piece.iov_base = static_cast<char*>(piece.iov_base) + left;
          piece.iov_len -= left;
          break;
        }
        left -= piece.iov_len;
        ++first;
      }
      // Skip pieces that a short write left empty, so writev is never asked for nothing.
      while (first < queue.size() && queue[first].iov_len == 0)
        ++first;
    }
    queue.clear();
    staged = 0;
  }

  // Writes the `size` bytes from `offset` on of `source` (a large range, or any range of a
  // source not loaded), reading them from the source's file into the staging buffer piece by
  // piece.
  void copyFromFile(const MemoryBuffer& source, std::uint64_t offset, std::uint64_t size) {
    flush();
    if (firstError)
      return;
    if (size < kernelCopyLimit && !holdBack && !noKernelCopy) {
      const std::uint64_t copied = copyInKernel(source, offset, size);
      offset += copied;
      size -= copied;
    }
    if (size == 0)
      return;
    char* buffer = stagingBuffer();
    const std::span<char> room(buffer, stagingCapacity);
    RangeReader reader =
        source.loaded()
            ? RangeReader(source,
                          source.bytes().substr(static_cast<std::size_t>(offset),
                                                static_cast<std::size_t>(size)),
                          room)
            : RangeReader(source, offset, size, room);
    while (!firstError) {
      Expected<std::string_view> piece = reader.next();
      if (!piece) {
        note(std::move(piece.error()));
        return;
      }
      if (piece->empty())
        return;
      if (piece->data() == buffer) {
        enqueue(piece->data(), piece->size());
        flush();
      } else {
        // The rest, from the mapping of a file that ends early: copied by our own code, so
        // that lost pages read as zeros and mark the source changed.
        stage(piece->data(), piece->size());
      }
    }
  }

  // Copies what it can of the `size` bytes from `offset` on of `source` from the source's
  // file to the output with copy_file_range, and returns how many it copied; copyFromFile's
  // own loop takes the rest: all of it when the kernel refuses this output, what lies past
  // the end of a file that shrank (found changed there), and whatever follows a failure,
  // which that loop meets again and reports naming the input or the output, whichever failed.
  std::uint64_t copyInKernel(const MemoryBuffer& source, std::uint64_t offset,
                             std::uint64_t size) {
    const int from = source.fileDescriptor();
    if (from < 0)
      return 0;
    auto at = static_cast<loff_t>(offset);
    std::uint64_t copied = 0;
    while (copied < size) {
      const ssize_t done = ::copy_file_range(from, &at, fd, nullptr,
                                             static_cast<std::size_t>(size - copied), 0);
      if (done < 0 && errno == EINTR)
        continue;
      if (done < 0) {
        noKernelCopy = true;
        break;
      }
      if (done == 0)
        break;
      copied += static_cast<std::uint64_t>(done);
    }
    return copied;
  }

  // Gives a regular file the length the positioning promised: bytes skipped past the last
  // write read back as zeros.
  void extendToFurthest() {
    if (furthest <= writtenEnd || firstError)
      return;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      noteOutput(errno);
      return;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) >= furthest)
      return;
    if (::ftruncate(fd, static_cast<off_t>(furthest)) != 0)
      noteOutput(errno);
  }
};

FileWriter::FileWriter(int fd, std::string path, bool ownsFd)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->ownsFd = ownsFd;
  state_->path = &path_;
}

FileWriter::~FileWriter() {
  if (isOpen())
    (void)close();
}

void FileWriter::write(std::string_view bytes) {
  State& s = *state_;
  if (!s.usable() || bytes.empty())
    return;
  if (bytes.size() >= directThreshold) {
    s.enqueue(bytes.data(), bytes.size());
    s.flush();
  } else {
    s.stage(bytes.data(), bytes.size());
  }
  s.advance(bytes.size());
}

void FileWriter::writeFrom(const MemoryBuffer& source, std::string_view bytes) {
  State& s = *state_;
  if (!s.usable() || bytes.empty())
    return;
  // A small range costs less as a copy than as reads of its own; write() copies it too.
  if (bytes.size() < directThreshold || !RangeReader::readsFile(source, bytes))
    return write(bytes);
  s.copyFromFile(source, static_cast<std::uint64_t>(bytes.data() - source.data()), bytes.size());
  s.advance(bytes.size());
}

void FileWriter::writeWhole(const MemoryBuffer& source) {
  if (source.loaded())
    return writeFrom(source, source.bytes());
  State& s = *state_;
  if (!s.usable())
    return;
  s.copyFromFile(source, 0, source.size());
  s.advance(source.size());
}

void FileWriter::write(std::span<const OutputPiece> pieces) {
  State& s = *state_;
  for (const OutputPiece& piece : pieces) {
    if (!s.usable())
      return;
    if (piece.bytes.empty())
      continue;
    if (piece.source != nullptr) {
      writeFrom(*piece.source, piece.bytes);
    } else {
      s.enqueue(piece.bytes.data(), piece.bytes.size());
      s.advance(piece.bytes.size());
    }
  }
}

void FileWriter::seek(std::uint64_t offset) {
  State& s = *state_;
  if (!s.usable())
    return;
  s.flush();
  if (s.firstError)
    return;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    s.noteOutput(EOVERFLOW);
    return;
  }
  if (::lseek(s.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    s.noteOutput(errno);
    return;
  }
  s.position = offset;
  s.furthest = std::max(s.furthest, offset);
}

void FileWriter::reserve(std::uint64_t size) {
  State& s = *state_;
  if (!s.usable() || size < reserveThreshold ||
      size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return;
  (void)::fallocate(s.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

const Error& FileWriter::flush() {
  State& s = *state_;
  if (s.usable())
    s.flush();
  return s.firstError;
}

Error FileWriter::close() {
  State& s = *state_;
  if (!s.open)
    return Error::success();
  s.holdBack = false;
  if (!s.firstError)
    s.flush();
  s.extendToFurthest();
  s.open = false;
  if (s.ownsFd) {
    // The descriptor is gone after close() whatever it reports, so it is never retried.
    if (::close(s.fd) != 0 && errno != EINTR)
      s.noteOutput(errno);
  }
  s.fd = -1;
  return s.firstError;
}

void FileWriter::holdLastByte() {
  state_->holdBack = true;
}

void FileWriter::abandon() {
  State& s = *state_;
  if (!s.open)
    return;
  s.queue.clear();
  s.staged = 0;
  s.hasHeld = false;
  s.open = false;
  if (s.ownsFd)
    ::close(s.fd);
  s.fd = -1;
}

bool FileWriter::isOpen() const {
  return state_->open;
}

bool FileWriter::failed() const {
  return state_->firstError.failed();
}

} // namespace support
