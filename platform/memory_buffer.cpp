// Whole-file reads into memory.
//
// Every operation reads each of its inputs exactly once, completely, before it writes
// anything that depends on it. That is what lets a run unbundle a file into itself: by the
// time the output is opened (and truncated) the bytes already live in our own allocation.
// A regular file is read with one allocation sized from fstat (plus room for the NUL that
// the text reader relies on); standard input and pipes have no size, so their buffer grows
// geometrically, up to a limit: such an input may never end (/dev/zero, `yes |`), and one
// that passes the limit is an error naming it rather than a process that grows until the
// system kills it. Running out of memory while reading is an error naming the input too.
//
// mapFile trades that guarantee for speed on large inputs: the bytes stay in the file and
// the system's page cache, and the operations detach them (copy them into memory) only when
// an output is about to overwrite the very file. The descriptor stays open for as long as the
// buffer lives, so that outputs can copy from the file instead of the mapping. openForCopy
// goes one step further for inputs that are only copied whole: the file is opened and sized,
// and nothing is mapped or read unless load() is asked.
#include "platform/memory_buffer.h"

#include "platform/file_mapping.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace support {

namespace {

// Inputs for copying (mapForCopy) smaller than this are read rather than mapped, as long as
// those read so far hold no more than copyReadBudget bytes: a tiny file costs less to read
// than to map and unmap, and the budget keeps ten thousand of them from adding up in memory.
// A file smaller than a page is read whatever the budget, and not counted in it: an output
// copies a range that small through memory, which brings the mapping's one page in, and that
// page is more than the file's bytes held in memory.
constexpr std::uint64_t copyReadLimit = 16 * 1024;
constexpr std::uint64_t copyReadBudget = 8 * 1024 * 1024;
// The bytes held by inputs for copying that were read; atomic, as buffers may go on any thread.
std::atomic<std::uint64_t> readForCopy{0};

} // namespace

struct MemoryBuffer::Storage {
  std::unique_ptr<char[]> bytes;
  // What this buffer counts in readForCopy.
  std::uint64_t countedForCopy = 0;
  std::optional<FileMapping> mapping;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // The file's state when it was opened, when `fd` stays open on a regular file: a file
  // written meanwhile has another size, time of modification or time of change. For a buffer
  // of openForCopy not yet loaded, also what load() needs of the open file.
  struct stat opened {};
  bool watched = false;
  bool deferredNullTerminate = false;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    // The mapping goes first: it is what the descriptor's file backs.
    mapping.reset();
    if (fd >= 0)
      ::close(fd);
    readForCopy.fetch_sub(countedForCopy);
  }
};

namespace {

// Closes a descriptor we opened ourselves; standard input stays open for others.
class FileDescriptor {
public:
  FileDescriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (owned_ && fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    owned_ = false;
    return fd_;
  }

private:
  int fd_;
  bool owned_;
};

// The smallest size from which a file is mapped, for reads that never map.
constexpr std::uint64_t neverMapped = UINT64_MAX;
// Not a size: the choice of mapForCopy, made from the file's size.
constexpr std::uint64_t mappedForCopy = 0;
// Not a size either: openForCopy, which leaves a regular file's bytes in the file.
constexpr std::uint64_t deferredForCopy = UINT64_MAX - 1;

struct ReadResult {
  std::unique_ptr<char[]> bytes;
  std::uint64_t size = 0;
};

// Reads until end of file. `capacity` is a first guess that includes the terminator's byte;
// when the guess is exact (a regular file that does not change while we read) the final
// read that reports end of file lands in the terminator's byte and nothing is reallocated.
// Beyond the guess the buffer grows to at most MemoryBuffer::unsizedInputLimit() bytes.
// Every failure is an error naming `name`.
Expected<ReadResult> readToEnd(int fd, std::uint64_t capacity, std::string_view name) {
  if (capacity < 1)
    capacity = 1;
  const std::uint64_t limit = std::max(MemoryBuffer::unsizedInputLimit(), capacity);
  ReadResult result;
  result.bytes = std::make_unique_for_overwrite<char[]>(capacity);
  for (;;) {
    if (result.size == capacity) {
      // The buffer is full and the input goes on: its last growth stops at the limit, so
      // that a read at the limit can still find the end of the input.
      if (capacity > limit)
        return fail(makeStringError("'" + std::string(name) + "': input does not end within " +
                                        std::to_string(limit) +
                                        " bytes, the most read from a pipe or device",
                                    std::make_error_code(std::errc::file_too_large)));
      const std::uint64_t grown = capacity >= limit / 2 ? limit + 1 : capacity * 2;
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::copy(result.bytes.get(), result.bytes.get() + result.size, bigger.get());
      result.bytes = std::move(bigger);
      capacity = grown;
    }
    const std::uint64_t room = capacity - result.size;
    // Large single reads are capped: some systems reject counts above 2 GiB.
    const std::size_t chunk = static_cast<std::size_t>(room < (1u << 30) ? room : (1u << 30));
    const ssize_t got = ::read(fd, result.bytes.get() + result.size, chunk);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return fail(makeFileError(name, errnoCode()));
    }
    if (got == 0)
      break;
    result.size += static_cast<std::uint64_t>(got);
  }
  // The terminator needs one byte after the contents; only a buffer filled to the last byte
  // by a file that grew lacks it.
  if (result.size == capacity) {
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity + 1);
    std::copy(result.bytes.get(), result.bytes.get() + result.size, bigger.get());
    result.bytes = std::move(bigger);
  }
  return result;
}

// Whether a mapped input may keep its descriptor `fd` open for copies from the file. The
// system hands out the lowest free number, so `fd` tells how many are open; beyond half of
// the process's limit the descriptor is closed, leaving room for the outputs, and the
// mapping alone serves the copies. Before that, a run that maps thousands of inputs raises
// its own (soft) limit to the hard one, as any process may, rather than copy most inputs
// through their mappings, whose touched pages would then add up in memory.
bool mayKeepOpen(int fd) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  auto below = [fd](const struct rlimit& l) {
    return l.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(fd) < l.rlim_cur / 2;
  };
  if (below(limit))
    return true;
  if (limit.rlim_cur >= limit.rlim_max)
    return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && below(limit);
}

// Whether a regular file is as it was: rewritten in place, shortened or lengthened, it is not.
bool unchangedSince(const struct stat& then, const struct stat& now) {
  return then.st_size == now.st_size && then.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         then.st_mtim.tv_nsec == now.st_mtim.tv_nsec && then.st_ctim.tv_sec == now.st_ctim.tv_sec &&
         then.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

} // namespace

bool viewInside(std::string_view part, std::string_view whole) {
  if (part.empty())
    return true;
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  return at >= begin && at - begin <= whole.size() && part.size() <= whole.size() - (at - begin);
}

MemoryBuffer::MemoryBuffer(std::string_view bytes, std::string name,
                           std::unique_ptr<Storage> storage)
    : bytes_(bytes), size_(bytes.size()), name_(std::move(name)), storage_(std::move(storage)) {}

Error fileChangedError(const std::string& name) {
  return makeStringError("'" + name + "': file changed while it was read",
                         std::make_error_code(std::errc::io_error));
}

MemoryBuffer::~MemoryBuffer() = default;

Expected<std::unique_ptr<MemoryBuffer>>
MemoryBuffer::load(std::string_view name, bool nullTerminate, std::uint64_t mapFrom) {
  const bool isStdin = name == "-";
  const std::string path(name);
  int fd = STDIN_FILENO;
  if (!isStdin) {
    do
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return fail(makeFileError(name, errnoCode()));
  }
  FileDescriptor descriptor(fd, !isStdin);

  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return fail(makeFileError(name, errnoCode()));
  if (S_ISDIR(info.st_mode))
    return fail(makeFileError(name, errnoCode(EISDIR)));

  if (mapFrom == deferredForCopy) {
    mapFrom = mappedForCopy;
    // Its bytes stay in the file, which the output copies them from, and so it must stay open.
    if (!isStdin && S_ISREG(info.st_mode) && info.st_size > 0 && mayKeepOpen(fd)) {
      auto storage = std::make_unique<Storage>();
      storage->opened = info;
      storage->watched = true;
      storage->deferredNullTerminate = nullTerminate;
      storage->device = info.st_dev;
      storage->inode = info.st_ino;
      storage->fd = descriptor.release();
      auto buffer = std::unique_ptr<MemoryBuffer>(new MemoryBuffer({}, path, std::move(storage)));
      buffer->size_ = static_cast<std::uint64_t>(info.st_size);
      return buffer;
    }
  }
  return fromOpenFile(path, descriptor.release(), !isStdin, info, nullTerminate, mapFrom);
}

Expected<std::unique_ptr<MemoryBuffer>>
MemoryBuffer::fromOpenFile(const std::string& path, int fd, bool ownsFd, const struct stat& info,
                           bool nullTerminate, std::uint64_t mapFrom) {
  FileDescriptor descriptor(fd, ownsFd);
  const bool isStdin = !ownsFd;
  const std::string_view name = path;
  // Standard input is read even when it is a regular file: it may not start at offset 0.
  std::uint64_t countedForCopy = 0;
  if (mapFrom == mappedForCopy) {
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    mapFrom = 1; // an empty file has nothing to map and is read
    if (size < static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
      mapFrom = neverMapped;
    } else if (size < copyReadLimit && readForCopy.load() + size <= copyReadBudget) {
      mapFrom = neverMapped;
      countedForCopy = size;
    }
  }
  if (!isStdin && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) >= mapFrom) {
    if (std::optional<FileMapping> mapping =
            FileMapping::map(fd, static_cast<std::uint64_t>(info.st_size))) {
      auto storage = std::make_unique<Storage>();
      const std::string_view bytes(mapping->data(), mapping->size());
      storage->mapping = std::move(mapping);
      if (mayKeepOpen(fd)) {
        storage->fd = descriptor.release();
        storage->opened = info;
        storage->watched = true;
      }
      storage->device = info.st_dev;
      storage->inode = info.st_ino;
      return std::unique_ptr<MemoryBuffer>(new MemoryBuffer(bytes, path, std::move(storage)));
    }
  }

  // Only a regular file's size is worth trusting as the first guess; pipes, terminals and
  // devices report 0 or nonsense.
  std::uint64_t guess = 64 * 1024;
  if (S_ISREG(info.st_mode) && info.st_size >= 0)
    guess = static_cast<std::uint64_t>(info.st_size) + 1;

  Expected<ReadResult> read = readToEnd(fd, guess, name);
  if (!read)
    return fail(std::move(read.error()));
  // Written while it was read, the bytes read may be a mix of old and new.
  if (!isStdin && S_ISREG(info.st_mode)) {
    struct stat now {};
    if (::fstat(fd, &now) != 0)
      return fail(makeFileError(name, errnoCode()));
    if (!unchangedSince(info, now))
      return fail(fileChangedError(path));
  }
  if (nullTerminate)
    read->bytes[read->size] = '\0';

  const std::string_view bytes(read->bytes.get(), read->size);
  auto storage = std::make_unique<Storage>();
  storage->bytes = std::move(read->bytes);
  storage->countedForCopy = countedForCopy;
  readForCopy.fetch_add(countedForCopy);
  return std::unique_ptr<MemoryBuffer>(new MemoryBuffer(bytes, path, std::move(storage)));
}

std::uint64_t MemoryBuffer::unsizedInputLimit() {
  static const std::uint64_t limit = [] {
    struct rlimit space {};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
      return static_cast<std::uint64_t>(space.rlim_cur) / 4;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
      return std::uint64_t(1) << 30;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 8;
  }();
  return limit;
}

Expected<std::unique_ptr<MemoryBuffer>> MemoryBuffer::mapFile(std::string_view name,
                                                              bool nullTerminate) {
  return loadOrReport(name, nullTerminate, mapThreshold);
}

Expected<std::unique_ptr<MemoryBuffer>> MemoryBuffer::mapForCopy(std::string_view name,
                                                                 bool nullTerminate) {
  return loadOrReport(name, nullTerminate, mappedForCopy);
}

Expected<std::unique_ptr<MemoryBuffer>> MemoryBuffer::openForCopy(std::string_view name,
                                                                  bool nullTerminate) {
  return loadOrReport(name, nullTerminate, deferredForCopy);
}

Error MemoryBuffer::load() {
  if (loaded())
    return Error::success();
  return loadFromFile(mappedForCopy);
}

Error MemoryBuffer::loadFromFile(std::uint64_t mapFrom) {
  // The descriptor goes to the loaded buffer, which keeps or closes it.
  const int fd = std::exchange(storage_->fd, -1);
  try {
    Expected<std::unique_ptr<MemoryBuffer>> made = fromOpenFile(
        name_, fd, /*ownsFd=*/true, storage_->opened, storage_->deferredNullTerminate, mapFrom);
    if (!made)
      return std::move(made.error());
    bytes_ = (*made)->bytes_;
    size_ = (*made)->size_;
    storage_ = std::move((*made)->storage_);
    return Error::success();
  } catch (const std::bad_alloc&) {
    return makeFileError(name_, errnoCode(ENOMEM));
  }
}

Expected<std::unique_ptr<MemoryBuffer>>
MemoryBuffer::loadOrReport(std::string_view name, bool nullTerminate, std::uint64_t mapFrom) {
  // An input too large for the memory left (read whole when it cannot be mapped) fails the
  // run naming the input, like any other input that cannot be read.
  try {
    return load(name, nullTerminate, mapFrom);
  } catch (const std::bad_alloc&) {
    return fail(makeFileError(name, errnoCode(ENOMEM)));
  }
}

int MemoryBuffer::fileDescriptor() const {
  if (storage_ && (!loaded() || (storage_->mapping && storage_->mapping->followsFile())))
    return storage_->fd;
  return -1;
}

Error MemoryBuffer::detachIfOutput(std::string_view outputName) {
  const bool followsFile = !loaded() || (storage_ && storage_->mapping &&
                                         storage_->mapping->followsFile());
  if (!followsFile)
    return Error::success();
  struct stat info {};
  const int found = outputName == "-" ? ::fstat(STDOUT_FILENO, &info)
                                      : ::stat(std::string(outputName).c_str(), &info);
  // An output that does not exist yet cannot be this file; one that cannot be examined will
  // fail when it is opened.
  if (found != 0 || info.st_dev != storage_->device || info.st_ino != storage_->inode)
    return Error::success();
  // Read now, whole, before the output can change the file.
  if (!loaded())
    return loadFromFile(neverMapped);
  if (const std::error_code error = storage_->mapping->detach())
    return makeFileError(name_, error);
  if (storage_->fd >= 0)
    ::close(storage_->fd);
  storage_->fd = -1;
  return Error::success();
}

Error MemoryBuffer::checkUnchanged() const {
  if (!storage_)
    return Error::success();
  if (storage_->mapping && storage_->mapping->damaged())
    return fileChangedError(name_);
  if (storage_->watched && storage_->fd >= 0) {
    struct stat now {};
    if (::fstat(storage_->fd, &now) != 0)
      return makeFileError(name_, errnoCode());
    if (!unchangedSince(storage_->opened, now))
      return fileChangedError(name_);
  }
  return Error::success();
}

std::unique_ptr<MemoryBuffer> MemoryBuffer::viewOf(std::string_view bytes, std::string name) {
  return std::unique_ptr<MemoryBuffer>(new MemoryBuffer(bytes, std::move(name), nullptr));
}

} // namespace support
