// A buffer of tens of MiB for contents decompressed whole: private anonymous pages, with the
// kernel asked for huge ones.
//
// A compressed bundle's frame is decoded in one call into memory that holds all of its
// contents (and a reference beside it). Ordinary pages would cost one fault per 4 KiB the
// first time each is written, which for a bundle of 24 MiB is more time than zstd takes to
// decode it; huge pages (where the system gives them) cost one per 2 MiB. The buffer keeps its
// pages when it is used again for contents that fit.
#pragma once

#include "platform/error.h"

#include <cstddef>
#include <string_view>

namespace support {

class PageBuffer {
public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // Room for `size` bytes (the contents of earlier use are lost); fails when the system has
  // no memory for it.
  Error reserve(std::size_t size);
  char* data() { return static_cast<char*>(memory_); }
  const char* data() const { return static_cast<const char*>(memory_); }
  std::size_t capacity() const { return capacity_; }

private:
  void* memory_ = nullptr;
  std::size_t capacity_ = 0;
};

} // namespace support
