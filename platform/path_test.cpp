// Path decomposition as a table of names and their parts, and the file-system queries on
// entries the test makes itself.
#include "platform/path.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

TEST(Path, Decomposition) {
  struct Case {
    std::string_view path, parent, name, stem, extension;
  };
  // Each row gives a path and the four parts expected of it. The rows that differ least show the
  // rules: ".bashrc" has no extension because its only dot opens the name, while ".bashrc.txt"
  // splits at its second dot. "a//b.x" has the parent "a", as every separator before the name is
  // dropped, but "/top" keeps "/".
  const Case cases[] = {
      {"a.o", "", "a.o", "a", ".o"},
      {"a.b.c", "", "a.b.c", "a.b", ".c"},
      {".bashrc", "", ".bashrc", ".bashrc", ""},
      {".bashrc.txt", "", ".bashrc.txt", ".bashrc", ".txt"},
      {"noext", "", "noext", "noext", ""},
      {"trailing.", "", "trailing.", "trailing", "."},
      {".", "", ".", ".", ""},
      {"..", "", "..", "..", ""},
      {"", "", "", "", ""},
      {"dir/lib.o", "dir", "lib.o", "lib", ".o"},
      {"/usr/lib/libc.a", "/usr/lib", "libc.a", "libc", ".a"},
      {"/top", "/", "top", "top", ""},
      {"/", "/", "", "", ""},
      {"a//b.x", "a", "b.x", "b", ".x"},
      {"dir.d/file", "dir.d", "file", "file", ""},
      {"dir/", "dir", "", "", ""},
      {"dir/.hidden", "dir", ".hidden", ".hidden", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::parentPath(c.path), c.parent) << "'" << c.path << "'";
    EXPECT_EQ(support::fileName(c.path), c.name) << "'" << c.path << "'";
    EXPECT_EQ(support::stem(c.path), c.stem) << "'" << c.path << "'";
    EXPECT_EQ(support::extension(c.path), c.extension) << "'" << c.path << "'";
  }
}

using PathQueries = testsupport::ScratchDirTest;

TEST_F(PathQueries, FileSystemQueries) {
  const std::string file = writeFile("file", "x");
  // The link itself exists but its target does not. exists() calls stat, which follows the link
  // and fails, so the answer is false.
  const std::string dangling = path("dangling");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), dangling.c_str()), 0);

  EXPECT_TRUE(support::exists(file));
  EXPECT_TRUE(support::exists(dir()));
  EXPECT_FALSE(support::exists(path("missing")));
  EXPECT_FALSE(support::exists(dangling));
  EXPECT_FALSE(support::exists(""));
}

TEST(Path, ExecutablePathNamesThisProgram) {
  // The argument has no "/", so if /proc/self/exe could not be read it would come back unchanged
  // and fail the check for a leading "/". The name check ties this test to a binary called
  // path_test.
  const std::string self = support::executablePath("ignored");
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  EXPECT_EQ(support::fileName(self), "path_test");
  EXPECT_TRUE(support::exists(self));
}

} // namespace
