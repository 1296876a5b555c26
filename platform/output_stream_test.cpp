// Output files: truncation, buffered and direct writes in order, positioning with zero-filled
// gaps and lengthening past the end, the single close, failures kept until close, and
// ranges of mapped inputs copied from their files.
#include "platform/memory_buffer.h"
#include "platform/output_stream.h"
#include "tests/support/scratch_dir.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using OutputStreamTest = testsupport::ScratchDirTest;

std::unique_ptr<support::FileOutputStream> openOrDie(const std::string& file) {
  auto stream = support::FileOutputStream::open(file);
  EXPECT_TRUE(stream.has_value()) << file;
  return stream ? std::move(*stream) : nullptr;
}

TEST_F(OutputStreamTest, TruncatesAndKeepsWriteOrderAcrossBufferedAndDirectWrites) {
  const std::string file = path("out");
  std::ofstream(file) << "old contents that must disappear";
  auto out = openOrDie(file);
  ASSERT_TRUE(out);
  const std::string large(200000, 'L');
  const std::string nearlyFull(64 * 1024 - 3, 'n');
  std::string expected;
  for (std::string_view piece :
       {std::string_view("head"), std::string_view(large), std::string_view("mid"),
        std::string_view(nearlyFull), std::string_view("tail-crossing-the-buffer")}) {
    out->write(piece);
    expected += piece;
  }
  ASSERT_FALSE(out->close().failed());
  EXPECT_EQ(readFile(file), expected);
}

TEST_F(OutputStreamTest, PositioningFillsGapsWithZerosAndLengthensOnClose) {
  const struct {
    const char* label;
    std::uint64_t firstSeek;
    std::uint64_t secondSeek;
    std::string expected;
  } cases[] = {
      {"gap between writes", 6, 12, std::string("ab\0\0\0\0cd\0\0\0\0ef", 14)},
      {"backwards overwrites", 6, 1, std::string("aef\0\0\0cd", 8)},
      {"same position", 2, 4, "abcdef"},
  };
  for (const auto& c : cases) {
    const std::string file = path("seek");
    auto out = openOrDie(file);
    ASSERT_TRUE(out);
    out->write("ab");
    out->seek(c.firstSeek);
    out->write("cd");
    out->seek(c.secondSeek);
    out->write("ef");
    ASSERT_FALSE(out->close().failed()) << c.label;
    EXPECT_EQ(readFile(file), c.expected) << c.label;
  }
}

// An empty last bundle may sit past every byte written; the file must reach its offset.
TEST_F(OutputStreamTest, SeekPastTheEndWithoutWritingLengthensTheFile) {
  const std::string file = path("long");
  auto out = openOrDie(file);
  ASSERT_TRUE(out);
  out->write("xyz");
  out->seek(4096);
  out->seek(100); // a position reached once still counts
  ASSERT_FALSE(out->close().failed());
  std::string expected = "xyz";
  expected.resize(4096, '\0');
  EXPECT_EQ(readFile(file), expected);
}

TEST_F(OutputStreamTest, SecondCloseWritesNothing) {
  const std::string file = path("twice");
  auto out = openOrDie(file);
  ASSERT_TRUE(out);
  out->write("once");
  ASSERT_FALSE(out->close().failed());
  EXPECT_FALSE(out->isOpen());
  std::ofstream(file, std::ios::app) << "+more";
  out->write("ignored");
  EXPECT_FALSE(out->close().failed());
  EXPECT_EQ(readFile(file), "once+more");
}

TEST_F(OutputStreamTest, OpenFailuresNameTheFile) {
  const struct {
    std::string file;
    std::errc code;
  } cases[] = {
      {path("missing-dir") + "/out", std::errc::no_such_file_or_directory},
      {dir(), std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    auto out = support::FileOutputStream::open(c.file);
    ASSERT_FALSE(out.has_value()) << c.file;
    EXPECT_EQ(out.error().code(), std::make_error_code(c.code)) << c.file;
    EXPECT_EQ(out.error().message(), "'" + c.file + "': " + std::make_error_code(c.code).message());
  }
}

// Writes into a full device fail silently at first and surface, naming the file, on close;
// both small (buffered) and large (direct) writes.
TEST_F(OutputStreamTest, WriteFailureIsReportedOnClose) {
  for (std::size_t size : {std::size_t(10), std::size_t(1 << 20)}) {
    auto out = openOrDie("/dev/full");
    ASSERT_TRUE(out);
    out->write(std::string(size, 'z'));
    support::Error error = out->close();
    ASSERT_TRUE(error.failed()) << size;
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(error.message().substr(0, 12), "'/dev/full':");
  }
}

// "-" is standard output: written and flushed, but left open, and a pipe cannot be
// positioned, which close reports.
TEST_F(OutputStreamTest, DashIsStandardOutputAndPipesCannotBePositioned) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout); // the test runner's own output must not end up in the pipe
  const int savedStdout = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(fds[1]);

  auto plain = openOrDie("-");
  plain->write("through the pipe");
  support::Error plainClose = plain->close();
  const bool stillOpen = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;

  auto positioned = openOrDie("-");
  positioned->write("x");
  positioned->seek(1);
  positioned->write("never");
  support::Error seekClose = positioned->close();

  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  char received[64] = {};
  const ssize_t got = ::read(fds[0], received, sizeof received);
  ::close(fds[0]);

  EXPECT_FALSE(plainClose.failed());
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(std::string(received, got > 0 ? got : 0), "through the pipex");
  ASSERT_TRUE(seekClose.failed());
  EXPECT_EQ(seekClose.code(), std::make_error_code(std::errc::invalid_seek));
  EXPECT_EQ(seekClose.message().substr(0, 4), "'-':");
}

std::string patternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return bytes;
}

// Ranges of a mapped input are copied from its file; what lands in the output must be the
// same bytes, in the same place, as writing them from memory, around buffered writes and
// positioning alike. A buffer that is not mapped takes the plain path.
TEST_F(OutputStreamTest, RangesOfAMappedInputLandExactlyWhereWritesWould) {
  const std::string source = patternBytes(3 * 1024 * 1024 + 1234);
  const std::string sourcePath = path("source");
  std::ofstream(sourcePath, std::ios::binary) << source;
  auto mapped = support::MemoryBuffer::mapFile(sourcePath);
  ASSERT_TRUE(mapped.has_value());
  ASSERT_GE((*mapped)->fileDescriptor(), 0);
  const auto inMemory = support::MemoryBuffer::viewOf(source, "in memory");

  const struct {
    const char* label;
    std::uint64_t offset;
    std::uint64_t size;
  } ranges[] = {
      {"small, buffered", 5, 100},
      {"just below the buffer", 77, 64 * 1024 - 1},
      {"unaligned, larger than the staging buffer", 137, 1024 * 1024 + 3},
      {"up to the end", 2 * 1024 * 1024, source.size() - 2 * 1024 * 1024},
      {"the whole input", 0, source.size()},
  };
  for (const support::MemoryBuffer* input : {mapped->get(), inMemory.get()}) {
    for (const auto& r : ranges) {
      const std::string file = path("out");
      auto out = openOrDie(file);
      ASSERT_TRUE(out);
      const std::string_view range = input->bytes().substr(r.offset, r.size);
      out->write("head");
      out->writeFrom(*input, range);
      out->seek(2);
      out->writeFrom(*input, range.substr(0, 3));
      out->seek(4 + range.size() + 10);
      out->writeFrom(*input, range);
      ASSERT_FALSE(out->close().failed()) << r.label;

      std::string expected = "head" + std::string(range);
      expected.replace(2, 3, range.substr(0, 3));
      expected += std::string(10, '\0');
      expected += range;
      EXPECT_EQ(readFile(file), expected) << r.label << ", " << input->name();
    }
  }
}

// A mapped input that shrinks before its range is copied: the output gets zeros for the
// missing bytes and the input reports itself changed, so the run fails instead of crashing
// or passing a short copy for good.
TEST_F(OutputStreamTest, MappedInputThatShrinksYieldsZerosAndAChangedInput) {
  const std::string source = patternBytes(2 * 1024 * 1024);
  const std::string sourcePath = path("source");
  std::ofstream(sourcePath, std::ios::binary) << source;
  auto mapped = support::MemoryBuffer::mapFile(sourcePath);
  ASSERT_TRUE(mapped.has_value());
  ASSERT_EQ(::truncate(sourcePath.c_str(), 300000), 0);

  const std::string file = path("out");
  auto out = openOrDie(file);
  ASSERT_TRUE(out);
  out->writeFrom(**mapped, (*mapped)->bytes());
  ASSERT_FALSE(out->close().failed());
  const std::string written = readFile(file);
  ASSERT_EQ(written.size(), source.size());
  EXPECT_EQ(written.substr(0, 300000), source.substr(0, 300000));
  EXPECT_EQ(written.find_first_not_of('\0', 300000), std::string::npos);
  EXPECT_TRUE((*mapped)->checkUnchanged().failed());
}

} // namespace
