// The write loop: mixes of small and large writes, pieces kept in memory and ranges of
// mapped inputs, in order across the staging buffer's and one writev's limits; positioning;
// writes resumed after signals interrupt them; the first failure kept and named.
#include "platform/file_writer.h"
#include "platform/memory_buffer.h"
#include "tests/support/pattern_bytes.h"
#include "tests/support/scratch_dir.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::patternBytes;

class FileWriterTest : public testsupport::ScratchDirTest {
protected:
  int create(const std::string& file) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << file;
    return fd;
  }
  // Runs `writeAll` on a writer of one end of a socket (an output that the kernel's copy
  // refuses) and returns what the other end received, and the writer's result in `result`.
  template <typename WriteAll>
  std::string receivedThroughSocket(WriteAll writeAll, support::Error& result) const {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string received;
    std::thread reader([&] {
      char chunk[4096];
      for (ssize_t got; (got = ::read(ends[1], chunk, sizeof chunk)) > 0;)
        received.append(chunk, static_cast<std::size_t>(got));
    });
    support::FileWriter socket(ends[0], "socket", /*ownsFd=*/true);
    result = writeAll(socket);
    reader.join();
    ::close(ends[1]);
    return received;
  }
};

// One step of a write sequence, and the bytes it adds to the expected file.
struct Step {
  enum Kind { Copy, From, Kept, Seek } kind;
  std::string_view bytes;
  const support::MemoryBuffer* source = nullptr;
  std::uint64_t offset = 0;
};

TEST_F(FileWriterTest, EveryKindOfWriteLandsInOrder) {
  const std::string big = patternBytes(3 * 1024 * 1024 + 11);
  const auto mapped = support::MemoryBuffer::mapFile(writeFile("big.in", big));
  const auto read = support::MemoryBuffer::mapFile(writeFile("small.in", "read, not mapped"));
  ASSERT_TRUE(mapped && read);
  ASSERT_GE((*mapped)->fileDescriptor(), 0);
  ASSERT_LT((*read)->fileDescriptor(), 0);
  const support::MemoryBuffer* file = mapped->get();
  const std::string_view bytes = file->bytes();
  const std::string ownLarge(200000, 'L');
  std::vector<std::string> smallOwn;
  for (int i = 0; i < 2 * IOV_MAX + 5; ++i)
    smallOwn.push_back(std::to_string(i) + ";");

  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"copies around a large write of our own",
       {{Step::Copy, "head"}, {Step::Copy, ownLarge}, {Step::Copy, "tail"}}},
      {"a mapped range larger than the staging buffer, unaligned",
       {{Step::Copy, "h"}, {Step::From, bytes.substr(137, 1024 * 1024 + 3), file}}},
      {"mapped ranges small and large, and one of a read input",
       {{Step::From, bytes.substr(5, 100), file},
        {Step::From, bytes, file},
        {Step::From, (*read)->bytes(), read->get()},
        {Step::From, bytes.substr(77, 64 * 1024 - 1), file},
        {Step::From, bytes.substr(2 * 1024 * 1024), file}}},
      {"a view that is no part of its claimed source is written from memory",
       {{Step::From, ownLarge, file}}},
      {"kept pieces between staged ones",
       {{Step::Kept, "kept "}, {Step::Copy, "copied "}, {Step::Kept, ownLarge}, {Step::Kept, ""}}},
      {"positioning back, and past the end with a gap",
       {{Step::Copy, "0123456789"},
        {Step::Seek, {}, nullptr, 2},
        {Step::From, bytes.substr(0, 3), file},
        {Step::Seek, {}, nullptr, 20},
        {Step::From, bytes.substr(0, 70000), file}}},
      {"positioning past the last byte lengthens the file", {{Step::Seek, {}, nullptr, 4096}}},
  };
  for (const auto& c : cases) {
    const std::string out = path("out");
    support::FileWriter writer(create(out), out, /*ownsFd=*/true);
    std::string expected;
    std::size_t at = 0;
    for (const Step& step : c.steps) {
      switch (step.kind) {
      case Step::Copy: {
        // The writer must not keep a view of bytes that the caller reuses at once.
        std::string scratch(step.bytes);
        writer.write(scratch);
        scratch.assign(scratch.size(), '!');
        break;
      }
      case Step::From:
        writer.writeFrom(*step.source, step.bytes);
        break;
      case Step::Kept: {
        const support::OutputPiece piece[] = {{step.bytes}};
        writer.write(piece);
        break;
      }
      case Step::Seek:
        writer.seek(step.offset);
        at = step.offset;
        if (expected.size() < at)
          expected.resize(at, '\0');
        continue;
      }
      expected.replace(at, std::min(step.bytes.size(), expected.size() - at), step.bytes);
      at += step.bytes.size();
    }
    ASSERT_FALSE(writer.close()) << c.label;
    EXPECT_TRUE(readFile(out) == expected) << c.label;
  }

  // Many pieces in memory and of the mapped input, across several writevs.
  const std::string out = path("pieces");
  support::FileWriter writer(create(out), out, /*ownsFd=*/true);
  std::vector<support::OutputPiece> pieces;
  std::string expected;
  for (std::size_t i = 0; i < smallOwn.size(); ++i) {
    pieces.push_back({smallOwn[i]});
    pieces.push_back({bytes.substr(i * 1500, i % 7 == 0 ? 100000 : 1499), file});
  }
  for (const support::OutputPiece& piece : pieces)
    expected += piece.bytes;
  writer.write(pieces);
  ASSERT_FALSE(writer.close());
  EXPECT_TRUE(readFile(out) == expected) << "the file differs from its pieces";
}

void ignoreSignal(int) {}

// A signal arriving while the writer waits on a slow reader interrupts writev and write:
// some calls fail with EINTR, others return having moved only part of the bytes. Both are
// resumed where they stopped.
TEST_F(FileWriterTest, InterruptedAndShortWritesAreResumed) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const int small = 4096;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  struct sigaction action {
  }, previous{};
  action.sa_handler = ignoreSignal; // no SA_RESTART: blocked calls return early
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);

  std::string received;
  std::thread reader([&] {
    ::pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
    char chunk[1000];
    for (ssize_t got; (got = ::read(ends[1], chunk, sizeof chunk)) != 0;) {
      if (got > 0)
        received.append(chunk, static_cast<std::size_t>(got));
      ::usleep(20);
    }
  });
  const itimerval every{{0, 300}, {0, 300}};
  ::setitimer(ITIMER_REAL, &every, nullptr);

  const std::string big = patternBytes(2 * 1024 * 1024 + 5);
  const std::string expected = "start " + big + " end";
  {
    support::FileWriter writer(ends[0], "socket", /*ownsFd=*/true);
    writer.write("start ");
    const support::OutputPiece kept[] = {{big}};
    writer.write(kept);
    writer.write(" end");
    EXPECT_FALSE(writer.close());
  }
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  reader.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(ends[1]);
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " of " << expected.size() << " bytes";
}

// A range of less than a megabyte goes by the kernel's copy into a regular file; a socket,
// which the kernel's copy refuses, gets it through the staging buffer all the same, the
// later ranges too, and a device that fails the write names itself.
TEST_F(FileWriterTest, RangesBelowAMegabyteReachEveryKindOfOutput) {
  const std::string big = patternBytes(1024 * 1024 + 3);
  const auto mapped = support::MemoryBuffer::mapFile(writeFile("in", big));
  ASSERT_TRUE(mapped);
  ASSERT_GE((*mapped)->fileDescriptor(), 0);
  const support::MemoryBuffer& source = **mapped;
  const std::string_view first = source.bytes().substr(4097, 300000);
  const std::string_view second = source.bytes().substr(0, 64 * 1024);
  const std::string expected = "<" + std::string(first) + std::string(second) + ">";
  auto writeAll = [&](support::FileWriter& writer) {
    writer.write("<");
    writer.writeFrom(source, first);
    writer.writeFrom(source, second);
    writer.write(">");
    return writer.close();
  };

  {
    support::FileWriter file(create(path("out")), "out", /*ownsFd=*/true);
    ASSERT_FALSE(writeAll(file));
    EXPECT_TRUE(readFile(path("out")) == expected) << "the file differs from its pieces";
  }
  {
    support::Error result;
    const std::string received = receivedThroughSocket(writeAll, result);
    EXPECT_FALSE(result);
    EXPECT_TRUE(received == expected)
        << "received " << received.size() << " of " << expected.size() << " bytes";
  }
  {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    support::FileWriter device(full, "/dev/full", /*ownsFd=*/true);
    support::Error error = writeAll(device);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "'/dev/full': No space left on device");
  }
}

// An input opened only for copying (its bytes never loaded) reaches a file and a socket
// whole from its own file, at every size: by the kernel's copy, by the staging buffer's
// reads, and through staging where the kernel's copy is refused. One that got shorter after
// it was opened fails the output, naming the input, on every one of those paths.
TEST_F(FileWriterTest, InputsNotLoadedAreCopiedFromTheirFiles) {
  const struct {
    const char* label;
    std::size_t size;
    std::size_t shortenedTo; // the size the file has by the time it is copied
  } cases[] = {
      {"tiny", 5, 5},
      {"below a megabyte", 300001, 300001},
      {"above a megabyte", 3 * 1024 * 1024 + 5, 3 * 1024 * 1024 + 5},
      {"below a megabyte, shortened", 300001, 4096},
      {"above a megabyte, shortened", 3 * 1024 * 1024 + 5, 1024 * 1024},
      {"emptied", 70000, 0},
  };
  for (const auto& c : cases) {
    const std::string bytes = patternBytes(c.size);
    const std::string input = writeFile("in", bytes);
    auto source = support::MemoryBuffer::openForCopy(input);
    ASSERT_TRUE(source) << c.label;
    ASSERT_FALSE((*source)->loaded()) << c.label;
    ASSERT_EQ(::truncate(input.c_str(), static_cast<off_t>(c.shortenedTo)), 0);
    const std::string expected = "<" + bytes + ">";
    auto writeAll = [&](support::FileWriter& writer) {
      writer.write("<");
      writer.writeWhole(**source);
      writer.write(">");
      return writer.close();
    };
    auto check = [&](const support::Error& error, std::string_view written, const char* output) {
      if (c.shortenedTo == c.size) {
        EXPECT_FALSE(error) << c.label << ", " << output << ": " << error.message();
        EXPECT_TRUE(written == expected) << c.label << ", " << output;
      } else {
        EXPECT_EQ(error.message(), "'" + input + "': file changed while it was read")
            << c.label << ", " << output;
      }
    };

    support::FileWriter file(create(path("out")), "out", /*ownsFd=*/true);
    const support::Error fileError = writeAll(file);
    check(fileError, readFile(path("out")), "file");

    support::Error socketError;
    const std::string received = receivedThroughSocket(writeAll, socketError);
    check(socketError, received, "socket");
  }
}

TEST_F(FileWriterTest, FirstFailureIsKeptAndNamesTheFile) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  support::FileWriter writer(full, "/dev/full", /*ownsFd=*/true);
  writer.write(std::string(100000, 'x'));
  EXPECT_TRUE(writer.failed());
  writer.seek(3); // after a failure nothing else is attempted or reported
  writer.write("more");
  support::Error error = writer.close();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "'/dev/full': No space left on device");
  EXPECT_FALSE(writer.close()) << "a second close reports nothing";

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  support::FileWriter pipe(ends[1], "the pipe", /*ownsFd=*/true);
  pipe.write("ok");
  pipe.seek(0);
  error = pipe.close();
  ::close(ends[0]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "'the pipe': Illegal seek");
}

// Writers share one spare staging buffer between them: writers open at once, one after
// another and on several threads, each copying small pieces and ranges of a mapped input
// through staging, still write exactly their own bytes.
TEST_F(FileWriterTest, WritersOpenTogetherKeepTheirOwnBytes) {
  const std::string big = patternBytes(600 * 1024 + 5);
  const auto mapped = support::MemoryBuffer::mapFile(writeFile("big.in", big));
  ASSERT_TRUE(mapped);
  ASSERT_GE((*mapped)->fileDescriptor(), 0);
  // Two writers alive together, interleaved, then each closed in turn.
  {
    const std::string a = path("a"), b = path("b");
    support::FileWriter first(create(a), a, true), second(create(b), b, true);
    for (int round = 0; round < 4; ++round) {
      first.write(std::string(70000, 'a'));
      second.write(std::string(70000, 'b'));
      second.writeFrom(**mapped, (*mapped)->bytes());
      first.writeFrom(**mapped, (*mapped)->bytes());
    }
    ASSERT_FALSE(first.close().failed());
    ASSERT_FALSE(second.close().failed());
    std::string expectedA, expectedB;
    for (int round = 0; round < 4; ++round) {
      expectedA += std::string(70000, 'a') + big;
      expectedB += std::string(70000, 'b') + big;
    }
    EXPECT_EQ(readFile(a), expectedA);
    EXPECT_EQ(readFile(b), expectedB);
  }
  // Writers on several threads, each writing and closing a few files in turn.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        const std::string file = path(name);
        std::string expected;
        {
          support::FileWriter writer(create(file), file, true);
          for (int round = 0; round < 3; ++round) {
            const std::string small(3000 + round, static_cast<char>('A' + t));
            writer.write(small);
            writer.writeFrom(**mapped, (*mapped)->bytes());
            expected += small + big;
          }
          if (writer.close().failed())
            ++wrong;
        }
        if (readFile(file) != expected)
          ++wrong;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
