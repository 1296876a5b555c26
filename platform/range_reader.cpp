// The one pread loop over a range of a mapped input.
#include "platform/range_reader.h"

#include "platform/memory_buffer.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace support {

// Hands out a byte range in order, by pread from the file or straight from memory. Both ways share
// done_, the count of bytes already given, so next() can switch to memory midway without repeating
// or skipping any. A failed read leaves done_ as it was.
bool RangeReader::readsFile(const MemoryBuffer& source, std::string_view range) {
  return source.fileDescriptor() >= 0 && viewInside(range, source.bytes());
}

RangeReader::RangeReader(const MemoryBuffer& source, std::string_view range, std::span<char> buffer)
    : source_(source), memory_(range.data()), buffer_(buffer), size_(range.size()),
      fromFile_(!buffer.empty() && readsFile(source, range)) {
  // Subtracting these pointers is defined only within the same bytes, which readsFile() has just
  // established.
  if (fromFile_)
    offset_ = static_cast<std::uint64_t>(range.data() - source.data());
}

RangeReader::RangeReader(const MemoryBuffer& source, std::uint64_t offset, std::uint64_t size,
                         std::span<char> buffer)
    : source_(source), buffer_(buffer), offset_(offset), size_(size), fromFile_(true) {}

Expected<std::string_view> RangeReader::next() {
  if (done_ == size_)
    return std::string_view();
  // Asked each time: the source may have been detached from its file since the last piece.
  const int file = fromFile_ ? source_.fileDescriptor() : -1;
  while (file >= 0 && !buffer_.empty()) {
    // With 307213 bytes and a 65536-byte buffer, four full reads leave 45069 for the fifth.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size_ - done_, buffer_.size()));
    const ssize_t got = ::pread(file, buffer_.data(), want, static_cast<off_t>(offset_ + done_));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(makeFileError(source_.name(), errnoCode()));
    // Since want is at least 1 here, zero means the end of the file.
    if (got == 0)
      break;
    // A short read counts only what arrived; the next call continues from there.
    done_ += static_cast<std::uint64_t>(got);
    return std::string_view(buffer_.data(), static_cast<std::size_t>(got));
  }
  if (memory_ == nullptr)
    return fail(fileChangedError(source_.name()));
  const std::string_view rest(memory_ + done_, static_cast<std::size_t>(size_ - done_));
  done_ = size_;
  return rest;
}

} // namespace support
