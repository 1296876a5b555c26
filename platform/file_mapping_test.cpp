// File mappings: exact bytes with a zero after them, survival of a file that shrinks under
// the mapping (zeros and a damage mark instead of SIGBUS), detaching, and faults in memory
// the guard does not know, which must still end the process as before.
#include "platform/file_mapping.h"
#include "tests/support/scratch_dir.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

class FileMappingTest : public testsupport::ScratchDirTest {
protected:
  void TearDown() override {
    if (fd_ >= 0)
      ::close(fd_);
    ScratchDirTest::TearDown();
  }

  // Writes `bytes` to a file and opens it for reading; the descriptor lives until TearDown.
  int openWith(const std::string& bytes) {
    path_ = writeFile("in", bytes);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    return fd_;
  }

  void truncateTo(off_t size) { ASSERT_EQ(::truncate(path_.c_str(), size), 0); }

  std::string path_;
  int fd_ = -1;
};

std::string patternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return bytes;
}

std::size_t pageSize() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Maps `size` bytes of `fd` until the guard's table is full and map declines.
std::vector<std::optional<support::FileMapping>> mapUntilDeclined(int fd, std::uint64_t size) {
  std::vector<std::optional<support::FileMapping>> held;
  while (std::optional<support::FileMapping> mapping = support::FileMapping::map(fd, size))
    held.push_back(std::move(mapping));
  return held;
}

TEST_F(FileMappingTest, MapsExactBytesFollowedByAZero) {
  const std::size_t page = pageSize();
  for (const std::size_t size : {std::size_t(1), page - 1, page, 3 * page, 3 * page + 17}) {
    const std::string bytes = patternBytes(size);
    std::optional<support::FileMapping> mapping =
        support::FileMapping::map(openWith(bytes), bytes.size());
    ASSERT_TRUE(mapping.has_value()) << size;
    EXPECT_EQ(std::string(mapping->data(), mapping->size()), bytes) << size;
    EXPECT_EQ(mapping->data()[size], '\0') << size;
    EXPECT_TRUE(mapping->followsFile()) << size;
    EXPECT_FALSE(mapping->damaged()) << size;
    ::close(fd_);
    fd_ = -1;
  }
}

// Another program truncating a mapped input must not kill the tool: the vanished pages
// read as zeros, and the mapping says it is damaged so that no result passes for good.
TEST_F(FileMappingTest, ShrinkingFileReadsZerosAndMarksTheMappingDamaged) {
  const std::size_t page = pageSize();
  const std::string bytes = patternBytes(8 * page + 100);
  std::optional<support::FileMapping> mapping =
      support::FileMapping::map(openWith(bytes), bytes.size());
  ASSERT_TRUE(mapping.has_value());
  truncateTo(static_cast<off_t>(2 * page + 10));

  const std::string seen(mapping->data(), mapping->size());
  EXPECT_TRUE(mapping->damaged());
  EXPECT_EQ(seen.substr(0, 2 * page + 10), bytes.substr(0, 2 * page + 10));
  // The rest of the last page that still holds file bytes reads as zeros too, as the
  // system fills a file's last page.
  EXPECT_EQ(seen.substr(3 * page), std::string(seen.size() - 3 * page, '\0'));
  EXPECT_EQ(seen.substr(2 * page + 10, page - 10), std::string(page - 10, '\0'));
}

TEST_F(FileMappingTest, DetachedMappingKeepsItsBytesAndAddress) {
  const std::string bytes = patternBytes(5 * pageSize() + 3);
  std::optional<support::FileMapping> mapping =
      support::FileMapping::map(openWith(bytes), bytes.size());
  ASSERT_TRUE(mapping.has_value());
  const char* address = mapping->data();
  ASSERT_FALSE(mapping->detach());
  EXPECT_FALSE(mapping->followsFile());
  truncateTo(0);
  std::ofstream(path_, std::ios::binary) << "rewritten";
  EXPECT_EQ(mapping->data(), address);
  EXPECT_EQ(std::string(mapping->data(), mapping->size()), bytes);
  EXPECT_EQ(mapping->data()[bytes.size()], '\0');
  EXPECT_FALSE(mapping->damaged());
  EXPECT_FALSE(mapping->detach()) << "a second detach changes nothing";
}

TEST_F(FileMappingTest, MovedMappingStaysGuarded) {
  const std::string bytes = patternBytes(4 * pageSize());
  std::optional<support::FileMapping> first =
      support::FileMapping::map(openWith(bytes), bytes.size());
  ASSERT_TRUE(first.has_value());
  support::FileMapping moved = std::move(*first);
  EXPECT_EQ(first->data(), nullptr);
  truncateTo(0);
  EXPECT_EQ(moved.data()[bytes.size() - 1], '\0');
  EXPECT_TRUE(moved.damaged());
}

// The guard knows a bounded number of mappings at once. Past that, map declines (its caller
// reads the file instead) however many more are asked for, and each mapping given up makes
// room for exactly one more, which the guard keeps from faulting like any other.
TEST_F(FileMappingTest, MappingsPastTheGuardsTableWaitForOneToBeGivenUp) {
  const std::string bytes = patternBytes(pageSize() + 5);
  const int fd = openWith(bytes);
  std::vector<std::optional<support::FileMapping>> held = mapUntilDeclined(fd, bytes.size());
  ASSERT_GT(held.size(), 1u);
  EXPECT_FALSE(support::FileMapping::map(fd, bytes.size())) << "declined again";
  for (const std::size_t released : {held.size() / 2, std::size_t(0), held.size() - 1}) {
    held[released].reset();
    held[released] = support::FileMapping::map(fd, bytes.size());
    ASSERT_TRUE(held[released]) << released;
    EXPECT_FALSE(support::FileMapping::map(fd, bytes.size())) << released;
  }
  truncateTo(0);
  EXPECT_EQ(held[held.size() / 2]->data()[0], '\0');
  EXPECT_TRUE(held[held.size() / 2]->damaged());
  EXPECT_FALSE(held[1]->damaged()) << "untouched";
}

// A mapping that cannot be made (here: no file behind the descriptor) gives back the guard's
// slot it claimed, so failures never shrink the number of inputs that can be mapped.
TEST_F(FileMappingTest, FailedMappingsLeaveTheGuardsTableWhole) {
  const std::string bytes = patternBytes(pageSize() + 5);
  const int fd = openWith(bytes);
  const std::size_t before = mapUntilDeclined(fd, bytes.size()).size();
  ASSERT_GT(before, 1u);
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(support::FileMapping::map(-1, bytes.size()));
  EXPECT_EQ(mapUntilDeclined(fd, bytes.size()).size(), before);
}

// The guard answers only faults in its own mappings; any other bus error goes to the action
// that was in place before the guard (here the default one, whatever a sanitizer set up),
// which ends the process with SIGBUS as it would without the guard.
TEST_F(FileMappingTest, ForeignBusErrorsGoToThePreviousAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bytes = patternBytes(4 * pageSize());
  const int fd = openWith(bytes);
  const auto guardThenFault = [&](bool sent) {
    // The child runs the whole test again, scratch directory included, and dies before its
    // TearDown: it removes the directory first, the open descriptors keeping the file.
    const int writable = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ScratchDirTest::TearDown();
    std::signal(SIGBUS, SIG_DFL);
    std::optional<support::FileMapping> guarded = support::FileMapping::map(fd, bytes.size());
    if (!guarded)
      std::_Exit(3);
    if (sent)
      std::raise(SIGBUS);
    void* foreign = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    if (foreign == MAP_FAILED || writable < 0 || ::ftruncate(writable, 0) != 0)
      std::_Exit(4);
    volatile char c = static_cast<const char*>(foreign)[2 * pageSize()];
    (void)c;
    std::_Exit(5);
  };
  EXPECT_EXIT(guardThenFault(false), testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(guardThenFault(true), testing::KilledBySignal(SIGBUS), "");
}

} // namespace
