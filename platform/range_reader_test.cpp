// Tests of RangeReader: a range of a mapped input comes back whole and in order, read from
// the file in pieces that fit the caller's buffer, or as one piece where it lies when it
// cannot be read from the file; a file that shrinks or is detached mid-way hands out the rest
// where it lies, and a read that fails is an error naming the input.
#include "platform/memory_buffer.h"
#include "platform/range_reader.h"
#include "tests/support/pattern_bytes.h"
#include "tests/support/scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::patternBytes;
using RangeReaderTest = testsupport::ScratchDirTest;

// Every piece `reader` hands out until the end, or the first failure's message.
struct Pieces {
  std::vector<std::string_view> pieces;
  std::string joined;
  std::string failure;
};
Pieces readAll(support::RangeReader& reader) {
  Pieces result;
  for (;;) {
    support::Expected<std::string_view> piece = reader.next();
    if (!piece) {
      result.failure = piece.error().message();
      return result;
    }
    if (piece->empty())
      return result;
    result.pieces.push_back(*piece);
    result.joined += *piece;
  }
}

TEST(ViewInside, ComparesAddressesWithoutWrapping) {
  const std::string whole = "0123456789";
  const std::string_view all = whole;
  const std::string elsewhere = whole;
  const struct {
    const char* label;
    std::string_view part;
    bool inside;
  } cases[] = {
      {"all of it", all, true},
      {"a middle part", all.substr(3, 4), true},
      {"the last byte", all.substr(9), true},
      {"empty, anywhere", std::string_view(), true},
      {"one byte past the end", std::string_view(whole.data() + 1, 10), false},
      {"starts before", std::string_view(whole.data() - 1, 2), false},
      {"equal bytes elsewhere", elsewhere, false},
      {"a size that would wrap", std::string_view(whole.data() + 5, SIZE_MAX / 2), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::viewInside(c.part, all), c.inside) << c.label;
}

TEST_F(RangeReaderTest, RangesComeBackWholeFromTheFileOrWhereTheyLie) {
  const std::string bytes = patternBytes(300 * 1024 + 13);
  const auto mapped = support::MemoryBuffer::mapFile(writeFile("big", bytes));
  const auto read = support::MemoryBuffer::mapFile(writeFile("small", "read, not mapped"));
  ASSERT_TRUE(mapped && read);
  ASSERT_GE((*mapped)->fileDescriptor(), 0);
  ASSERT_LT((*read)->fileDescriptor(), 0);
  const std::string copy = bytes;
  std::vector<char> buffer(64 * 1024);

  const struct {
    const char* label;
    const support::MemoryBuffer& source;
    std::string_view range;
    bool fromFile;
  } cases[] = {
      {"all of a mapped file", **mapped, (*mapped)->bytes(), true},
      {"an unaligned part", **mapped, (*mapped)->bytes().substr(4095, 200001), true},
      {"a part smaller than the buffer", **mapped, (*mapped)->bytes().substr(7, 10), true},
      {"nothing", **mapped, (*mapped)->bytes().substr(5, 0), true},
      {"a buffer read into memory", **read, (*read)->bytes(), false},
      {"bytes outside the source", **mapped, copy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(support::RangeReader::readsFile(c.source, c.range), c.fromFile);
    support::RangeReader reader(c.source, c.range, buffer);
    const Pieces got = readAll(reader);
    ASSERT_EQ(got.failure, "");
    EXPECT_TRUE(got.joined == c.range) << got.joined.size() << " of " << c.range.size();
    for (std::string_view piece : got.pieces) {
      if (c.fromFile) {
        EXPECT_EQ(piece.data(), buffer.data());
        EXPECT_LE(piece.size(), buffer.size());
      } else {
        EXPECT_EQ(piece.data(), c.range.data());
        EXPECT_EQ(piece.size(), c.range.size());
      }
    }
  }
}

TEST_F(RangeReaderTest, AfterTheFileShrinksOrIsDetachedTheRestComesFromMemory) {
  const std::string bytes = patternBytes(300 * 1024);
  const std::size_t piece = 64 * 1024;
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "shrunk");
    const std::string file = writeFile("input", bytes);
    const auto mapped = support::MemoryBuffer::mapFile(file);
    ASSERT_TRUE(mapped);
    ASSERT_GE((*mapped)->fileDescriptor(), 0);
    std::vector<char> buffer(piece);
    support::RangeReader reader(**mapped, (*mapped)->bytes(), buffer);
    support::Expected<std::string_view> first = reader.next();
    ASSERT_TRUE(first && first->size() == piece);
    if (detach)
      ASSERT_FALSE((*mapped)->detachIfOutput(file));
    else
      ASSERT_EQ(::truncate(file.c_str(), 2 * piece), 0);
    const Pieces rest = readAll(reader);
    ASSERT_EQ(rest.failure, "");
    // A shrunk file still gives what it holds, then the mapping, where the lost bytes are
    // zeros; a detached buffer gives everything else from its own memory at once.
    std::string expected = bytes.substr(piece);
    if (!detach)
      std::fill(expected.begin() + piece, expected.end(), '\0');
    EXPECT_TRUE(rest.joined == expected);
    EXPECT_EQ(rest.pieces.back().data(), (*mapped)->data() + (detach ? piece : 2 * piece));
    EXPECT_EQ((*mapped)->checkUnchanged().failed(), !detach);
  }
}

TEST_F(RangeReaderTest, AFailedReadNamesTheInput) {
  const std::string file = writeFile("input", patternBytes(300 * 1024));
  const auto mapped = support::MemoryBuffer::mapFile(file);
  ASSERT_TRUE(mapped);
  ASSERT_GE((*mapped)->fileDescriptor(), 0);
  // The buffer's descriptor now refers to a directory, which cannot be read.
  const int directory = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_GE(::dup2(directory, (*mapped)->fileDescriptor()), 0);
  ::close(directory);
  std::vector<char> buffer(4096);
  support::RangeReader reader(**mapped, (*mapped)->bytes(), buffer);
  EXPECT_EQ(readAll(reader).failure, "'" + file + "': Is a directory");
}

} // namespace
