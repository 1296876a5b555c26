// Sampling contents at the places they choose, and comparing two samplings.
#include "formats/content_sketch.h"

#include <algorithm>
#include <array>

namespace support {
namespace {

// One random 64-bit value per byte value (splitmix64 of the byte): the rolling hash adds the
// byte's value after shifting one bit, so after 64 bytes a byte has shifted out.
constexpr std::array<std::uint64_t, 256> gearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (std::uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> gear = gearTable();

// A place is sampled when the hash's top 9 bits are zero.
constexpr int sampleShift = 64 - 9;

} // namespace

ContentSketch::ContentSketch(std::string_view contents) {
  samples_.reserve(contents.size() >> 8);
  // Two halves hashed side by side, as two chains that the processor runs at once; only the
  // first 63 places of the second half see fewer than 64 bytes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(contents.data());
  const std::size_t half = contents.size() / 2;
  std::uint64_t first = 0, second = 0;
  for (std::size_t i = 0; i < half; ++i) {
    first = (first << 1) + gear[bytes[i]];
    second = (second << 1) + gear[bytes[half + i]];
    if ((first >> sampleShift) == 0)
      samples_.push_back(first);
    if ((second >> sampleShift) == 0)
      samples_.push_back(second);
  }
  if (contents.size() % 2 != 0) {
    second = (second << 1) + gear[bytes[contents.size() - 1]];
    if ((second >> sampleShift) == 0)
      samples_.push_back(second);
  }
  std::sort(samples_.begin(), samples_.end());
  samples_.erase(std::unique(samples_.begin(), samples_.end()), samples_.end());
}

double ContentSketch::shareFoundIn(const ContentSketch& other) const {
  if (samples_.empty())
    return 0;
  std::size_t found = 0;
  auto a = samples_.begin();
  auto b = other.samples_.begin();
  while (a != samples_.end() && b != other.samples_.end()) {
    if (*a < *b) {
      ++a;
    } else if (*b < *a) {
      ++b;
    } else {
      ++found;
      ++a;
      ++b;
    }
  }
  return static_cast<double>(found) / static_cast<double>(samples_.size());
}

} // namespace support
