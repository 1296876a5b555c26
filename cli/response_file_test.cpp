// Response files: the quoting rules as one labelled table, checked against GNU nm's reading
// of the same files (binutils expands "@file" for all its programs through one routine), and
// the expansion of "@file" arguments: order, nesting, literal names, and every failure.
#include "cli/response_file.h"
#include "tests/support/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// One row feeds two tests: splitResponseFile must turn contents into exactly arguments, and GNU nm
// must report the same names for a file with those contents. A row therefore has to suit both
// readers: nm would try to expand an argument that begins with "@", while splitResponseFile leaves
// it alone.
struct SplitCase {
  const char* label;
  std::string contents;
  Arguments arguments;
};

const std::vector<SplitCase>& splitCases() {
  // Built on the first call and shared by both tests, so the split rules and nm's reading are
  // checked against the same rows.
  static const std::vector<SplitCase> cases = {
      {"empty file", "", {}},
      {"whitespace only", " \t\n\r\v\f ", {}},
      {"every whitespace separates", "a b\tc\nd\re\vf\fg", {"a", "b", "c", "d", "e", "f", "g"}},
      {"runs of whitespace and a trailing line break", "  a \n\n b  \n", {"a", "b"}},
      {"single quotes group", "'g h' i", {"g h", "i"}},
      {"double quotes group", "\"g  h\"", {"g  h"}},
      {"quotes join the parts of a word", "x\"y z\"w a'b c'd", {"xy zw", "ab cd"}},
      {"empty quotes are an empty argument", "'' \"\" x", {"", "", "x"}},
      {"the other quote is literal inside quotes", "'a\"b' \"c'd\"", {"a\"b", "c'd"}},
      {"backslash escapes a blank", "i\\ j", {"i j"}},
      {"backslash escapes a backslash", "\\\\k", {"\\k"}},
      {"backslash escapes an ordinary character", "\\a\\b", {"ab"}},
      {"backslash escapes a quote", "\\'a \\\"b", {"'a", "\"b"}},
      {"backslash works inside single quotes", "'a\\'b' 'c\\\\d'", {"a'b", "c\\d"}},
      {"backslash works inside double quotes",
       "\"c\\d\" \"e\\\"f\" \"a\\$b\"",
       {"cd", "e\"f", "a$b"}},
      {"backslash keeps a line break", "a\\\nb", {"a\nb"}},
      {"trailing backslash is dropped", "a b\\", {"a", "b"}},
      {"unterminated single quote runs to the end", "'abc def", {"abc def"}},
      {"unterminated double quote runs to the end", "x \"abc\n", {"x", "abc\n"}},
      {"at signs and equals are ordinary", "a@b -x=@y", {"a@b", "-x=@y"}},
      {"commas are ordinary", "-inputs=a,b \"c, d\"", {"-inputs=a,b", "c, d"}},
      {"bytes beyond ASCII pass unchanged", "\xff\xfe '\xc3\xa9 x'", {"\xff\xfe", "\xc3\xa9 x"}},
  };
  return cases;
}

TEST(ResponseFile, SplitsByGnuRules) {
  // EXPECT keeps the loop going after a mismatch, so one run reports every failing row by its
  // label.
  for (const SplitCase& c : splitCases())
    EXPECT_EQ(support::splitResponseFile(c.contents), c.arguments) << c.label;
}

// Arguments that a writer of response files must carry through unchanged.
const Arguments& awkwardArguments() {
  // Each entry stresses a step of the quoting. The empty string needs its quotes to exist at all,
  // and "trailing\\" would swallow the closing quote if its backslash were not doubled.
  static const Arguments arguments = {
      "plain", "",    "two words",  "it's",      "\"quoted\"", "back\\slash",
      "\\",    "'",   "trailing\\", " lead",     "tab\there",  "line\nbreak",
      "cr\r",  "@at", "--",         "=,;$`*?~#", "\xff\xfe",   "-inputs=a,b",
  };
  return arguments;
}

TEST(ResponseFile, JoinedArgumentsSplitBackUnchanged) {
  // For example, it's is written as 'it\'s' and the splitter drops the backslash again.
  EXPECT_EQ(support::splitResponseFile(support::joinResponseFile(awkwardArguments())),
            awkwardArguments());
  // Without arguments there must be no quotes at all, since '' would read back as one empty
  // argument.
  EXPECT_EQ(support::joinResponseFile({}), "");
  // The round trip would pass for other ways of quoting too, so this pins the exact form: single
  // quotes, a backslash before the inner quote, one argument a line.
  EXPECT_EQ(support::joinResponseFile(Arguments{"a b", "c'd"}), "'a b'\n'c\\'d'\n");
}

// A scratch directory that is the working directory while a test runs, since response-file
// names are taken relative to it.
class ResponseFileExpansion : public testsupport::ScratchDirTest {
protected:
  void SetUp() override {
    // A fatal failure in the base class only returns from its own SetUp; the macro makes this one
    // stop too, before it changes directory.
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    // With a null buffer and size 0, getcwd allocates the result with malloc, hence the copy into
    // previous_ and the free below.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    previous_ = previous;
    std::free(previous);
    ASSERT_EQ(::chdir(dir().c_str()), 0);
  }
  // The working directory belongs to the whole process, so it is restored before the base class
  // tears down. EXPECT, not ASSERT, lets that teardown run even if the change back fails.
  void TearDown() override {
    EXPECT_EQ(::chdir(previous_.c_str()), 0);
    ScratchDirTest::TearDown();
  }

  // Taking a vector lets tests pass a braced list, which a span parameter would not accept here.
  // The views need to live only for the call, as the result holds strings of its own.
  static support::Expected<Arguments> expand(std::vector<std::string_view> arguments) {
    return support::expandResponseFiles(arguments);
  }

  std::string previous_;
};

TEST_F(ResponseFileExpansion, GnuNmReadsTheTableAlike) {
  // nm names every file it cannot open, one "nm: '<name>': No such file" line each, in
  // order; "--" makes arguments that look like options file names too, and the trailing
  // "end" keeps nm from falling back to a.out for a file without arguments.
  if (std::system("nm --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "GNU nm is not installed";
  for (const SplitCase& c : splitCases()) {
    writeFile("case.rsp", c.contents);
    // The missing "end" makes nm exit with a failure for every row, even one without arguments.
    ASSERT_NE(std::system("nm -- @case.rsp end 2> nm.err"), 0) << c.label;
    std::ifstream in("nm.err", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration; the empty
    // braces make the end-of-stream iterator.
    const std::string reported((std::istreambuf_iterator<char>(in)), {});
    std::string expected;
    // The output is compared as one text, not line by line, because an argument such as "a\nb"
    // spreads its message over two lines.
    for (const std::string& argument : c.arguments)
      expected += "nm: '" + argument + "': No such file\n";
    expected += "nm: 'end': No such file\n";
    EXPECT_EQ(reported, expected) << c.label;
  }
}

TEST_F(ResponseFileExpansion, GnuNmReadsAJoinedFileAlike) {
  if (std::system("nm --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "GNU nm is not installed";
  // The list holds a "--" itself. nm has already passed the one on its command line, so it reports
  // this one as a file name like the rest.
  Arguments arguments = awkwardArguments();
  // nm would read "@at" as a response file of its own; it is not there, so it stays.
  writeFile("joined.rsp", support::joinResponseFile(arguments));
  // No trailing "end" is needed here, since the joined file is never without arguments.
  ASSERT_NE(std::system("nm -- @joined.rsp 2> nm.err"), 0);
  std::ifstream in("nm.err", std::ios::binary);
  const std::string reported((std::istreambuf_iterator<char>(in)), {});
  std::string expected;
  for (const std::string& argument : arguments)
    expected += "nm: '" + argument + "': No such file\n";
  EXPECT_EQ(reported, expected);
}

TEST_F(ResponseFileExpansion, ReplacesEachFileInPlace) {
  writeFile("one.rsp", "-a 'b c'\n");
  writeFile("two.rsp", "-d\n");
  // Naming one.rsp again after it has been fully expanded is no loop; it is read afresh and its
  // arguments appear a second time.
  const support::Expected<Arguments> expanded =
      expand({"x", "@one.rsp", "y", "@two.rsp", "@one.rsp"});
  // ASSERT, because the next line dereferences the result, which holds a value only on success.
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(*expanded, (Arguments{"x", "-a", "b c", "y", "-d", "-a", "b c"}));
}

TEST_F(ResponseFileExpansion, NestedFilesExpandInTheirTurn) {
  writeFile("outer.rsp", "first @inner.rsp last");
  // The splitter removes the quotes before the "@" is looked for, so @"deepest.rsp" expands like
  // an unquoted name.
  writeFile("inner.rsp", "'in ner' @\"deepest.rsp\"");
  writeFile("deepest.rsp", "bottom");
  const support::Expected<Arguments> expanded = expand({"@outer.rsp"});
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(*expanded, (Arguments{"first", "in ner", "bottom", "last"}));
}

TEST_F(ResponseFileExpansion, NamesThatCannotBeOpenedStayLiteral) {
  writeFile("inner.rsp", "@missing-inside");
  const support::Expected<Arguments> expanded =
      expand({"@missing", "@", "@@inner.rsp", "@inner.rsp", "plain@"});
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(*expanded, (Arguments{"@missing", "@", "@@inner.rsp", "@missing-inside", "plain@"}));
}

TEST_F(ResponseFileExpansion, EverythingAfterADoubleDashIsAnOperand) {
  // The file names itself after its "--", so expanding that name would fail with "includes itself"
  // instead of giving the expected list.
  writeFile("inner.rsp", "-x -- @inner.rsp");
  // This file exists, so "@after.rsp" can stay literal only because of the "--", not because the
  // open failed.
  writeFile("after.rsp", "never read");
  struct Case {
    const char* label;
    std::vector<std::string_view> arguments;
    Arguments expanded;
  };
  // The second row shows that a "--" read from a file also holds for later arguments on the
  // command line, as one Expander serves the whole call.
  const Case cases[] = {
      {"given directly", {"@inner.rsp"}, {"-x", "--", "@inner.rsp"}},
      {"after the file that held it",
       {"@inner.rsp", "@after.rsp"},
       {"-x", "--", "@inner.rsp", "@after.rsp"}},
      {"on the command line", {"a", "--", "@after.rsp", "--"}, {"a", "--", "@after.rsp", "--"}},
      {"quoted dashes are a double dash too", {"@quoted.rsp"}, {"--", "@after.rsp"}},
  };
  writeFile("quoted.rsp", "'--' @after.rsp");
  for (const Case& c : cases) {
    const support::Expected<Arguments> expanded = expand(c.arguments);
    ASSERT_TRUE(expanded) << c.label << ": " << expanded.error().message();
    EXPECT_EQ(*expanded, c.expanded) << c.label;
  }
}

TEST_F(ResponseFileExpansion, TheSameFileMayAppearTwiceSideBySide) {
  writeFile("leaf.rsp", "x");
  // Each leaf.rsp leaves the stack of open files before the next is opened; only a file still
  // being expanded counts as including itself.
  writeFile("both.rsp", "@leaf.rsp @leaf.rsp");
  const support::Expected<Arguments> expanded = expand({"@both.rsp"});
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(*expanded, (Arguments{"x", "x"}));
}

TEST_F(ResponseFileExpansion, Failures) {
  // Opening a directory read-only succeeds, so it is the file type check that has to refuse it.
  ASSERT_EQ(::mkdir("adir", 0755), 0);
  writeFile("self.rsp", "a @self.rsp");
  writeFile("ping.rsp", "@pong.rsp");
  // The "./" spells the name differently, so the loop is found only by device and inode. The
  // message gives the spelling that was refused.
  writeFile("pong.rsp", "@./ping.rsp");
  // The explicit length of 5 keeps the bytes after the NUL, where a plain literal would end.
  writeFile("nul.rsp", std::string("a\0b c", 5));
  // A chain one file longer than the limit, each file naming the next.
  for (std::size_t i = 0; i <= support::maxResponseFileDepth; ++i)
    writeFile("chain" + std::to_string(i) + ".rsp", "@chain" + std::to_string(i + 1) + ".rsp");
  // chain0 to chain63 fill the 64 levels, so chain64 is refused and this last file is never
  // opened.
  writeFile("chain" + std::to_string(support::maxResponseFileDepth + 1) + ".rsp", "end");
  const std::string limit = std::to_string(support::maxResponseFileDepth);
  // Files that name others many times over: each bound is passed by one.
  auto repeated = [](std::string_view text, std::size_t times) {
    std::string contents;
    for (std::size_t i = 0; i < times; ++i)
      contents.append(text);
    return contents;
  };
  // 1023 readings of 1025 arguments make 1048575, and the "x" given first brings that to the limit
  // of 1048576. The 1024th reading, which the + 1 below adds, is refused at its first argument.
  const std::size_t leafArguments = 1025;
  writeFile("leaf.rsp", repeated("x ", leafArguments));
  writeFile("wide.rsp", repeated("@leaf.rsp ", support::maxExpandedArguments / leafArguments + 1));
  writeFile("empty.rsp", "");
  // many.rsp is itself the first read, so the last of its 65536 names is read 65537, one too many.
  // Empty files add neither arguments nor bytes.
  writeFile("many.rsp", repeated("@empty.rsp ", support::maxResponseFileReads));
  // 256 files of 2^20 blanks are exactly the 2^28 bytes allowed; the 2816 bytes of blanks.rsp
  // itself push the last one over. Blanks yield no arguments, so the argument bound stays out of
  // play.
  const std::size_t blankBytes = std::size_t(1) << 20;
  writeFile("blank.rsp", std::string(blankBytes, ' '));
  writeFile("blanks.rsp", repeated("@blank.rsp ", support::maxResponseFileBytes / blankBytes));
  struct Case {
    const char* label;
    std::string argument;
    std::string message;
  };
  const Case cases[] = {
      {"directory", "@adir", "response file 'adir' is a directory"},
      {"names itself", "@self.rsp", "response file 'self.rsp' includes itself"},
      {"loop through another file", "@ping.rsp", "response file './ping.rsp' includes itself"},
      {"NUL byte", "@nul.rsp", "response file 'nul.rsp' holds a NUL byte"},
      {"too deep", "@chain0.rsp",
       "response files nest more than " + limit + " deep at 'chain" + limit + ".rsp'"},
      // Checked as each chunk arrives, not after reading the most a device may give.
      {"NUL byte in an endless file", "@/dev/zero", "response file '/dev/zero' holds a NUL byte"},
      {"too many arguments", "@wide.rsp",
       "response file 'leaf.rsp' takes the command line beyond " +
           std::to_string(support::maxExpandedArguments) + " arguments"},
      {"too many reads", "@many.rsp",
       "response file 'empty.rsp' takes the command line beyond " +
           std::to_string(support::maxResponseFileReads) + " response file reads"},
      {"too many bytes", "@blanks.rsp",
       "response file 'blank.rsp' takes the command line beyond " +
           std::to_string(support::maxResponseFileBytes) + " bytes of response files"},
  };
  for (const Case& c : cases) {
    // The plain "x" in front is kept before the failure, yet the call returns only the error, not
    // a partial list.
    const support::Expected<Arguments> expanded = expand({"x", c.argument});
    ASSERT_FALSE(expanded) << c.label;
    EXPECT_EQ(expanded.error().message(), c.message) << c.label;
  }
}

TEST_F(ResponseFileExpansion, AChainAtTheLimitExpands) {
  const std::size_t depth = support::maxResponseFileDepth;
  // chain0 to chain62 each name the next and chain63 holds "end": 64 files, the last opened while
  // 63 are open, which is just within the limit.
  for (std::size_t i = 0; i + 1 < depth; ++i)
    writeFile("chain" + std::to_string(i) + ".rsp", "@chain" + std::to_string(i + 1) + ".rsp");
  writeFile("chain" + std::to_string(depth - 1) + ".rsp", "end");
  const support::Expected<Arguments> expanded = expand({"@chain0.rsp"});
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(*expanded, (Arguments{"end"}));
}

} // namespace
