// Read-only mappings of quox-objcopy's inputs, with a plain read for everything else.
#include "objcopy/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace objcopy {
namespace {

// Reads everything `fd` yields into `out`. Returns 0 or the errno of the failed read.
int readAll(int fd, std::string& out) {
  std::size_t used = out.size();
  // Start with whatever the caller reserved, so a file of known size is read without
  // reallocating.
  out.resize(std::max<std::size_t>(out.capacity(), 65536));
  while (true) {
    if (used == out.size())
      out.resize(out.size() * 2);
    const ssize_t result = ::read(fd, out.data() + used, out.size() - used);
    if (result < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (result == 0)
      break;
    used += static_cast<std::size_t>(result);
  }
  out.resize(used);
  return 0;
}

} // namespace

support::Expected<MappedFile> MappedFile::open(const std::string& path, bool copy) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return support::fail(support::makeFileError(path, support::errnoCode()));
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return support::fail(support::makeFileError(path, support::errnoCode(error)));
  }
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    return support::fail(support::makeFileError(path, support::errnoCode(EISDIR)));
  }

  MappedFile file;
  if (S_ISREG(status.st_mode) && !copy && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    // MAP_POPULATE: every byte is about to be written out, so fault the pages in at once.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data != MAP_FAILED) {
      ::close(fd);
      file.data_ = static_cast<const char*>(data);
      file.size_ = size;
      file.mapped_ = true;
      return file;
    }
  }
  if (S_ISREG(status.st_mode) && status.st_size > 0)
    file.copy_.reserve(static_cast<std::size_t>(status.st_size) + 1);
  const int error = readAll(fd, file.copy_);
  ::close(fd);
  if (error != 0)
    return support::fail(support::makeFileError(path, support::errnoCode(error)));
  file.data_ = file.copy_.data();
  file.size_ = file.copy_.size();
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept {
  *this = std::move(other);
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other)
    return *this;
  release();
  mapped_ = std::exchange(other.mapped_, false);
  size_ = std::exchange(other.size_, 0);
  copy_ = std::move(other.copy_);
  const char* otherData = std::exchange(other.data_, nullptr);
  data_ = mapped_ ? otherData : copy_.data();
  other.copy_.clear();
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

void MappedFile::release() {
  if (mapped_)
    ::munmap(const_cast<char*>(data_), size_);
  mapped_ = false;
  data_ = nullptr;
  size_ = 0;
  copy_.clear();
}

} // namespace objcopy
