// Content sketches: the share of one bundle that another holds, wherever the shared bytes lie.
#include "formats/content_sketch.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

// The standard fixes the sequence mt19937 gives for a seed, so a size and seed produce the same
// bytes in every run and the bounds below can't pass or fail by chance.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out)
    c = static_cast<char>(random());
  return out;
}

TEST(ContentSketch, EstimatesTheShareWhereverTheSharedBytesLie) {
  const std::string a = randomBytes(1 << 20, 1), b = randomBytes(1 << 20, 2);
  const std::string half = a.substr(0, 1 << 19);
  const struct {
    const char* label;
    std::string contents, other;
    double low, high;
  } cases[] = {
      {"the same bytes", a, a, 1.0, 1.0},
      {"unrelated bytes", a, b, 0.0, 0.01},
      {"the same bytes moved and cut in two", a,
       b.substr(0, 777) + a.substr(1 << 19) + b.substr(0, 3) + a.substr(0, 1 << 19), 0.99, 1.0},
      {"half of it, among other bytes", a, b.substr(0, 1000) + half + b, 0.45, 0.55},
      {"all of it, the other twice as large", half, a, 0.99, 1.0},
      {"empty", "", a, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The share is of the first sketch's samples, so the order matters: `half` looked up in `a` is
    // near 1, while `a` looked up in contents holding only `half` is near 0.5. Samples whose
    // 64-byte window spans a cut may differ, hence 0.99 rather than 1 for moved bytes.
    const double share =
        support::ContentSketch(c.contents).shareFoundIn(support::ContentSketch(c.other));
    EXPECT_GE(share, c.low);
    EXPECT_LE(share, c.high);
  }
  // About one place in 512 is sampled.
  const std::size_t samples = support::ContentSketch(a).samples();
  // 2^20 / 512 is 2048 expected samples; the bounds, 1024 and 4096, allow a factor of two either
  // way.
  EXPECT_GT(samples, (1u << 20) / 1024);
  EXPECT_LT(samples, (1u << 20) / 256);
}

} // namespace
