// Tests of contentHash: read from a mapped input's file or from memory, the hash is XXH3-64
// of the range, for ranges small and large, aligned or not, and the published value of no
// bytes; a file that cannot be read is an error, not a hash of what the mapping holds.
#include "formats/content_hash.h"
#include "platform/memory_buffer.h"
#include "tests/support/scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ContentHash, NothingHashesToThePublishedValue) {
  const support::Expected<std::uint64_t> hash = support::contentHash(nullptr, {});
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, 0x2d06800538d394c2u);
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
    const support::Expected<std::uint64_t> hash = support::contentHash(mapped->get(), view);
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(*hash, XXH3_64bits(bytes.data() + range.offset, range.size))
        << range.offset << "+" << range.size;
  }
}

TEST_F(ContentHashOfFiles, AFileThatCannotBeReadIsAnError) {
  const std::string path = writeFile("input", std::string(2 * 1024 * 1024, 'x'));
  auto mapped = support::MemoryBuffer::mapFile(path);
  ASSERT_TRUE(mapped);
  // The input's descriptor now refers to a directory, which cannot be read.
  const int directory = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_GE(::dup2(directory, (*mapped)->fileDescriptor()), 0);
  ::close(directory);
  const support::Expected<std::uint64_t> hash =
      support::contentHash(mapped->get(), (*mapped)->bytes());
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message(), "'" + path + "': Is a directory");
}

} // namespace
