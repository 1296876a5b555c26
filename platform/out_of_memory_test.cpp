// Tests of running out of memory at the support layer's boundaries: reading an input,
// replacing an output, writing an archive. Each allocation in turn is made to fail, once or
// from then on, and every outcome must be a result (success, or an error naming the file)
// or, when even the error cannot be made, a bad_alloc that reaches the caller; never a
// temporary file left beside the output, never half an output.
//
// This program replaces the global operator new so that a test can make the n-th
// allocation from now fail; nothing else in the program is affected while it is disarmed.
#include "formats/archive_writer.h"
#include "platform/memory_buffer.h"
#include "platform/replace_file.h"
#include "tests/support/archive_members.h"
#include "tests/support/pattern_bytes.h"
#include "tests/support/scratch_dir.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Allocations left before the first failure; negative when disarmed.
long allocationsBeforeFailure = -1;
// Whether the allocations after the first failure fail too (memory that stays exhausted),
// or succeed again (a single large request that did not fit).
bool failuresPersist = false;

void arm(long allocations, bool persist) {
  failuresPersist = persist;
  allocationsBeforeFailure = allocations;
}

void disarm() {
  allocationsBeforeFailure = -1;
}

} // namespace

void* operator new(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    if (!failuresPersist)
      allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0)
    --allocationsBeforeFailure;
  if (void* memory = std::malloc(size != 0 ? size : 1))
    return memory;
  throw std::bad_alloc();
}

// g++ 12 takes the free() below for a mismatch once it has inlined a new-expression into it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using testsupport::patternBytes;

class OutOfMemoryTest : public testsupport::ScratchDirTest {
protected:
  void TearDown() override {
    disarm();
    ScratchDirTest::TearDown();
  }
  std::set<std::string> files() const {
    const std::vector<std::string> names = entries();
    return {names.begin(), names.end()};
  }
  // Runs `write` with the n-th allocation failing, for n = 0, 1, ... until it succeeds, in
  // both failure modes. After a failure only `before` may exist in the directory and the
  // error names `output`; after success `output` holds `expected`.
  void failEachAllocation(const std::function<support::Error()>& write, const std::string& output,
                          const std::string& expected, const std::set<std::string>& before) {
    const std::string name = output.substr(output.rfind('/') + 1);
    for (bool persist : {false, true}) {
      bool succeeded = false;
      for (long n = 0; n < 10000 && !succeeded; ++n) {
        ::unlink(output.c_str());
        support::Error result;
        bool thrown = false;
        arm(n, persist);
        try {
          result = write();
        } catch (const std::bad_alloc&) {
          thrown = true;
        }
        disarm();
        const std::string where =
            "allocation " + std::to_string(n) + (persist ? " and later ones" : " alone");
        if (!thrown && !result) {
          succeeded = true;
          EXPECT_EQ(readFile(output), expected) << where;
          std::set<std::string> after = before;
          after.insert(name);
          EXPECT_EQ(files(), after) << where;
          break;
        }
        // An error that could be made names the output; when even that failed, the
        // exception went to the caller. Either way nothing is left behind.
        if (!thrown)
          EXPECT_EQ(result.message(), "'" + output + "': Cannot allocate memory") << where;
        else
          EXPECT_TRUE(persist) << where << ": a single failure must become an error value";
        EXPECT_EQ(files(), before) << where;
      }
      EXPECT_TRUE(succeeded);
    }
  }
};

TEST_F(OutOfMemoryTest, ReplacingAnOutputLeavesNoTemporaryFile) {
  // Pieces in memory and a large range of a mapped input, which is copied from its file
  // through a buffer of the writer's own.
  const std::string mapped = patternBytes(3 * support::MemoryBuffer::mapThreshold);
  std::ofstream(path("input.bin"), std::ios::binary) << mapped;
  support::Expected<std::unique_ptr<support::MemoryBuffer>> input =
      support::MemoryBuffer::mapFile(path("input.bin"), /*nullTerminate=*/false);
  ASSERT_TRUE(input.has_value());
  ASSERT_GE((*input)->fileDescriptor(), 0);
  const std::vector<support::OutputPiece> pieces = {
      {"head ", nullptr}, {(*input)->bytes(), input->get()}, {" tail", nullptr}};
  const std::string output = path("out.bin");
  failEachAllocation([&] { return support::writeFileReplacing(output, pieces); }, output,
                     "head " + mapped + " tail", {"input.bin"});
}

TEST_F(OutOfMemoryTest, WritingAnArchiveLeavesNoTemporaryFile) {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    names.push_back("member-with-a-long-name-" + std::to_string(i) + ".bin");
    contents.push_back(patternBytes(100 + i));
  }
  std::vector<support::NewArchiveMember> members;
  for (std::size_t i = 0; i < names.size(); ++i)
    members.push_back({names[i], contents[i]});
  support::Expected<support::ArchiveLayout> layout =
      support::layoutArchive(members, support::ArchiveFormat::Gnu);
  ASSERT_TRUE(layout.has_value());
  const std::string expected = testsupport::joinedArchive(*layout);
  const std::string output = path("out.a");
  failEachAllocation(
      [&] { return testsupport::writeArchiveFile(output, members, support::ArchiveFormat::Gnu); },
      output, expected, {});
}

TEST_F(OutOfMemoryTest, ReadingAnInputThatCannotBeHeldIsAnErrorNamingIt) {
  // A pipe has no size, so its buffer grows as it is read; each growth may fail.
  const std::string bytes = patternBytes(1024 * 1024 + 17);
  bool succeeded = false;
  for (long n = 0; n < 1000 && !succeeded; ++n) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(ends[0]);
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t wrote = ::write(ends[1], bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
          ::_exit(1);
        done += static_cast<std::size_t>(wrote);
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    const std::string name = "/dev/fd/" + std::to_string(ends[0]);
    arm(n, /*persist=*/false);
    support::Expected<std::unique_ptr<support::MemoryBuffer>> read =
        support::MemoryBuffer::mapFile(name, /*nullTerminate=*/false);
    disarm();
    if (read) {
      succeeded = true;
      EXPECT_EQ((*read)->bytes(), bytes);
    } else {
      EXPECT_EQ(read.error().message(), "'" + name + "': Cannot allocate memory") << n;
    }
    // Closing our end ends a writer that nobody reads from any more.
    ::close(ends[0]);
    int status = 0;
    ::waitpid(writer, &status, 0);
  }
  EXPECT_TRUE(succeeded);
}

} // namespace
