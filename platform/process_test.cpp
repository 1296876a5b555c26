// Tests of program search, running programs without a shell, and temporary files.
#include "platform/process.h"
#include "tests/support/scratch_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a scratch directory and puts PATH and TMPDIR back afterwards, because the tests
// change both in the environment of the whole test process.
class ProcessTest : public testsupport::ScratchDirTest {
protected:
  void SetUp() override {
    // A fatal failure in the base set-up returns only from that function; the wrapper makes this
    // one stop too.
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    const char* tmpdir = std::getenv("TMPDIR");
    // Kept apart from the text so that an unset TMPDIR is unset again rather than restored as an
    // empty one.
    hadTmpdir_ = tmpdir != nullptr;
    savedTmpdir_ = hadTmpdir_ ? tmpdir : "";
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    if (hadTmpdir_)
      ::setenv("TMPDIR", savedTmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    ScratchDirTest::TearDown();
  }

  // The mode is set by a separate chmod, which the umask does not affect, so 0755 and 0644 arrive
  // exactly.
  std::string file(const std::string& name, const std::string& text, mode_t mode) {
    const std::string written = writeFile(name, text);
    ::chmod(written.c_str(), mode);
    return written;
  }
  // Counts hidden entries as well, but not "." and "..". The command finds ls through PATH, so a
  // test must not call this after emptying PATH.
  std::size_t entries() const {
    std::size_t count = 0;
    std::istringstream listing(run("ls -A '" + dir() + "'"));
    for (std::string line; std::getline(listing, line);)
      ++count;
    return count;
  }
  static std::string run(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
      ::pclose(pipe);
    }
    return text;
  }

  std::string savedPath_;
  bool hadTmpdir_ = false;
  std::string savedTmpdir_;
};

TEST_F(ProcessTest, FindProgramByName) {
  ::mkdir(path("bin").c_str(), 0755);
  ::mkdir(path("other").c_str(), 0755);
  ::mkdir(path("bin/adir").c_str(), 0755);
  const std::string tool = file("bin/tool", "#!/bin/sh\n", 0755);
  file("bin/plain", "text", 0644);
  const std::string otherTool = file("other/tool", "#!/bin/sh\n", 0755);
  const std::vector<std::string> dirs = {path("bin"), path("other")};
  // The trailing "/" also checks the joining of names: "other/" and "tool" must give one
  // separator, or the result would differ from otherTool.
  const std::vector<std::string> reversed = {path("other/"), path("bin")};

  EXPECT_EQ(support::findProgramByName("tool", dirs).value_or(""), tool);
  EXPECT_EQ(support::findProgramByName("tool", reversed).value_or(""), otherTool)
      << "the first directory that holds the program wins";
  // Each name fails at a different check: "plain" has no execute permission, "adir" is not a
  // regular file, "absent" does not exist, and the empty name is refused before the search.
  for (const char* missing : {"plain", "adir", "absent", ""}) {
    auto found = support::findProgramByName(missing, dirs);
    ASSERT_FALSE(found) << missing;
    EXPECT_EQ(found.error().code(), std::errc::no_such_file_or_directory) << missing;
  }

  // No directories: PATH, with empty entries skipped rather than meaning ".".
  ::setenv("PATH", ("::" + path("none") + ":" + path("other")).c_str(), 1);
  // PATH splits into two empty entries, "none" and "other". The empty ones are dropped, "none"
  // does not exist, and the tool is found in the last.
  EXPECT_EQ(support::findProgramByName("tool").value_or(""), otherTool);
  ::setenv("PATH", "", 1);
  // An empty PATH leaves no directory to search, so even sh is not found. The next check runs with
  // the same PATH: a name with a "/" never consults it.
  EXPECT_FALSE(support::findProgramByName("sh"));
  EXPECT_EQ(support::findProgramByName(tool).value_or(""), tool) << "a path is taken as is";
}

TEST_F(ProcessTest, RunProgramPassesTheArgumentVectorExactly) {
  const std::string argvFile = path("argv");
  // The child's own view of its argument vector, NUL-separated as the kernel keeps it.
  const std::vector<std::string> recordArgs = {
      "custom-name", "-c", "tr '\\0' '\\n' < /proc/$$/cmdline > '" + argvFile + "'", "a b",
      "x=\"y\""};
  EXPECT_TRUE(support::runProgram("/bin/sh", recordArgs).succeeded());
  // Every argument ends in a NUL, which tr turns into a newline, so five arguments give five
  // lines. The blank in "a b" and the quotes in the last one survive because no shell parses the
  // vector on its way to the program.
  EXPECT_EQ(readFile(argvFile), "custom-name\n-c\n" + recordArgs[2] + "\na b\nx=\"y\"\n");
}

TEST_F(ProcessTest, RunProgramSaysHowTheProgramEnded) {
  using Kind = support::ChildStatus::Kind;
  // Without execute permission execve fails in the child, which sends errno back through the pipe;
  // the result is NotStarted with EACCES, not an exit with status 127.
  const std::string notExecutable = file("script", "#!/bin/sh\nexit 0\n", 0644);
  const struct {
    const char* label;
    std::string path;
    std::vector<std::string> args;
    Kind kind;
    int value;
    const char* description;
  } rows[] = {
      {"exit 0", "/bin/sh", {"sh", "-c", "exit 0"}, Kind::Exited, 0, "exited with status 0"},
      {"exit 3", "/bin/sh", {"sh", "-c", "exit 3"}, Kind::Exited, 3, "exited with status 3"},
      {"exit 255",
       "/bin/sh",
       {"sh", "-c", "exit 255"},
       Kind::Exited,
       255,
       "exited with status 255"},
      {"killed",
       "/bin/sh",
       {"sh", "-c", "kill -9 $$"},
       Kind::Signalled,
       9,
       "was ended by signal 9 (Killed)"},
      {"terminated",
       "/bin/sh",
       {"sh", "-c", "kill -TERM $$"},
       Kind::Signalled,
       15,
       "was ended by signal 15 (Terminated)"},
      {"not executable",
       notExecutable,
       {"script"},
       Kind::NotStarted,
       EACCES,
       "could not be started: Permission denied"},
      {"absent",
       path("absent"),
       {"absent"},
       Kind::NotStarted,
       ENOENT,
       "could not be started: No such file or directory"},
      {"argument too long",
       "/bin/true",
       {"true", std::string(32 * 4096, 'x')},
       Kind::NotStarted,
       E2BIG,
       "could not be started: Argument list too long"},
  };
  for (const auto& row : rows) {
    const support::ChildStatus status = support::runProgram(row.path, row.args);
    EXPECT_EQ(status.kind, row.kind) << row.label;
    EXPECT_EQ(status.value, row.value) << row.label;
    // Both conditions matter: a zero value counts as success only together with Exited.
    EXPECT_EQ(status.succeeded(), row.kind == Kind::Exited && row.value == 0) << row.label;
    EXPECT_EQ(status.describe(), row.description) << row.label;
  }
}

TEST_F(ProcessTest, FitsCommandLineAgreesWithTheSystem) {
  const long limit = ::sysconf(_SC_ARG_MAX);
  ASSERT_GT(limit, 0);
  const std::string program = "/bin/true";
  // Arguments of 1000 bytes until the estimate says no more: the last list it accepts must
  // start, and the list twice the limit must not.
  std::vector<std::string> args = {"true"};
  // Each pass adds 1000 bytes, a NUL and a pointer, 1009 bytes with 8-byte pointers. The loop ends
  // holding the first list that was refused, so the last argument is taken off again to get the
  // longest accepted one.
  while (support::fitsCommandLine(program, args))
    args.emplace_back(1000, 'a');
  args.pop_back();
  // Guards against an estimate that refuses nearly everything, which would let the following
  // checks pass without testing the limit.
  EXPECT_GT(args.size(), 10u);
  EXPECT_TRUE(support::runProgram(program, args).succeeded()) << args.size() << " arguments";

  // The environment shares the limit: a few kilobytes more of it and the list no longer fits.
  ASSERT_EQ(::setenv("PROCESS_TEST_FILL", std::string(8000, 'e').c_str(), 1), 0);
  // The accepted list has less than one more argument's room left, 1009 bytes. The variable takes
  // 17 + 1 + 8000 bytes, a NUL and a pointer, 8027 in all, so the same list must now be refused.
  EXPECT_FALSE(support::fitsCommandLine(program, args));
  ASSERT_EQ(::unsetenv("PROCESS_TEST_FILL"), 0);
  EXPECT_TRUE(support::fitsCommandLine(program, args));

  // Doubling goes well past the page of headroom that the estimate keeps, so that the kernel
  // itself refuses the list and not just the estimate.
  args.resize(2 * args.size(), std::string(1000, 'a'));
  EXPECT_FALSE(support::fitsCommandLine(program, args));
  EXPECT_EQ(support::runProgram(program, args).value, E2BIG);

  // One argument longer than the kernel takes, in a list that is otherwise short.
  const std::vector<std::string> longest = {"true", std::string(32 * 4096 - 1, 'x')};
  // 131071 characters and the NUL make exactly 32 * 4096 = 131072 bytes, the longest argument
  // accepted. One character more, below, is refused although the list as a whole is short.
  EXPECT_TRUE(support::fitsCommandLine(program, longest));
  EXPECT_TRUE(support::runProgram(program, longest).succeeded());
  const std::vector<std::string> tooLong = {"true", std::string(32 * 4096, 'x')};
  EXPECT_FALSE(support::fitsCommandLine(program, tooLong));
}

TEST_F(ProcessTest, TemporaryFilesAreNewPrivateNamedAfterPrefixAndSuffixAndGoWithTheirSet) {
  ::setenv("TMPDIR", dir().c_str(), 1);
  {
    support::TemporaryFiles temporaries;
    // The length is given because a view made from the literal alone would end at the NUL and be
    // empty.
    const support::OutputPiece zero[] = {{std::string_view("\0", 1)}};
    auto first = temporaries.create("bramo-offload-bundler", "tmp", zero);
    auto second = temporaries.create("bramo-offload-bundler", "tmp");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const std::string& file : {*first, *second}) {
      const std::string prefix = path("bramo-offload-bundler-");
      ASSERT_TRUE(file.starts_with(prefix)) << file;
      // Six characters replace the X's and ".tmp" adds four.
      EXPECT_EQ(file.size(), prefix.size() + 6 + 4) << file;
      EXPECT_TRUE(file.ends_with(".tmp")) << file;
      struct stat status;
      ASSERT_EQ(::stat(file.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(readFile(*first), std::string(1, '\0'));
    EXPECT_EQ(readFile(*second), "");
    auto stream = temporaries.open("bramo-offload-bundler", "rsp");
    ASSERT_TRUE(stream);
    (*stream)->write("written through the stream");
    // close() returns an Error that is true on failure, so false means that the text was written.
    ASSERT_FALSE((*stream)->close());
    EXPECT_EQ(readFile((*stream)->path()), "written through the stream");
    // Two files from create() and one from open(); the test puts nothing else into the directory.
    EXPECT_EQ(entries(), 3u);
  }
  EXPECT_EQ(entries(), 0u) << "the set removes its files when it ends";

  ::setenv("TMPDIR", path("missing").c_str(), 1);
  // This set outlives the failed create() and serves again below: TMPDIR is read anew on each
  // call, so a failure does not bind the set to a directory.
  support::TemporaryFiles temporaries;
  auto failed = temporaries.create("bramo-offload-bundler", "tmp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), std::errc::no_such_file_or_directory);
  const std::string pattern = path("missing/bramo-offload-bundler-XXXXXX.tmp");
  // The message shows the X's because the pattern is copied before mkostemps fills in the name.
  EXPECT_EQ(failed.error().message(), "'" + pattern + "': No such file or directory");
  EXPECT_EQ(support::TemporaryFiles::pattern("bramo-offload-bundler", "tmp"), pattern);

  ::unsetenv("TMPDIR");
  // An empty suffix adds no dot either, so the name ends with the six filled-in characters. The
  // file in /tmp goes when the set is destroyed at the end of the test.
  auto inTmp = temporaries.create("process_test", "");
  ASSERT_TRUE(inTmp);
  EXPECT_TRUE(inTmp->starts_with("/tmp/process_test-")) << *inTmp;
}

} // namespace
