// Tests of writing outputs by replacement: the contents, the mode, what happens to links,
// devices and existing files, and that no temporary file is left behind; pieces copied from
// the files of mapped inputs, and inputs that change before they are copied.
#include "platform/memory_buffer.h"
#include "platform/replace_file.h"
#include "tests/support/pattern_bytes.h"
#include "tests/support/scratch_dir.h"

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::patternBytes;

class ReplaceFileTest : public testsupport::ScratchDirTest {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    ScratchDirTest::TearDown();
  }

  static std::unique_ptr<support::MemoryBuffer> map(const std::string& file) {
    auto buffer = support::MemoryBuffer::mapFile(file);
    EXPECT_TRUE(buffer.has_value()) << file;
    return buffer ? std::move(*buffer) : nullptr;
  }

  mode_t savedMask_ = 0;
};

// A pipe cannot be taken back: its last byte waits for close(), and a failed run, which
// abandons its outputs, leaves the reader a part of the file at most.
TEST_F(ReplaceFileTest, APipeGetsItsLastByteOnlyWhenClosed) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Larger than the writer's threshold for writing straight from the caller's memory.
  const std::string big = patternBytes(70000);
  const struct {
    const char* label;
    std::vector<std::string> writes;
  } cases[] = {
      {"one byte", {"x"}},
      {"small writes", {"header", "", "body", "\n"}},
      {"a large write last", {"header", big}},
      {"flushed by a large write, then small ones", {big, "a", "bc"}},
  };
  for (const auto& c : cases) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (fails ? ", abandoned" : ", closed"));
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 1 << 20), 0) << "room for every case's bytes";
      std::string whole;
      {
        support::OutputFiles outputs;
        auto out = outputs.open(fifo);
        ASSERT_TRUE(out.has_value());
        for (const std::string& bytes : c.writes) {
          (*out)->write(bytes);
          whole += bytes;
        }
        if (fails)
          (*out)->abandon();
        else
          EXPECT_FALSE((*out)->close().failed());
      }
      std::string received(whole.size() + 1, '\0');
      const ssize_t got = ::read(reader, received.data(), received.size());
      ::close(reader);
      received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      if (fails) {
        EXPECT_LT(received.size(), whole.size());
        EXPECT_EQ(received, whole.substr(0, received.size()));
      } else {
        EXPECT_EQ(received, whole);
      }
    }
  }
}

TEST_F(ReplaceFileTest, NewFileGetsThePiecesAndANormalMode) {
  const std::string out = path("new.o");
  const std::string_view pieces[] = {"head", "", std::string_view("\0mid\0", 5), "tail"};
  ASSERT_FALSE(support::writeFileReplacing(out, pieces));
  EXPECT_EQ(readFile(out), std::string("head\0mid\0tail", 13));
  struct stat status;
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"new.o"});
}

TEST_F(ReplaceFileTest, ManyPiecesAcrossWritevBatches) {
  std::vector<std::string> owned;
  std::string expected;
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
    owned.push_back(i % 5 == 0 ? std::string() : std::to_string(i) + ",");
    expected += owned.back();
  }
  owned.push_back(std::string(3 << 20, 'z')); // one large piece after many small ones
  expected += owned.back();
  const std::vector<std::string_view> pieces(owned.begin(), owned.end());
  ASSERT_FALSE(support::writeFileReplacing(path("many"), pieces));
  EXPECT_EQ(readFile(path("many")), expected);
}

TEST_F(ReplaceFileTest, ExistingFileIsReplacedNotRewritten) {
  const std::string out = path("out");
  const std::string link = path("hardlink");
  std::ofstream(out) << "old contents that are longer";
  ::chmod(out.c_str(), 0600);
  ASSERT_EQ(::link(out.c_str(), link.c_str()), 0);
  const std::string_view pieces[] = {"new"};
  ASSERT_FALSE(support::writeFileReplacing(out, pieces));
  EXPECT_EQ(readFile(out), "new");
  EXPECT_EQ(readFile(link), "old contents that are longer") << "the old file was not touched";
  struct stat status;
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the replaced output keeps its mode";
  EXPECT_EQ(entries(), (std::vector<std::string>{"hardlink", "out"}));
}

TEST_F(ReplaceFileTest, SymbolicLinkToAFileStaysALink) {
  const std::string target = path("target");
  const std::string link = path("link");
  std::ofstream(target) << "old";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string_view pieces[] = {"through ", "the link"};
  ASSERT_FALSE(support::writeFileReplacing(link, pieces));
  struct stat status;
  ASSERT_EQ(::lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(readFile(target), "through the link");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link", "target"}));
}

TEST_F(ReplaceFileTest, FailuresNameTheOutput) {
  const std::string_view pieces[] = {"data"};
  EXPECT_FALSE(support::writeFileReplacing("/dev/null", pieces));

  support::Error full = support::writeFileReplacing("/dev/full", pieces);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.code(), std::errc::no_space_on_device);
  EXPECT_EQ(full.message().find("'/dev/full'"), 0u) << full.message();

  const std::string missingDir = path("missing/out.o");
  support::Error missing = support::writeFileReplacing(missingDir, pieces);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message().find("'" + missingDir + "'"), 0u) << missing.message();

  ::mkdir(path("adir").c_str(), 0755);
  support::Error directory = support::writeFileReplacing(path("adir"), pieces);
  ASSERT_TRUE(directory);
  EXPECT_EQ(entries(), std::vector<std::string>{"adir"}) << "no temporary file is left";
}

// Large ranges of a mapped input come from its file in several reads, ranges of less than
// a megabyte by the kernel's copy (or, into /dev/full, which it refuses, by those reads),
// small ones and those of a read input from memory, in any mix with pieces of our own,
// across the limits of the staging buffer and of one writev.
TEST_F(ReplaceFileTest, PiecesOfInputsHoldTheirBytes) {
  const std::string big = patternBytes(3 * 1024 * 1024 + 7);
  const std::string small = "a small input, read rather than mapped";
  const auto mapped = map(writeFile("big.in", big));
  const auto read = map(writeFile("small.in", small));
  ASSERT_TRUE(mapped && read);
  ASSERT_GE(mapped->fileDescriptor(), 0);
  ASSERT_LT(read->fileDescriptor(), 0);
  const std::string_view bigBytes = mapped->bytes();

  const support::MemoryBuffer* const source = mapped.get();
  std::vector<support::OutputPiece> located = {{"head"},
                                               {bigBytes.substr(64), source},
                                               {read->bytes(), read.get()},
                                               {bigBytes.substr(100, 3000), source},
                                               {"middle"},
                                               {bigBytes.substr(4097, 200000), source},
                                               {bigBytes.substr(0, 64 * 1024), source},
                                               {bigBytes, source}};
  for (std::size_t i = 0; i < 2 * IOV_MAX + 3; ++i)
    located.push_back({bigBytes.substr(i * 1500, 1499), source});
  located.push_back({bigBytes.substr(0, 2 * 1024 * 1024 - 1), source});
  located.push_back({"tail"});
  std::string expected;
  for (const support::OutputPiece& piece : located)
    expected += piece.bytes;

  ASSERT_FALSE(support::writeFileReplacing(path("out"), located));
  EXPECT_TRUE(readFile(path("out")) == expected) << "the output differs from the pieces";
  EXPECT_EQ(entries(), (std::vector<std::string>{"big.in", "out", "small.in"}));

  support::Error full = support::writeFileReplacing("/dev/full", located);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.message(), "'/dev/full': No space left on device");
}

// An input that is shortened or lengthened after it was opened fails the output, naming the
// input; the output keeps its old contents and no temporary file stays behind. Those cases
// are found whether the bytes are copied from the file (where the read comes up short or
// the size no longer matches) or from the mapping (whose guard sees the missing page).
TEST_F(ReplaceFileTest, InputThatChangesFailsTheOutput) {
  const std::size_t size = 4 * support::MemoryBuffer::mapThreshold;
  const struct {
    const char* label;
    off_t newSize;
    // The range of the input that is written.
    std::size_t from, length;
    const char* output;
  } cases[] = {
      {"shortened, copied from the file", 1000, 0, size, "out"},
      {"emptied, copied from the file", 0, 64, size - 64, "out"},
      {"lengthened, copied from the file", off_t(size + 1), 0, size, "out"},
      {"lengthened, a part copied", off_t(size + 1), 0, size / 2, "out"},
      {"shortened, a small piece from the mapping", 1000, size / 2, 100, "out"},
      {"shortened, written in place through a link", 1000, 0, size, "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = writeFile("in", patternBytes(size));
    writeFile("target", "old output");
    ::unlink(path("out").c_str());
    ::unlink(path("link").c_str());
    ASSERT_EQ(::link(path("target").c_str(), path("out").c_str()), 0);
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
    const auto buffer = map(input);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(::truncate(input.c_str(), c.newSize), 0);

    const support::OutputPiece pieces[] = {
        {"new output: "}, {buffer->bytes().substr(c.from, c.length), buffer.get()}};
    support::Error error = support::writeFileReplacing(path(c.output), pieces);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "'" + input + "': file changed while it was read");
    EXPECT_EQ(readFile(path(c.output)), "old output");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "link", "out", "target"}));
  }
}

// The outputs of one run appear together, and only when the run commits them: until then
// the old files keep their bytes and no new name exists; a run that ends without committing
// leaves nothing behind.
TEST_F(ReplaceFileTest, OutputsAppearOnlyWhenCommitted) {
  writeFile("old", "old bytes");
  ::chmod(path("old").c_str(), 0640);
  const std::string_view newBytes[] = {"new ", "bytes"};
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    {
      support::OutputFiles outputs;
      ASSERT_FALSE(outputs.write(path("old"), std::vector<support::OutputPiece>{{"replaced"}}));
      auto stream = outputs.open(path("fresh"), 0604);
      ASSERT_TRUE(stream.has_value());
      (*stream)->write("fresh");
      ASSERT_FALSE((*stream)->close());
      ASSERT_FALSE(support::writeFileReplacing(path("other"), newBytes));
      EXPECT_EQ(readFile(path("old")), "old bytes");
      EXPECT_EQ(entries().size(), 4u) << "two temporary files beside old and other";
      if (commit) {
        ASSERT_FALSE(outputs.commit());
      }
    }
    struct stat status {};
    if (commit) {
      EXPECT_EQ(readFile(path("old")), "replaced");
      EXPECT_EQ(readFile(path("fresh")), "fresh");
      ASSERT_EQ(::stat(path("old").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0640u);
      ASSERT_EQ(::stat(path("fresh").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0604u) << "a new output gets the mode asked for";
      EXPECT_EQ(entries(), (std::vector<std::string>{"fresh", "old", "other"}));
    } else {
      EXPECT_EQ(readFile(path("old")), "old bytes");
      EXPECT_EQ(entries(), (std::vector<std::string>{"old", "other"}));
    }
    EXPECT_EQ(readFile(path("other")), "new bytes");
  }
}

// An old output that became a directory before the run committed keeps its name: the
// commit fails naming the output, and the new file goes with the failed run.
TEST_F(ReplaceFileTest, CommitOverWhatBecameADirectoryFails) {
  writeFile("out", "old bytes");
  {
    support::OutputFiles outputs;
    ASSERT_FALSE(outputs.write(path("out"), std::vector<support::OutputPiece>{{"new"}}));
    ASSERT_EQ(::unlink(path("out").c_str()), 0);
    ASSERT_EQ(::mkdir(path("out").c_str(), 0755), 0);
    const support::Error error = outputs.commit();
    EXPECT_EQ(error.message(), "'" + path("out") + "': Is a directory");
  }
  struct stat status {};
  ASSERT_EQ(::stat(path("out").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

// The temporary name does not grow with the output's: the longest name a directory allows
// is still an output that can be written.
TEST_F(ReplaceFileTest, LongestOutputNameWorks) {
  const std::string name(NAME_MAX, 'n');
  const std::string_view pieces[] = {"long"};
  ASSERT_FALSE(support::writeFileReplacing(path(name), pieces));
  EXPECT_EQ(readFile(path(name)), "long");
  ASSERT_FALSE(support::writeFileReplacing(path(name), pieces)) << "and replaced";
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(ReplaceFileTest, OutputsThatAreOneFileAreRefused) {
  writeFile("a", "a");
  ASSERT_EQ(::link(path("a").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(::symlink("a", path("soft").c_str()), 0);
  ::mkdir(path("sub").c_str(), 0755);
  const struct {
    const char* label;
    std::vector<std::string> outputs;
    const char* refused; // the later name of the pair, or null when allowed
    const char* earlier;
  } cases[] = {
      {"one name twice", {path("a"), "x", path("a")}, "a", "a"},
      {"a hard link", {path("a"), path("hard")}, "hard", "a"},
      {"a symbolic link", {path("soft"), path("a")}, "a", "soft"},
      {"a new file by two spellings", {path("new"), path("sub/../new")}, "sub/../new", "new"},
      {"different new files", {path("new"), path("sub/new")}, nullptr, nullptr},
      {"the null device twice", {"/dev/null", "/dev/null"}, nullptr, nullptr},
      {"standard output twice", {"-", "-"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::Error error = support::OutputFiles::checkDistinct(c.outputs);
    if (c.refused == nullptr) {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "output file '" + path(c.refused) +
                                   "' is the same file as output file '" + path(c.earlier) + "'");
  }
}

} // namespace
