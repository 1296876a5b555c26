// Anonymous mappings for whole decompressed contents.
#include "platform/page_buffer.h"

#include <cerrno>
#include <sys/mman.h>

namespace support {

PageBuffer::~PageBuffer() {
  if (memory_ != nullptr)
    munmap(memory_, capacity_);
}

Error PageBuffer::reserve(std::size_t size) {
  if (size <= capacity_)
    return Error::success();
  if (memory_ != nullptr)
    munmap(memory_, capacity_);
  memory_ = nullptr;
  capacity_ = 0;
  // Whole huge pages, so that the last one is not cut.
  constexpr std::size_t hugePage = std::size_t(2) << 20;
  const std::size_t length = (size + hugePage - 1) / hugePage * hugePage;
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return makeStringError("out of memory for decompressing", errnoCode(errno));
  // Only advice: without huge pages the buffer works the same, a little slower.
  madvise(memory, length, MADV_HUGEPAGE);
  memory_ = memory;
  capacity_ = length;
  return Error::success();
}

} // namespace support
