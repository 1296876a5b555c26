// A scratch directory for unit tests that work with real files.
//
// A fixture derived from ScratchDirTest gets a fresh, empty directory under the system's
// temporary directory ($TMPDIR, else /tmp) before each test, and the directory goes with
// everything in it after the test, even files and directories a test made unreadable: tests
// neither see each other's files nor leave any behind. A fixture with a SetUp of its own
// calls ScratchDirTest::SetUp() first (under ASSERT_NO_FATAL_FAILURE) and a TearDown of its
// own calls ScratchDirTest::TearDown() last.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ScratchDirTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The directory's path, without a trailing slash.
  const std::string& dir() const { return dir_; }
  // The path of `name` within the directory.
  std::string path(std::string_view name) const;
  // Writes `bytes` to `name` within the directory, replacing any file there, and returns its
  // path.
  std::string writeFile(std::string_view name, std::string_view bytes) const;
  // The names in the directory (not "." and ".."), sorted: what a test left there, and
  // that no temporary file stayed behind.
  std::vector<std::string> entries() const;
  // The whole contents of the file at `file` (any path); empty when it cannot be read.
  static std::string readFile(const std::string& file);
  // `text` split at its line breaks, without them: what a program wrote, a line at a time.
  static std::vector<std::string> lines(const std::string& text);

private:
  std::string dir_;
};

} // namespace testsupport
