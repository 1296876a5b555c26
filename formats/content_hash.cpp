// Hashing from memory, or from the input's file through a small buffer.
//
// Measured on 1 GiB in the page cache: through the mapping 0.15 s (the page faults cost as
// much as the hash), pread in 256 KiB chunks 0.11 s, and neither a reader thread ahead of the
// hash nor a thread populating the mapping ahead of it did better than that (0.15 to 0.18 s:
// the chunks then reach the hashing core from another core's cache).
#include "formats/content_hash.h"

#include "platform/memory_buffer.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unistd.h>
#include <xxhash.h>

namespace support {
namespace {

// Below this a range is hashed where it lies: its few pages cost less than the system calls.
constexpr std::size_t fileReadThreshold = 1024 * 1024;
// Fits a core's second-level cache, so each chunk is hashed while still there.
constexpr std::size_t chunkSize = 256 * 1024;

struct StateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

} // namespace

std::uint64_t contentHash(const MemoryBuffer* source, std::string_view bytes) {
  const int file = source != nullptr ? source->fileDescriptor() : -1;
  const auto begin = reinterpret_cast<std::uintptr_t>(source != nullptr ? source->data() : nullptr);
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  const bool insideSource = source != nullptr && at >= begin && at - begin <= source->size() &&
                            bytes.size() <= source->size() - (at - begin);
  const std::unique_ptr<XXH3_state_t, StateDeleter> state(
      file >= 0 && insideSource && bytes.size() >= fileReadThreshold ? XXH3_createState()
                                                                     : nullptr);
  if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR)
    return XXH3_64bits(bytes.data(), bytes.size());

  const std::uint64_t from = at - begin;
  const std::unique_ptr<char[]> buffer(new char[chunkSize]);
  std::uint64_t done = 0;
  while (done < bytes.size()) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, chunkSize));
    const ssize_t got = ::pread(file, buffer.get(), want, static_cast<off_t>(from + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      // The file ends early or cannot be read: the rest comes from the mapping, whose guard
      // reads lost pages as zeros and marks the input changed for its owner to report.
      const std::string_view rest = bytes.substr(static_cast<std::size_t>(done));
      XXH3_64bits_update(state.get(), rest.data(), rest.size());
      break;
    }
    XXH3_64bits_update(state.get(), buffer.get(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return XXH3_64bits_digest(state.get());
}

} // namespace support
