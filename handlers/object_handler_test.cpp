// Tests of the object-file handler: the bundle-section walk and extraction, the probe that
// chooses it, and the assembly of a bundled object through a stand-in quox-objcopy that
// records how it was called.
#include "formats/object_formats.h"
#include "handlers/binary_format.h"
#include "handlers/binary_handler.h"
#include "handlers/bundle_types.h"
#include "handlers/object_handler.h"
#include "tests/support/elf_test_builder.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/string_output_stream.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The ID whose section holds only the 0 byte placeholder. The reader answers it with the whole
// object, so the walk test expects the entire built file for this ID and not that single byte.
const std::string hostID = "host-x86_64-unknown-linux-gnu";

std::string bundleName(std::string_view id) {
  return std::string(offloadBundleMagic) + std::string(id);
}

// An ELF section table starts with a null entry, so this list counts from 1: .text is section 1,
// the empty ID 2, the 23-byte name 3 and hip-b 7. Inserting or moving an entry shifts the indices
// that UnreadableNamesAndContentsAreErrors damages. The three names that miss the magic by length,
// case or one character must be passed over. Contents with a 0 byte carry an explicit length,
// because a plain literal would end at that byte.
elftest::Spec bundledSpec(bool is64, std::endian order) {
  elftest::Spec spec{.is64 = is64, .order = order};
  spec.sections = {
      {.name = ".text", .contents = "\xc3"},
      {.name = bundleName(""), .contents = "empty ID"},
      {.name = "__BRAMO_OFFLOAD_BUNDLE_", .contents = "23 bytes: no bundle"},
      {.name = "__bramo_offload_bundle__hip-x", .contents = "other case: no bundle"},
      {.name = "__BRAMO_OFFLOAD-BUNDLE__hip-x", .contents = "no bundle"},
      {.name = bundleName(hostID), .contents = {"\0", 1}},
      {.name = bundleName("hip-b"), .contents = "\x01"},
      {.name = bundleName("hip-a"), .contents = ""},
      {.name = bundleName("openmp-nobits"), .type = SHT_NOBITS, .nobitsSize = 16},
      {.name = bundleName("hip-gfx906:xnack+ with space=1"), .contents = {"dev\0ice", 7}},
  };
  return spec;
}

std::unique_ptr<ObjectReader> handlerFor(const support::MemoryBuffer& input) {
  auto object = support::openObjectFile(input.bytes());
  // A fatal ASSERT returns without a value, which a function with a result cannot do, so this
  // check is an EXPECT.
  EXPECT_TRUE(object);
  return std::make_unique<ObjectReader>(std::move(*object), input);
}

TEST(ObjectReader, WalksBundleSectionsInSectionOrder) {
  // The two rounds change word size and byte order together, so header fields are read at both
  // widths and in both byte orders.
  for (auto [is64, order] : {std::pair{true, std::endian::little}, {false, std::endian::big}}) {
    SCOPED_TRACE(is64 ? "ELF64 little-endian" : "ELF32 big-endian");
    const std::string bytes = elftest::build(bundledSpec(is64, order));
    auto input = support::MemoryBuffer::viewOf(bytes, "bundled.o");
    auto handler = handlerFor(*input);
    // An Error converts to true when it carries a failure, so ASSERT_FALSE means success here and
    // for the other calls that return one.
    ASSERT_FALSE(handler->scanHeader());

    // Six of the ten sections are bundles. An empty ID is still a bundle, and so is one without
    // contents. The SHT_NOBITS section takes up no bytes in the file, so it yields nothing
    // although its header gives a size of 16.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", "empty ID"},      {hostID, bytes}, // the placeholder yields the whole object
        {"hip-b", "\x01"},     {"hip-a", ""},
        {"openmp-nobits", ""}, {"hip-gfx906:xnack+ with space=1", {"dev\0ice", 7}},
    };
    for (const auto& [id, contents] : expected) {
      auto next = handler->scanBundleStart();
      // The result has three states: an error, an empty optional when no bundle is left, or an ID.
      // Both layers are checked before the double dereference unwraps them.
      ASSERT_TRUE(next && next->has_value()) << "expected " << id;
      EXPECT_EQ(**next, id);
      std::string written;
      testsupport::StringOutputStream out(written);
      ASSERT_FALSE(handler->extractBundle(out));
      EXPECT_EQ(written, contents) << id;
      ASSERT_FALSE(handler->scanBundleEnd());
    }
    // Asking twice after the end shows that the reader neither starts over at the first section
    // nor turns the end into an error.
    for (int again = 0; again < 2; ++again) {
      auto next = handler->scanBundleStart();
      ASSERT_TRUE(next);
      EXPECT_FALSE(next->has_value()) << "exhausted walks stay exhausted";
    }

    // Listing calls scanBundleStart back to back.
    auto lister = handlerFor(*input);
    // The visitor reads no contents, so the walk has to get past each bundle without extractBundle
    // having been called. A fresh reader is used because the first one is already exhausted.
    std::vector<std::string> ids;
    ASSERT_FALSE(walkBundles(*lister, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
      ids.emplace_back(bundle.id());
      return WalkStep::Next;
    }));
    EXPECT_EQ(ids, (std::vector<std::string>{"", hostID, "hip-b", "hip-a", "openmp-nobits",
                                             "hip-gfx906:xnack+ with space=1"}));
  }
}

// Damages one header field at a time in a copy of a good file. A bad name stops the walk itself,
// since the ID comes from the name; a bad size leaves the walk working and fails only when the
// contents are extracted.
TEST(ObjectReader, UnreadableNamesAndContentsAreErrors) {
  const elftest::Spec spec = bundledSpec(true, std::endian::little);
  const std::string good = elftest::build(spec);

  std::string badName = good;
  // Section 3 is the 23-byte name, which is no bundle. Its name offset becomes 1048576, far past
  // the string table, and the walk must report that: without a readable name it cannot tell
  // whether the section is a bundle.
  elftest::setSectionField(badName, spec, 3, elftest::Field::Name, 1u << 20);
  auto nameInput = support::MemoryBuffer::viewOf(badName, "bad-name.o");
  auto nameHandler = handlerFor(*nameInput);
  auto first = nameHandler->scanBundleStart();
  ASSERT_TRUE(first && first->has_value()) << "section 2 comes before the broken one";
  auto broken = nameHandler->scanBundleStart();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("section 3"), std::string::npos)
      << broken.error().message();

  std::string badContents = good;
  // Section 7 is hip-b. Its size becomes 1048576 bytes, more than the whole file holds, while its
  // name stays readable.
  elftest::setSectionField(badContents, spec, 7, elftest::Field::Size, 1u << 20);
  auto contentsInput = support::MemoryBuffer::viewOf(badContents, "bad-contents.o");
  auto contentsHandler = handlerFor(*contentsInput);
  std::optional<std::string_view> id;
  // Passes the empty ID and the host's bundle, then stops with hip-b as the current bundle, which
  // is the one extractBundle works on.
  do {
    auto next = contentsHandler->scanBundleStart();
    ASSERT_TRUE(next && next->has_value());
    id = *next;
  } while (*id != "hip-b");
  std::string written;
  testsupport::StringOutputStream out(written);
  EXPECT_TRUE(contentsHandler->extractBundle(out));
  // The bounds have to be checked before the first write, so that a failed extraction leaves no
  // partial output.
  EXPECT_TRUE(written.empty());
}

// The type "o" alone does not select ObjectReader; the bytes must also parse as ELF. Whatever does
// not parse goes to BinaryReader without an error, including an archive and an empty input.
TEST(MakeBundleReader, OnlyParsableElfFilesGetTheObjectHandler) {
  const elftest::Spec spec = bundledSpec(false, std::endian::little);
  const std::string elf = elftest::build(spec);
  std::string tableBeyondFile = elf;
  // The section table offset, 4 bytes wide in ELF32, is set to the file's length, so the table
  // would begin exactly where the file ends and not one entry fits.
  elftest::put(tableBeyondFile, elftest::shoffField(false), elf.size(), 4, std::endian::little);
  std::string badNames = elf;
  // Index 200 for the section name table lies beyond the few sections here. The table itself can
  // still be parsed, so the object handler is chosen and the damage shows up once names are
  // needed.
  elftest::put(badNames, elftest::shstrndxField(false), 200, 2, std::endian::little);
  const struct {
    const char* label;
    std::string bytes;
    bool object;
  } rows[] = {
      {"ELF object", elf, true},
      {"ELF with unreadable names (fails when walked)", badNames, true},
      {"section table beyond the file", tableBeyondFile, false},
      {"truncated ELF header", elf.substr(0, 40), false},
      {"archive", "!<arch>\n", false},
      {"binary bundle", std::string(offloadBundleMagic) + std::string(8, '\0'), false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    auto input = support::MemoryBuffer::viewOf(row.bytes, "input");
    auto made = makeBundleReader("o", *input);
    ASSERT_TRUE(made) << row.label;
    const std::unique_ptr<BundleReader>& handler = *made;
    // The two casts are checked against opposite expectations, so a third kind of reader would
    // fail every row.
    EXPECT_EQ(dynamic_cast<ObjectReader*>(handler.get()) != nullptr, row.object) << row.label;
    EXPECT_EQ(dynamic_cast<BinaryReader*>(handler.get()) != nullptr, !row.object) << row.label;
  }
}

// Bundling through a stand-in quox-objcopy placed beside a pretend tool path.
class ObjectBundling : public testsupport::ScratchDirTest {
protected:
  // Isolates the tests from the machine. PATH names an empty directory, so an installed
  // quox-objcopy cannot be picked up, and TMPDIR names a private directory, so leftover temporary
  // files can be detected. Each test starts with a succeeding tool in bin, beside the default tool
  // path.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    ::mkdir((dir() + "/bin").c_str(), 0755);
    ::mkdir((dir() + "/tmp").c_str(), 0755);
    ::mkdir((dir() + "/empty").c_str(), 0755);
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* tmpdir = std::getenv("TMPDIR");
    // The optional keeps an unset TMPDIR apart from an empty one, so that TearDown can unset it
    // again.
    savedTmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", (dir() + "/tmp").c_str(), 1);
    ::setenv("PATH", (dir() + "/empty").c_str(), 1);
    installTool(dir() + "/bin", 0);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    if (savedTmpdir_)
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    ScratchDirTest::TearDown();
  }

  // A quox-objcopy that records its arguments and the placeholder's bytes, then exits with
  // `status`.
  void installTool(const std::string& where, int status) {
    const std::string path = where + "/quox-objcopy";
    // The script calls /bin/cat by its full path because PATH leads to an empty directory. It
    // copies the placeholder while it runs, as the file is gone once the writer returns. Arguments
    // are recorded one per line, so a target ID with a space stays one entry. The stream is a
    // temporary that closes at the end of this statement, before the mode is set.
    std::ofstream(path) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > '"
                        << dir()
                        << "/args'\n"
                           "/bin/cat \"$TMPDIR\"/bramo-offload-bundler-*.tmp > '"
                        << dir()
                        << "/placeholder' 2>/dev/null\n"
                           "exit "
                        << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // rmdir succeeds only on an empty directory, which makes it the test for leftovers. The
  // directory is then created again, so that later bundling in the same test still has a TMPDIR.
  bool tmpIsEmpty() const { return ::rmdir((dir() + "/tmp").c_str()) == 0 && remakeTmp(); }
  bool remakeTmp() const { return ::mkdir((dir() + "/tmp").c_str(), 0755) == 0; }

  // Writes the bundle of `targets` with host position `host`, as the bundling operation
  // does.
  support::Error bundle(const std::vector<std::string>& targets, std::optional<std::size_t> host) {
    std::vector<std::string> inputs;
    // Comparing an index with an empty optional gives false, so without a host every input gets a
    // device name. For three targets with host 1 the inputs are dev0.bin, host.o and dev2.bin. No
    // such files are created: the script only records the names.
    for (std::size_t i = 0; i < targets.size(); ++i)
      inputs.push_back(i == host ? "host.o" : "dev" + std::to_string(i) + ".bin");
    // Starts from fresh settings, so that nothing from an earlier call in the same test carries
    // over. The writer keeps a reference to them, hence the member.
    settings_ = RunSettings();
    RunSettings& settings = settings_;
    settings.type = "o";
    settings.targets = targets;
    // Only the directory part of this path matters, as that is where quox-objcopy is looked for.
    // No program of that name is created in bin.
    settings.toolPath = toolPath_.empty() ? dir() + "/bin/bramo-offload-bundler" : toolPath_;
    settings.executablePath = executablePath_;
    settings.objcopyPath = objcopyPath_;
    settings.inputs = inputs;
    settings.outputs = {dir() + "/out.o"};
    settings.printCommandsOnly = printCommandsOnly_;

    hostBytes_ = elftest::build({});
    auto input = support::MemoryBuffer::viewOf(hostBytes_, "host.o");
    auto made = makeBundleWriter(settings, host, *input);
    EXPECT_TRUE(made);
    std::unique_ptr<BundleWriter> writer = std::move(*made);
    // As the bundling operation does: a regular output is quox-objcopy's to write, anything
    // else is opened for the result to be copied into.
    if (copyInto_) {
      auto out = support::FileOutputStream::open(dir() + "/out.o");
      EXPECT_TRUE(out);
      out_ = std::move(*out);
    } else {
      out_ = support::FileOutputStream::notOpened(dir() + "/out.o");
    }
    // All targets share the host's buffer. The script ignores contents, so only the number of
    // inputs has to match the targets.
    std::vector<const support::MemoryBuffer*> buffers(targets.size(), input.get());
    return writer->write(*out_, buffers);
  }

  // The run's settings, which the writer reads while it writes.
  RunSettings settings_;
  bool printCommandsOnly_ = false;
  bool copyInto_ = false;
  std::string toolPath_;
  std::string executablePath_;
  std::string objcopyPath_;
  std::string savedPath_;
  std::optional<std::string> savedTmpdir_;
  std::string hostBytes_;
  // Kept after bundle() returns, so that a test can ask whether the output is open or close it
  // before reading the file.
  std::unique_ptr<support::FileOutputStream> out_;
};

// The six characters that make a placeholder's name unique, found after `namePrefix` in
// `text`; empty when they are not six letters or digits followed by ".tmp".
std::string placeholderUniquePart(std::string_view text, std::string_view namePrefix) {
  const std::size_t at = text.find(namePrefix);
  if (at == std::string_view::npos)
    return {};
  const std::string_view unique = text.substr(at + namePrefix.size(), 6);
  // substr cuts short at the end of the text, so the length has to be checked too. The cast is
  // needed because isalnum is undefined for negative char values.
  const bool alphanumeric =
      unique.size() == 6 && std::all_of(unique.begin(), unique.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
      });
  // The order matters: the first condition ensures that six characters follow the prefix, so the
  // second substr cannot start past the end and throw.
  if (!alphanumeric || !text.substr(at + namePrefix.size() + 6).starts_with(".tmp"))
    return {};
  return std::string(unique);
}

TEST_F(ObjectBundling, ArgumentListPositionByPosition) {
  const std::string prefix(offloadBundleMagic);
  const std::string placeholderPrefix = dir() + "/tmp/bramo-offload-bundler-";
  const struct {
    const char* label;
    std::vector<std::string> targets;
    std::size_t host;
  } rows[] = {
      {"host alone", {hostID}, 0},
      {"host first", {hostID, "hip-amdgcn-amd-amdhsa-gfx906"}, 0},
      {"host in the middle",
       {"hip-amdgcn-amd-amdhsa-gfx906", hostID, "hip-amdgcn-amd-amdhsa-gfx908 x=1"},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ::unlink((dir() + "/args").c_str());
    ASSERT_FALSE(bundle(row.targets, row.host));
    EXPECT_FALSE(out_->isOpen()) << "the output is closed before the tool runs";

    const std::vector<std::string> args = lines(readFile(dir() + "/args"));
    const std::size_t n = row.targets.size();
    // Each target contributes two arguments, followed by "--", the host input and the output.
    // Three targets give 2 * 3 + 3 = 9 arguments, with "--" at index 6.
    ASSERT_EQ(args.size(), 2 * n + 3); // the recorded list lacks the program name
    for (std::size_t i = 0; i < n; ++i) {
      const std::string section = prefix + row.targets[i];
      const std::string addPrefix = "--add-section=" + section + "=";
      ASSERT_TRUE(args[2 * i].starts_with(addPrefix)) << args[2 * i];
      // The file name is what remains after the full known prefix. Splitting at "=" would go wrong
      // for the target ID that contains "x=1".
      const std::string file = args[2 * i].substr(addPrefix.size());
      if (i == row.host)
        EXPECT_EQ(file, placeholderPrefix + placeholderUniquePart(file, placeholderPrefix) + ".tmp")
            << file;
      else
        EXPECT_EQ(file, "dev" + std::to_string(i) + ".bin");
      EXPECT_EQ(args[2 * i + 1], "--set-section-flags=" + section + "=readonly,exclude");
    }
    EXPECT_EQ(args[2 * n], "--");
    EXPECT_EQ(args[2 * n + 1], "host.o");
    EXPECT_EQ(args[2 * n + 2], dir() + "/out.o");
    EXPECT_EQ(readFile(dir() + "/placeholder"), std::string(1, '\0'));
    EXPECT_TRUE(tmpIsEmpty()) << "the placeholder is removed";
  }
}

TEST_F(ObjectBundling, PrintsTheCommandInsteadOfRunningIt) {
  printCommandsOnly_ = true;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(bundle({"hip-amdgcn-amd-amdhsa-gfx906", hostID}, 1));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string section0 = std::string(offloadBundleMagic) + "hip-amdgcn-amd-amdhsa-gfx906";
  const std::string section1 = std::string(offloadBundleMagic) + hostID;
  const std::string placeholderPrefix = dir() + "/tmp/bramo-offload-bundler-";
  // The random part of the name cannot be known in advance, so it is taken from the printed line
  // and put into the expected one. All other characters are compared exactly.
  const std::string unique = placeholderUniquePart(printed, placeholderPrefix);
  ASSERT_FALSE(unique.empty()) << printed;
  const std::string expected = "\"" + dir() + "/bin/quox-objcopy\" \"--add-section=" + section0 +
                               "=dev0.bin\" \"--set-section-flags=" + section0 +
                               "=readonly,exclude\" \"--add-section=" + section1 + "=" +
                               placeholderPrefix + unique +
                               ".tmp\" \"--set-section-flags=" + section1 +
                               "=readonly,exclude\" \"--\" \"host.o\" \"" + dir() + "/out.o\"\n";
  EXPECT_EQ(printed, expected);
  EXPECT_NE(::access((dir() + "/args").c_str(), F_OK), 0) << "the tool did not run";
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_NE(::access((dir() + "/out.o").c_str(), F_OK), 0) << "a dry run creates no output";
}

TEST_F(ObjectBundling, ToolBesideTheProgramWinsOverPath) {
  ::mkdir((dir() + "/path").c_str(), 0755);
  installTool(dir() + "/path", 0);
  ::setenv("PATH", (dir() + "/path").c_str(), 1);
  // In this mode the command line is shown and not run, and its first quoted word tells which
  // program was chosen.
  printCommandsOnly_ = true;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(bundle({hostID}, 0));
  EXPECT_TRUE(
      ::testing::internal::GetCapturedStderr().starts_with("\"" + dir() + "/bin/quox-objcopy\" "));

  // Without one beside the program, PATH's.
  ::unlink((dir() + "/bin/quox-objcopy").c_str());
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(bundle({hostID}, 0));
  EXPECT_TRUE(
      ::testing::internal::GetCapturedStderr().starts_with("\"" + dir() + "/path/quox-objcopy\" "));
}

TEST_F(ObjectBundling, Failures) {
  // No tool anywhere: nothing is created.
  ::unlink((dir() + "/bin/quox-objcopy").c_str());
  // A dry run must fail in the same way, because the command it would show starts with the
  // program's path.
  for (bool print : {false, true}) {
    printCommandsOnly_ = print;
    support::Error missing = bundle({hostID, "hip-amdgcn-amd-amdhsa-gfx906"}, 0);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(), "unable to find 'quox-objcopy' in path");
    EXPECT_EQ(missing.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(::access((dir() + "/out.o").c_str(), F_OK), 0);
    EXPECT_TRUE(tmpIsEmpty());
  }
  printCommandsOnly_ = false;

  // The tool fails.
  installTool(dir() + "/bin", 1);
  support::Error failed = bundle({hostID}, 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message(), "'quox-objcopy' tool failed");
  EXPECT_TRUE(tmpIsEmpty());

  // The temporary directory does not exist: the tool is not run.
  installTool(dir() + "/bin", 0);
  ::unlink((dir() + "/args").c_str());
  ::setenv("TMPDIR", (dir() + "/no-such-dir").c_str(), 1);
  support::Error noTmp = bundle({hostID}, 0);
  ASSERT_TRUE(noTmp);
  EXPECT_EQ(noTmp.code(), std::errc::no_such_file_or_directory);
  // Position 0 means that the message begins with the quoted path. Its random ending is left out
  // of the comparison.
  EXPECT_EQ(noTmp.message().find("'" + dir() + "/no-such-dir/bramo-offload-bundler-"), 0u)
      << noTmp.message();
  EXPECT_NE(::access((dir() + "/args").c_str(), F_OK), 0);

  // GPU targets alone: refused before anything runs.
  support::Error noHost =
      bundle({"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx908"}, std::nullopt);
  ASSERT_TRUE(noHost);
  EXPECT_EQ(noHost.message(), "bundling object files requires a host target");
  EXPECT_NE(::access((dir() + "/args").c_str(), F_OK), 0);
}

// An output that quox-objcopy cannot replace by rename (standard output, a device, a pipe)
// is open when the last emitBundleEnd comes: quox-objcopy writes a temporary file, and its
// bytes are copied into the output.
TEST_F(ObjectBundling, CopiesTheResultIntoAnOpenOutput) {
  // Replaces the installed script and keeps its executable mode, since writing to an existing file
  // does not change it. The empty loop leaves the final argument in "last", which is the output
  // path, and the script writes its result there.
  std::ofstream(dir() + "/bin/quox-objcopy")
      << "#!/bin/sh\nfor last; do :; done\nprintf 'the bundled object' > \"$last\"\n";
  copyInto_ = true;
  ASSERT_FALSE(bundle({hostID, "hip-amdgcn-amd-amdhsa-gfx906"}, 0));
  // Closed before the file is read, so that buffered bytes are written out and a failure to do so
  // is noticed.
  ASSERT_FALSE(out_->close());
  EXPECT_EQ(readFile(dir() + "/out.o"), "the bundled object");
  EXPECT_TRUE(tmpIsEmpty()) << "the temporary result is removed";
}

// Which program runs: the one -objcopy names, else quox-objcopy from the directory argv[0]
// names, else from the running executable's directory, else from PATH. A bare argv[0] (the
// tool was found through PATH) never makes the working directory a place to look.
TEST_F(ObjectBundling, ObjectCopyProgramIsFoundSafely) {
  // Every candidate place gets a working tool, the working directory included, so each row tests
  // precedence and not mere presence. The copy in bin is removed below, which makes bin the
  // directory with nothing beside the program.
  for (const char* place : {"/named", "/exe", "/path", "/cwd"}) {
    ::mkdir((dir() + place).c_str(), 0755);
    installTool(dir() + place, 0);
  }
  ::unlink((dir() + "/bin/quox-objcopy").c_str());
  // Created without execute permission, and no chmod follows. The row that names a directory
  // covers the other case, since a directory can have execute bits and still not be a program.
  std::ofstream(dir() + "/not-executable") << "#!/bin/sh\n";
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // The working directory belongs to the whole process, so it is saved above and restored at the
  // end for the tests that follow.
  ASSERT_EQ(::chdir((dir() + "/cwd").c_str()), 0);
  ::setenv("PATH", (dir() + "/path").c_str(), 1);
  const struct {
    const char* label;
    std::string objcopy, toolPath, executable;
    std::string expected; // the program shown, or the error
  } rows[] = {
      {"named", dir() + "/named/quox-objcopy", "bramo-offload-bundler", dir() + "/exe/x",
       dir() + "/named/quox-objcopy"},
      {"named but not executable", dir() + "/not-executable", dir() + "/exe/x", "",
       "'" + dir() + "/not-executable' given by -objcopy is not an executable file"},
      {"named but a directory", dir() + "/named", dir() + "/exe/x", "",
       "'" + dir() + "/named' given by -objcopy is not an executable file"},
      {"beside argv[0]", "", dir() + "/exe/bramo-offload-bundler", dir() + "/bin/x",
       dir() + "/exe/quox-objcopy"},
      {"bare argv[0], beside the executable", "", "bramo-offload-bundler", dir() + "/exe/real",
       dir() + "/exe/quox-objcopy"},
      {"bare argv[0], nothing beside: PATH, not the working directory", "", "bramo-offload-bundler",
       dir() + "/bin/real", dir() + "/path/quox-objcopy"},
  };
  printCommandsOnly_ = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    objcopyPath_ = row.objcopy;
    toolPath_ = row.toolPath;
    executablePath_ = row.executable;
    ::testing::internal::CaptureStderr();
    support::Error error = bundle({hostID}, 0);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Expected errors start with a single quote, while expected programs are plain paths, so the
    // first character tells the two kinds of row apart.
    if (row.expected.starts_with("'")) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error.message(), row.expected);
    } else {
      ASSERT_FALSE(error) << error.message();
      EXPECT_TRUE(printed.starts_with("\"" + row.expected + "\" ")) << printed;
    }
  }
  ASSERT_EQ(::chdir(saved), 0);
}

} // namespace

namespace {

// Checks the positions reported for intact sections first, then damages two headers in the same
// bytes and expects one problem for each. With the null entry counted, the host's section is 2,
// hip-a 3 and hip-b 4.
TEST(ObjectReader, LocatesBundleSectionsAndFindsTheirOverlaps) {
  for (const elftest::Variant& variant : elftest::variants) {
    SCOPED_TRACE(variant.label);
    elftest::Spec spec{.is64 = variant.is64, .order = variant.order};
    spec.sections = {
        {.name = ".text", .contents = "\xc3"},
        {.name = bundleName(hostID), .contents = {"\0", 1}},
        {.name = bundleName("hip-a"), .contents = "AAAA"},
        {.name = bundleName("hip-b"), .contents = "BBBB"},
    };
    std::string bytes = elftest::build(spec);
    {
      auto input = support::MemoryBuffer::viewOf(bytes, "bundled.o");
      auto handler = handlerFor(*input);
      EXPECT_TRUE(handler->checkStructure().empty());
      std::vector<std::pair<std::string, bool>> located;
      ASSERT_FALSE(walkBundles(*handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        auto stored = bundle.stored();
        EXPECT_TRUE(stored);
        // Cutting the reported range out of the raw file shows that the offset counts from the
        // start of the file. For the host the range covers the single placeholder byte, marked as
        // such, and not the whole object that extraction would give.
        located.emplace_back(bytes.substr(stored->offset, stored->size), stored->hostPlaceholder);
        return WalkStep::Next;
      }));
      EXPECT_EQ(located, (std::vector<std::pair<std::string, bool>>{
                             {std::string("\0", 1), true}, {"AAAA", false}, {"BBBB", false}}));
    }

    // Section 4 ("hip-b") moved two bytes into section 3's bytes.
    const std::uint64_t a = elftest::readField(
        bytes, elftest::sectionFieldAt(bytes, spec, 3, elftest::Field::Offset),
        elftest::fieldWidth(variant.is64, elftest::Field::Offset), variant.order);
    // Both sections are 4 bytes long. With hip-a at a to a + 4, hip-b now covers a + 2 to a + 6,
    // so they share two bytes.
    elftest::setSectionField(bytes, spec, 4, elftest::Field::Offset, a + 2);
    // Section 2 (the host's) reaching far beyond the file.
    elftest::setSectionField(bytes, spec, 2, elftest::Field::Size, 1 << 30);
    auto input = support::MemoryBuffer::viewOf(bytes, "bundled.o");
    auto object = support::openObjectFile(input->bytes());
    ASSERT_TRUE(object);
    ObjectReader handler(std::move(*object), *input);
    const std::vector<StructureProblem> problems = handler.checkStructure();
    // Section 2 now claims 1 GiB, yet it is reported once, as reaching outside the file, and not
    // also as overlapping its neighbours. The problems come in section order, and an overlap is
    // listed under the later section, naming the earlier one.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].place, "section 2");
    EXPECT_NE(problems[0].what.find("bundle '" + std::string(hostID) + "': "), std::string::npos)
        << problems[0].what;
    EXPECT_EQ(problems[1].place, "section 4");
    EXPECT_EQ(problems[1].what, "bundle 'hip-b' overlaps bundle 'hip-a' of section 3");
  }
}

} // namespace
