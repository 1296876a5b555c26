// Tests of contentHash: read from a mapped input's file or from memory, the hash is XXH3-64
// of the range, for ranges small and large, aligned or not, and the published value of no
// bytes.
#include "formats/content_hash.h"
#include "platform/memory_buffer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <xxhash.h>

namespace {

TEST(ContentHash, NothingHashesToThePublishedValue) {
  EXPECT_EQ(support::contentHash(nullptr, {}), 0x2d06800538d394c2u);
}

using ContentHashOfFiles = testsupport::ScratchDirTest;

TEST_F(ContentHashOfFiles, RangesOfAMappedFileHashAsTheirBytes) {
  // 3 MiB and a few bytes, so that ranges cross chunks and end inside one.
  std::string bytes(3 * 1024 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = writeFile("input", bytes);

  auto mapped = support::MemoryBuffer::mapFile(path);
  ASSERT_TRUE(mapped);
  ASSERT_GE((*mapped)->fileDescriptor(), 0) << "the test needs a mapped input";
  const struct {
    std::size_t offset, size;
  } ranges[] = {{0, bytes.size()},
                {1, bytes.size() - 1},
                {4095, 2 * 1024 * 1024 + 3},
                {100, 1000},
                {bytes.size(), 0}};
  for (const auto& range : ranges) {
    const std::string_view view = (*mapped)->bytes().substr(range.offset, range.size);
    EXPECT_EQ(support::contentHash(mapped->get(), view),
              XXH3_64bits(bytes.data() + range.offset, range.size))
        << range.offset << "+" << range.size;
  }
}

} // namespace
