// The entry point shared by every fuzz target.
//
// Under afl-fuzz the program is started once per input, with the input's path as its only
// argument (or the bytes on standard input when there is none). Given directories instead,
// it replays every file in them, in name order, through the same code: that is how the test
// suite runs the seed corpus and every input that once found a fault. A path that does not
// exist or a directory without files is an error, so a replay cannot pass by running nothing.
#include "handlers/binary_format.h"
#include "tests/fuzz/fuzz_target.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Copies `text` into an allocation of exactly its size: a std::string keeps spare capacity
// and a NUL after its end, which would hide a read one byte too far.
void runExactly(const std::string& text) {
  const std::unique_ptr<char[]> exact(new char[text.size()]);
  std::copy(text.begin(), text.end(), exact.get());
  fuzzOneInput(std::string_view(exact.get(), text.size()));
}

bool readWhole(std::istream& in, std::string& text) {
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (!in || !readWhole(in, text)) {
    std::cerr << "cannot read '" << path.string() << "'\n";
    return false;
  }
  runExactly(text);
  return true;
}

// The regular files directly in `dir`, in name order, so that replays are repeatable.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir, std::error_code& ec) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file())
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

} // namespace

void fuzzCheck(bool holds, const char* what) {
  if (holds)
    return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void InputViewStream::write(std::string_view bytes) {
  fuzzCheck(viewInside(bytes, input_), "a handler wrote bytes from outside its input");
  written_.append(bytes);
}

void checkObjectViews(const support::ObjectFile& object, std::string_view bytes) {
  for (std::size_t i = 0; i <= object.sectionCount(); ++i) {
    support::Expected<std::string_view> name = object.sectionName(i);
    fuzzCheck(!name || viewInside(*name, bytes), "a section name is a view into the file");
    support::Expected<std::string_view> contents = object.sectionContents(i);
    fuzzCheck(!contents || viewInside(*contents, bytes),
              "a section's contents are a view into the file");
    fuzzCheck(i < object.sectionCount() || (!name && !contents),
              "a section past the last one is an error");
  }
  support::Expected<std::vector<std::string_view>> symbols = object.definedGlobalSymbols();
  if (symbols)
    for (std::string_view symbol : *symbols)
      fuzzCheck(viewInside(symbol, bytes), "a symbol name is a view into the file");
}

std::vector<support::NewSection> toolBundleSections(std::string_view bytes,
                                                    std::string_view hostTarget,
                                                    std::string_view deviceTarget) {
  const support::Expected<support::SectionFlags> flags =
      support::parseSectionFlags("readonly,exclude");
  fuzzCheck(flags.has_value(), "the flags the tool passes are accepted");
  const std::string_view deviceCode = bytes.substr(bytes.size() / 3, bytes.size() / 4);
  return {
      {std::string(offloadBundleMagic) + std::string(hostTarget), std::string_view("\0", 1),
       *flags},
      {std::string(offloadBundleMagic) + std::string(deviceTarget), deviceCode, *flags},
  };
}

std::optional<std::string> withAddedSections(const support::ObjectFile& object,
                                             std::span<const support::NewSection> sections) {
  support::Expected<support::OutputImage> image = object.addSections(sections, nullptr);
  if (!image)
    return std::nullopt;
  std::string written;
  for (const support::OutputPiece& piece : image->pieces())
    written += piece.bytes;
  fuzzCheck(written.size() == image->size(), "the image's size is the sum of its pieces");
  return written;
}

std::string writeToMemoryFile(const std::function<void(support::FileOutputStream&)>& write) {
  const int fd = ::memfd_create("fuzz-output", MFD_CLOEXEC);
  fuzzCheck(fd >= 0, "an in-memory file can be created");
  support::Expected<std::unique_ptr<support::FileOutputStream>> out =
      support::FileOutputStream::open("/proc/self/fd/" + std::to_string(fd));
  fuzzCheck(out.has_value(), "the in-memory file opens as an output file");
  write(**out);
  fuzzCheck(!(*out)->close().failed(), "the in-memory file closes without error");
  std::string bytes;
  char chunk[65536];
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset));
    fuzzCheck(got >= 0, "the in-memory file reads back");
    if (got == 0)
      break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return bytes;
}

int main(int argc, char** argv) {
  // Listing prints bundle IDs; they are not what a fuzz run looks at.
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    return 2;
  if (argc < 2) {
    std::string text;
    if (!readWhole(std::cin, text))
      return 2;
    runExactly(text);
    return 0;
  }

  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      if (!runFile(path))
        return 1;
      ++replayed;
      continue;
    }
    const std::vector<std::filesystem::path> files = filesIn(path, ec);
    if (ec || files.empty()) {
      std::cerr << "no inputs in '" << path.string() << "'\n";
      return 1;
    }
    for (const std::filesystem::path& file : files) {
      if (!runFile(file))
        return 1;
      ++replayed;
    }
  }
  std::cerr << "replayed " << replayed << " inputs\n";
  return 0;
}
