// Hashing from memory, or from the input's file through a small buffer.
//
// Measured on 1 GiB in the page cache: through the mapping 0.15 s (the page faults cost as
// much as the hash), reading the file in 256 KiB chunks 0.11 s, and neither a reader thread
// ahead of the hash nor a thread populating the mapping ahead of it did better than that
// (0.15 to 0.18 s: the chunks then reach the hashing core from another core's cache).
#include "formats/content_hash.h"

#include "platform/memory_buffer.h"
#include "platform/range_reader.h"

#include <memory>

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

Expected<std::uint64_t> contentHash(const MemoryBuffer* source, std::string_view bytes) {
  const std::unique_ptr<XXH3_state_t, StateDeleter> state(
      source != nullptr && bytes.size() >= fileReadThreshold &&
              RangeReader::readsFile(*source, bytes)
          ? XXH3_createState()
          : nullptr);
  if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR)
    return XXH3_64bits(bytes.data(), bytes.size());

  const std::unique_ptr<char[]> buffer(new char[chunkSize]);
  RangeReader reader(*source, bytes, std::span<char>(buffer.get(), chunkSize));
  for (;;) {
    Expected<std::string_view> piece = reader.next();
    if (!piece)
      return fail(std::move(piece.error()));
    if (piece->empty())
      return XXH3_64bits_digest(state.get());
    XXH3_64bits_update(state.get(), piece->data(), piece->size());
  }
}

} // namespace support
