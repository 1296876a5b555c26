// Reading a range of an input's bytes, piece by piece, without touching its mapping.
//
// A large input is mapped (MemoryBuffer::mapFile), and passing a large range of it through
// the mapping (to copy it to an output, hash it, compress or decompress it) would bring
// every page into the process one fault at a time and keep them there. While the input
// still follows its file, the range is read from that file with pread instead, one piece at
// a time into a buffer of the caller's that stays in the processor's cache. Every reader of
// such a range (the file writer, the content hash, the compression envelope) goes through
// this one loop, so they agree on what a short file and a failed read mean.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace support {

class MemoryBuffer;

class RangeReader {
public:
  // Whether a reader of `range` reads it from `source`'s file: the source still follows its
  // file and the range lies inside it. Otherwise the range is one piece where it lies.
  static bool readsFile(const MemoryBuffer& source, std::string_view range);

  // Reads `range`, a range of `source`, into `buffer`, at most buffer.size() bytes at a
  // time. Both must outlive the reader.
  RangeReader(const MemoryBuffer& source, std::string_view range, std::span<char> buffer);
  // Reads the `size` bytes from `offset` on of `source`, whose bytes are not loaded
  // (MemoryBuffer::openForCopy), from its file. When the file ends early there is nothing in
  // memory to fall back on: the reader fails with fileChangedError.
  RangeReader(const MemoryBuffer& source, std::uint64_t offset, std::uint64_t size,
              std::span<char> buffer);

  // The next piece of the range; empty once the whole range has been handed out. A piece
  // read from the file lies in the buffer and stays valid until the next call. A read that
  // fails is an error naming the source. When the file ends early (it shrank since it was
  // mapped) or no longer backs the bytes (detached), the rest of the range is one piece
  // where it lies: the mapping's guard reads lost pages as zeros and marks the source
  // changed, which its owner checks before trusting what was made from it.
  Expected<std::string_view> next();

private:
  const MemoryBuffer& source_;
  // The range where it lies in memory; null for a source that is not loaded.
  const char* memory_ = nullptr;
  std::span<char> buffer_;
  // Where the range starts in the source, its size, and how much has been handed out.
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t done_ = 0;
  bool fromFile_ = false;
};

} // namespace support
