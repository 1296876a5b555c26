// The scratch directory: made with mkdtemp, so that concurrent test programs never share
// one, and removed after making every directory in it searchable and writable again.
#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Removes `root` and everything below it. Tests take permissions away to provoke failures;
// a directory that cannot be listed or written to would otherwise stay behind.
void removeTree(const fs::path& root) {
  std::error_code error;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->symlink_status(error).type() == fs::file_type::directory)
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(root, error);
}

} // namespace

void ScratchDirTest::SetUp() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  std::string pattern = ((error ? fs::path("/tmp") : base) / "bundler-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot make a directory like " << pattern;
  dir_ = pattern;
}

void ScratchDirTest::TearDown() {
  if (!dir_.empty())
    removeTree(dir_);
}

std::string ScratchDirTest::path(std::string_view name) const {
  std::string result = dir_;
  result += '/';
  result += name;
  return result;
}

std::string ScratchDirTest::writeFile(std::string_view name, std::string_view bytes) const {
  const std::string file = path(name);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::vector<std::string> ScratchDirTest::entries() const {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ScratchDirTest::readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ScratchDirTest::lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

} // namespace testsupport
