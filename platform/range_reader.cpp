// The one pread loop over a range of a mapped input.
#include "platform/range_reader.h"

#include "platform/memory_buffer.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace support {

bool RangeReader::readsFile(const MemoryBuffer& source, std::string_view range) {
  return source.fileDescriptor() >= 0 && viewInside(range, source.bytes());
}

RangeReader::RangeReader(const MemoryBuffer& source, std::string_view range, std::span<char> buffer)
    : source_(source), range_(range), buffer_(buffer),
      fromFile_(!buffer.empty() && readsFile(source, range)) {
  if (fromFile_)
    offset_ = static_cast<std::uint64_t>(range.data() - source.data());
}

Expected<std::string_view> RangeReader::next() {
  if (done_ == range_.size())
    return std::string_view();
  // Asked each time: the source may have been detached from its file since the last piece.
  const int file = fromFile_ ? source_.fileDescriptor() : -1;
  while (file >= 0) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(range_.size() - done_, buffer_.size()));
    const ssize_t got = ::pread(file, buffer_.data(), want, static_cast<off_t>(offset_ + done_));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(makeFileError(source_.name(), errnoCode()));
    if (got == 0)
      break;
    done_ += static_cast<std::uint64_t>(got);
    return std::string_view(buffer_.data(), static_cast<std::size_t>(got));
  }
  const std::string_view rest = range_.substr(static_cast<std::size_t>(done_));
  done_ = range_.size();
  return rest;
}

} // namespace support
