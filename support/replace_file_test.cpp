// Tests of writing outputs by replacement: the contents, the mode, what happens to links,
// devices and existing files, and that no temporary file is left behind.
#include "support/replace_file.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes real files through writeFileReplacing and then compares contents, mode bits and the
// directory listing. The fixture gives each test a fresh directory under /tmp and a umask of 022,
// so a new file's expected mode is 0666 less 022, which is 0644. The listing reveals a leftover
// temporary file, because the replacement is prepared beside the output.
class ReplaceFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name over the X's.
    char pattern[] = "/tmp/replace_file_test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The -A option shows dot files but leaves out "." and "..". ls sorts its output, so tests can
  // compare the result with a fixed list in alphabetical order.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    FILE* pipe = ::popen(("ls -A '" + dir_ + "'").c_str(), "r");
    char line[512];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string name(line);
      name.pop_back();
      names.push_back(name);
    }
    if (pipe != nullptr)
      ::pclose(pipe);
    return names;
  }

  std::string dir_;
  mode_t savedMask_ = 0;
};

TEST_F(ReplaceFileTest, NewFileGetsThePiecesAndANormalMode) {
  const std::string out = path("new.o");
  // The explicit length 5 keeps both NULs, where a plain literal would end at the first one. The
  // pieces add up to 4 + 0 + 5 + 4 = 13 bytes.
  const std::string_view pieces[] = {"head", "", std::string_view("\0mid\0", 5), "tail"};
  ASSERT_FALSE(support::writeFileReplacing(out, pieces));
  EXPECT_EQ(slurp(out), std::string("head\0mid\0tail", 13));
  struct stat status;
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(listing(), std::vector<std::string>{"new.o"});
}

TEST_F(ReplaceFileTest, ManyPiecesAcrossWritevBatches) {
  std::vector<std::string> owned;
  std::string expected;
  // IOV_MAX is the most pieces one writev call takes. Where it is 1024, this makes 3079 pieces,
  // with every fifth one empty.
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
    owned.push_back(i % 5 == 0 ? std::string() : std::to_string(i) + ",");
    expected += owned.back();
  }
  owned.push_back(std::string(3 << 20, 'z')); // one large piece after many small ones
  expected += owned.back();
  const std::vector<std::string_view> pieces(owned.begin(), owned.end());
  ASSERT_FALSE(support::writeFileReplacing(path("many"), pieces));
  EXPECT_EQ(slurp(path("many")), expected);
}

TEST_F(ReplaceFileTest, ExistingFileIsReplacedNotRewritten) {
  const std::string out = path("out");
  const std::string link = path("hardlink");
  std::ofstream(out) << "old contents that are longer";
  ::chmod(out.c_str(), 0600);
  // The second name keeps the old inode reachable: rewriting in place would change what it reads,
  // while a rename over "out" leaves it alone.
  ASSERT_EQ(::link(out.c_str(), link.c_str()), 0);
  const std::string_view pieces[] = {"new"};
  ASSERT_FALSE(support::writeFileReplacing(out, pieces));
  EXPECT_EQ(slurp(out), "new");
  EXPECT_EQ(slurp(link), "old contents that are longer") << "the old file was not touched";
  struct stat status;
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"hardlink", "out"}));
}

// The writer examines the name with lstat, sees a link rather than a regular file, and writes in
// place. A rename would have put a regular file where the link was.
TEST_F(ReplaceFileTest, SymbolicLinkIsWrittenThrough) {
  const std::string target = path("target");
  const std::string link = path("link");
  std::ofstream(target) << "old";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string_view pieces[] = {"through ", "the link"};
  ASSERT_FALSE(support::writeFileReplacing(link, pieces));
  struct stat status;
  ASSERT_EQ(::lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(slurp(target), "through the link");
  EXPECT_EQ(listing(), (std::vector<std::string>{"link", "target"}));
}

TEST_F(ReplaceFileTest, FailuresNameTheOutput) {
  const std::string_view pieces[] = {"data"};
  EXPECT_FALSE(support::writeFileReplacing("/dev/null", pieces));

  support::Error full = support::writeFileReplacing("/dev/full", pieces);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.code(), std::errc::no_space_on_device);
  EXPECT_EQ(full.message().find("'/dev/full'"), 0u) << full.message();

  // The output does not exist, so the replacing path is taken and creating the temporary file
  // fails. The message must still begin with the output's name, not the temporary one.
  const std::string missingDir = path("missing/out.o");
  support::Error missing = support::writeFileReplacing(missingDir, pieces);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message().find("'" + missingDir + "'"), 0u) << missing.message();

  ::mkdir(path("adir").c_str(), 0755);
  // A directory exists but is not a regular file, so it goes to the in-place path, where opening
  // it for writing fails.
  support::Error directory = support::writeFileReplacing(path("adir"), pieces);
  ASSERT_TRUE(directory);
  EXPECT_EQ(listing(), std::vector<std::string>{"adir"}) << "no temporary file is left";
}

} // namespace
