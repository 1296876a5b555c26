// A sketch of a bundle's contents: how much of one bundle another holds, estimated without
// compressing either.
//
// The images of one library built for several processors share their bytes unevenly: two
// builds for neighbouring processors share most of them, builds for distant ones far less.
// The indexed envelope's writer (formats/indexed_envelope.h) compresses each bundle against
// one other, so it wants to know which other holds most of it. A sketch samples places that
// the contents themselves choose (a rolling hash of the last 64 bytes with its top bits
// zero: one place in 512 on average), so that the same bytes give the same samples wherever
// they lie in either bundle, and keeps the hash at each place. The share of one sketch's
// samples found in another estimates the share of the first bundle's bytes that the second
// holds in runs long enough for a compressor to find.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace support {

class ContentSketch {
public:
  ContentSketch() = default;
  explicit ContentSketch(std::string_view contents);

  // The share (0 to 1) of this sketch's samples that `other` has too; 0 for an empty one.
  double shareFoundIn(const ContentSketch& other) const;
  std::size_t samples() const { return samples_.size(); }

private:
  // Sorted, each once.
  std::vector<std::uint64_t> samples_;
};

} // namespace support
