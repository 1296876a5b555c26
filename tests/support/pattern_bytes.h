// Bytes for tests of writers and copies: a pattern that repeats only over long distances, so
// that a piece written twice, dropped, shifted or cut short shows as a difference.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// `size` bytes of the pattern, every byte value among them.
inline std::string patternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

} // namespace testsupport
