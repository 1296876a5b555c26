// Whole-file reads: exact bytes, the terminating NUL, standard input through a pipe, and the
// file errors that name the file; mapped reads, detaching from a file that an output is
// about to overwrite, and a mapped file that shrinks.
#include "platform/memory_buffer.h"
#include "tests/support/pattern_bytes.h"
#include "tests/support/scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using MemoryBufferTest = testsupport::ScratchDirTest;

using testsupport::patternBytes;

TEST_F(MemoryBufferTest, ReadsExactBytesFollowedByNul) {
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"embedded NULs", std::string("a\0b\0\0c", 6)},
      {"larger than a page", patternBytes(70000)},
      {"a few MiB", patternBytes(3 * 1024 * 1024 + 7)},
  };
  for (const auto& c : cases) {
    const std::string path = writeFile("in", c.bytes);
    auto buffer = support::MemoryBuffer::mapFile(path);
    ASSERT_TRUE(buffer.has_value()) << c.label;
    EXPECT_EQ((*buffer)->bytes(), c.bytes) << c.label;
    EXPECT_EQ((*buffer)->size(), c.bytes.size()) << c.label;
    EXPECT_EQ((*buffer)->data()[c.bytes.size()], '\0') << c.label;
    EXPECT_EQ((*buffer)->name(), path) << c.label;
  }
}

TEST_F(MemoryBufferTest, FileErrorsNameTheFile) {
  const std::string missing = path("missing");
  const std::string directory = dir();
  const struct {
    std::string path;
    std::errc code;
  } cases[] = {
      {missing, std::errc::no_such_file_or_directory},
      {directory, std::errc::is_a_directory},
      {missing + "/below", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto buffer = support::MemoryBuffer::mapFile(c.path);
    ASSERT_FALSE(buffer.has_value()) << c.path;
    EXPECT_EQ(buffer.error().code(), std::make_error_code(c.code)) << c.path;
    EXPECT_EQ(buffer.error().message(),
              "'" + c.path + "': " + std::make_error_code(c.code).message());
  }
}

TEST_F(MemoryBufferTest, UnreadableFileIsAnError) {
  // Permissions do not stop root; a process's own memory file opens but refuses a read at
  // offset 0 (unmapped), which is the same failure one step later.
  const bool root = ::geteuid() == 0;
  std::string path = "/proc/self/mem";
  if (!root) {
    path = writeFile("locked", "secret");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  }
  auto buffer = support::MemoryBuffer::mapFile(path);
  ASSERT_FALSE(buffer.has_value());
  EXPECT_EQ(buffer.error().code(),
            std::make_error_code(root ? std::errc::io_error : std::errc::permission_denied));
  EXPECT_NE(buffer.error().message().find("'" + path + "'"), std::string::npos)
      << buffer.error().message();
}

// A file whose size the system reports as 0 although it has contents (as /proc files do)
// must still be read to its end.
TEST_F(MemoryBufferTest, ReadsFilesWhoseReportedSizeIsWrong) {
  auto buffer = support::MemoryBuffer::mapFile("/proc/self/status");
  ASSERT_TRUE(buffer.has_value());
  EXPECT_GT((*buffer)->size(), 0u);
  EXPECT_EQ((*buffer)->bytes().substr(0, 5), "Name:");
  EXPECT_EQ((*buffer)->data()[(*buffer)->size()], '\0');
}

// Standard input has no size; a pipe larger than any first guess must come through whole.
TEST_F(MemoryBufferTest, DashReadsStandardInputThroughAPipe) {
  const std::string bytes = patternBytes(1024 * 1024 + 3);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto buffer = support::MemoryBuffer::mapFile("-");
  writer.join();
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ((*buffer)->bytes(), bytes);
  EXPECT_EQ((*buffer)->data()[bytes.size()], '\0');
}

// The bytes are ours once read: changing the file afterwards changes nothing.
TEST_F(MemoryBufferTest, ContentsSurviveTruncationOfTheFile) {
  const std::string path = writeFile("in", "original contents");
  auto buffer = support::MemoryBuffer::mapFile(path);
  ASSERT_TRUE(buffer.has_value());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "x";
  EXPECT_EQ((*buffer)->bytes(), "original contents");
}

TEST(MemoryBufferViews, ViewSharesItsBytesWithTheirOwner) {
  std::string source = "member bytes";
  auto view = support::MemoryBuffer::viewOf(source, "view");
  source[0] = 'M';
  EXPECT_EQ(view->bytes(), "Member bytes");
  EXPECT_EQ(view->data(), source.data());
  EXPECT_EQ(view->name(), "view");
}

// Mapped reads: the same bytes and terminating zero as a whole read, on both sides of the
// size from which files are mapped; standard input is always read.
TEST_F(MemoryBufferTest, MappedFilesHoldTheSameBytesAsReadOnes) {
  const std::uint64_t threshold = support::MemoryBuffer::mapThreshold;
  const struct {
    const char* label;
    std::size_t size;
    bool mapped;
  } cases[] = {
      {"empty", 0, false},
      {"below the threshold", threshold - 1, false},
      {"at the threshold", threshold, true},
      {"a whole number of pages", 2 * threshold, true},
      {"a few MiB and a bit", 3 * 1024 * 1024 + 7, true},
  };
  for (const auto& c : cases) {
    const std::string bytes = patternBytes(c.size);
    const std::string path = writeFile("in", bytes);
    auto buffer = support::MemoryBuffer::mapFile(path);
    ASSERT_TRUE(buffer.has_value()) << c.label;
    EXPECT_EQ((*buffer)->bytes(), bytes) << c.label;
    EXPECT_EQ((*buffer)->data()[bytes.size()], '\0') << c.label;
    EXPECT_EQ((*buffer)->fileDescriptor() >= 0, c.mapped) << c.label;
    EXPECT_FALSE((*buffer)->checkUnchanged().failed()) << c.label;
  }
  auto missing = support::MemoryBuffer::mapFile(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// Inputs that are only copied are mapped however small, with the same bytes and zero after
// them, except files of a few KiB, which are read (an empty one has nothing to map).
TEST_F(MemoryBufferTest, InputsForCopyingAreMappedUnlessTiny) {
  const struct {
    const char* label;
    std::size_t size;
    bool mapped;
  } cases[] = {
      {"empty", 0, false},
      {"one byte", 1, false},
      {"just under 16 KiB", 16 * 1024 - 1, false},
      {"16 KiB", 16 * 1024, true},
      {"64 KiB and a bit", 64 * 1024 + 3, true},
  };
  for (const auto& c : cases) {
    const std::string bytes = patternBytes(c.size);
    const std::string path = writeFile("in", bytes);
    auto buffer = support::MemoryBuffer::mapForCopy(path);
    ASSERT_TRUE(buffer.has_value()) << c.label;
    EXPECT_EQ((*buffer)->bytes(), bytes) << c.label;
    EXPECT_EQ((*buffer)->data()[bytes.size()], '\0') << c.label;
    EXPECT_EQ((*buffer)->fileDescriptor() >= 0, c.mapped) << c.label;
  }
}

// Inputs opened for copying keep a regular file's bytes in the file until load() brings
// them in, as mapForCopy would; anything that has no size to trust, or nothing to copy, is
// loaded at once. An output that is the very file takes the bytes into memory first.
TEST_F(MemoryBufferTest, InputsOpenedForCopyingAreLoadedOnlyWhenAsked) {
  const std::string bytes = patternBytes(64 * 1024 + 3);
  const std::string input = writeFile("in", bytes);
  {
    auto buffer = support::MemoryBuffer::openForCopy(input);
    ASSERT_TRUE(buffer);
    EXPECT_FALSE((*buffer)->loaded());
    EXPECT_EQ((*buffer)->size(), bytes.size());
    EXPECT_GE((*buffer)->fileDescriptor(), 0);
    EXPECT_TRUE((*buffer)->bytes().empty());
    ASSERT_FALSE((*buffer)->load());
    EXPECT_TRUE((*buffer)->loaded());
    EXPECT_TRUE((*buffer)->bytes() == bytes);
    EXPECT_EQ((*buffer)->data()[bytes.size()], '\0');
  }
  {
    auto buffer = support::MemoryBuffer::openForCopy(input);
    ASSERT_TRUE(buffer);
    ASSERT_FALSE((*buffer)->detachIfOutput(path("other")));
    EXPECT_FALSE((*buffer)->loaded()) << "another output leaves the bytes in the file";
    ASSERT_FALSE((*buffer)->detachIfOutput(input));
    EXPECT_TRUE((*buffer)->loaded());
    EXPECT_LT((*buffer)->fileDescriptor(), 0);
    ASSERT_EQ(::truncate(input.c_str(), 0), 0);
    EXPECT_TRUE((*buffer)->bytes() == bytes) << "the bytes were read before the file changed";
  }
  const std::string empty = writeFile("empty", "");
  auto emptyBuffer = support::MemoryBuffer::openForCopy(empty);
  ASSERT_TRUE(emptyBuffer);
  EXPECT_TRUE((*emptyBuffer)->loaded());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "piped", 5), 5);
  ::close(ends[1]);
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
  auto piped = support::MemoryBuffer::openForCopy("-");
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ::close(ends[0]);
  ASSERT_TRUE(piped);
  EXPECT_TRUE((*piped)->loaded());
  EXPECT_EQ((*piped)->bytes(), "piped");
}

// Tiny inputs held together are read only up to a few MiB; the rest are mapped, so that
// their sum never sits in memory. Once the read ones are gone, tiny inputs are read again.
TEST_F(MemoryBufferTest, TinyInputsHeldTogetherAreReadOnlyUpToABudget) {
  const std::string bytes = patternBytes(16 * 1024 - 1);
  const std::string path = writeFile("tiny", bytes);
  std::vector<std::unique_ptr<support::MemoryBuffer>> held;
  std::uint64_t read = 0;
  for (int i = 0; i < 1200; ++i) {
    auto buffer = support::MemoryBuffer::mapForCopy(path);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ((*buffer)->bytes(), bytes);
    if ((*buffer)->fileDescriptor() < 0)
      read += bytes.size();
    held.push_back(std::move(*buffer));
  }
  EXPECT_GT(read, 0u);
  EXPECT_LE(read, 8u * 1024 * 1024);
  EXPECT_GE(held.back()->fileDescriptor(), 0) << "the last ones are mapped";
  // A file smaller than a page is read even then: its mapping would hold a whole page.
  const std::string small = patternBytes(100);
  auto underAPage = support::MemoryBuffer::mapForCopy(writeFile("small", small));
  ASSERT_TRUE(underAPage.has_value());
  EXPECT_EQ((*underAPage)->bytes(), small);
  EXPECT_LT((*underAPage)->fileDescriptor(), 0);
  held.clear();
  auto again = support::MemoryBuffer::mapForCopy(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_LT((*again)->fileDescriptor(), 0);
}

// Thousands of mapped inputs each keep their descriptor, for copies from the file, also when
// the process starts with a low soft limit on descriptors: the limit is raised to the hard
// one. Run in a child, whose limits are its own.
TEST_F(MemoryBufferTest, ManyMappedInputsKeepTheirDescriptorsUnderALowSoftLimit) {
  constexpr int inputs = 1500;
  std::vector<std::string> names;
  for (int i = 0; i < inputs; ++i)
    names.push_back(writeFile("in" + std::to_string(i), patternBytes(16 * 1024 + i)));
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * inputs + 64)
    GTEST_SKIP() << "hard limit on descriptors too low";
  EXPECT_EXIT(
      {
        struct rlimit low = limit;
        low.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
          std::_Exit(2);
        std::vector<std::unique_ptr<support::MemoryBuffer>> held;
        for (const std::string& name : names) {
          auto buffer = support::MemoryBuffer::mapForCopy(name);
          if (!buffer || (*buffer)->fileDescriptor() < 0)
            std::_Exit(3);
          held.push_back(std::move(*buffer));
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// An output that is the mapped input under any name makes the buffer take its bytes into
// memory first; any other output leaves the mapping alone.
TEST_F(MemoryBufferTest, DetachesWhenAnOutputIsTheInputItself) {
  const std::string bytes = patternBytes(support::MemoryBuffer::mapThreshold + 5);
  const std::string input = writeFile("in", bytes);
  const std::string hardLink = path("hard");
  const std::string symbolicLink = path("soft");
  ASSERT_EQ(::link(input.c_str(), hardLink.c_str()), 0);
  ASSERT_EQ(::symlink(input.c_str(), symbolicLink.c_str()), 0);
  const std::string other = writeFile("other", bytes);
  const struct {
    std::string output;
    bool detaches;
  } cases[] = {
      {input, true},  {hardLink, true},         {symbolicLink, true},
      {other, false}, {path("not-yet"), false},
  };
  for (const auto& c : cases) {
    auto buffer = support::MemoryBuffer::mapFile(input);
    ASSERT_TRUE(buffer.has_value()) << c.output;
    const char* address = (*buffer)->data();
    ASSERT_FALSE((*buffer)->detachIfOutput(c.output).failed()) << c.output;
    EXPECT_EQ((*buffer)->fileDescriptor() < 0, c.detaches) << c.output;
    EXPECT_EQ((*buffer)->data(), address) << c.output;
    if (c.detaches) {
      ASSERT_EQ(::truncate(input.c_str(), 0), 0);
      EXPECT_EQ((*buffer)->bytes(), bytes) << c.output;
      EXPECT_FALSE((*buffer)->checkUnchanged().failed()) << c.output;
      writeFile("in", bytes);
    }
  }
}

TEST_F(MemoryBufferTest, MappedFileThatShrinksIsReportedAsChanged) {
  const std::string bytes = patternBytes(4 * support::MemoryBuffer::mapThreshold);
  const std::string path = writeFile("in", bytes);
  auto buffer = support::MemoryBuffer::mapFile(path);
  ASSERT_TRUE(buffer.has_value());
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  const std::string_view seen = (*buffer)->bytes();
  EXPECT_EQ(seen.substr(0, 100), std::string_view(bytes).substr(0, 100));
  EXPECT_EQ(seen.find_first_not_of('\0', 100), std::string_view::npos);
  const support::Error error = (*buffer)->checkUnchanged();
  ASSERT_TRUE(error.failed());
  EXPECT_EQ(error.message(), "'" + path + "': file changed while it was read");
}

} // namespace
