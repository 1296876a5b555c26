// The XXH3-64 hash (seed 0) of a range of an input, the hash the listings show and the
// compressed envelope stores.
//
// Hashing a bundle of a large mapped input through its mapping would bring every page of it
// into the process one fault at a time, which costs more than the hashing itself. A large
// range of an input that still follows its file is therefore read from the file (RangeReader)
// through a buffer that stays in the processor's cache, as the file writer copies such ranges.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <string_view>

// XXH3 itself, compiled from the system's header into the code that calls it: no library to
// load at the start of every run for a hash this small, and small inputs hashed inline. Code
// that hashes includes this header, never xxhash.h, so that nothing calls the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace support {

class MemoryBuffer;

// XXH3-64 of `bytes`, which lie inside `source` (or anywhere, when `source` is null). Fails
// with an error naming the source when its file cannot be read.
Expected<std::uint64_t> contentHash(const MemoryBuffer* source, std::string_view bytes);

} // namespace support
