// The option parser on command lines that it accepts: every spelling of a value, list
// splitting, flags, the end-of-options marker, and number syntax. Rejected command lines
// end the process and are exercised end to end through the tool (tests/test_cli.py).
#include "support/command_line.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using support::cl::Occurrence;

// These options are globals shared by the tests below. Their declaration order is itself checked,
// so adding or moving one means changing the list in RegistersOptionsInDeclarationOrder.
support::cl::OptionCategory testCategory("test options");
support::cl::ListOption files("files", {.help = "files",
                                        .occurrence = Occurrence::ZeroOrMore,
                                        .category = &testCategory});
support::cl::TextOption kind("kind", {.help = "kind", .category = &testCategory}, "none");
support::cl::Flag verbose("verbose", {.help = "verbose", .category = &testCategory});
support::cl::UInt32Option align("align", {.help = "align", .category = &testCategory}, 1);
// Without a category, this is the option that hideUnrelatedOptions(testCategory) is expected to
// hide.
support::cl::Flag outsider("outsider", {.help = "not in the category"});

// Walks the registry instead of naming the globals, so options local to a running test are reset
// too.
void resetAll() {
  for (support::cl::Option* option : support::cl::registeredOptions())
    option->reset();
}

// Resets first, because values and occurrence counts would otherwise carry over from the previous
// parse. "prog" takes the place of argv[0], and the error and help texts expected below begin with
// or contain it.
void parse(std::vector<const char*> args) {
  resetAll();
  args.insert(args.begin(), "prog");
  support::cl::parseCommandLineOptions(static_cast<int>(args.size()), args.data(), "test");
}

// The exact list also relies on options local to other tests having left the registry by the time
// this runs.
TEST(CommandLine, RegistersOptionsInDeclarationOrder) {
  std::vector<std::string_view> names;
  for (const support::cl::Option* option : support::cl::registeredOptions())
    names.push_back(option->name());
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"files", "kind", "verbose", "align", "outsider"}));
}

TEST(CommandLine, EverySpellingOfAValue) {
  const std::vector<std::vector<const char*>> spellings = {
      {"-kind=bc"}, {"--kind=bc"}, {"-kind", "bc"}, {"--kind", "bc"}};
  for (const auto& args : spellings) {
    parse(args);
    EXPECT_EQ(kind.value(), "bc") << args[0];
    // A value given as a separate argument still counts as one occurrence together with its
    // option.
    EXPECT_EQ(kind.occurrences(), 1u) << args[0];
  }
}

TEST(CommandLine, SeparateValueIsTakenWhateverItLooksLike) {
  parse({"-kind", "-verbose", "-files", "-"});
  EXPECT_EQ(kind.value(), "-verbose");
  // "-verbose" was consumed as the value of -kind, so the flag must not see it as well.
  EXPECT_FALSE(verbose.given());
  EXPECT_EQ(files.values(), (std::vector<std::string>{"-"}));
}

TEST(CommandLine, InlineValueKeepsEverythingAfterTheFirstEquals) {
  parse({"-kind=a=b", "-files="});
  EXPECT_EQ(kind.value(), "a=b");
  // An empty inline value is still a value: the list holds one empty string and is not itself
  // empty.
  EXPECT_EQ(files.values(), (std::vector<std::string>{""}));
}

// Each comma separates two values, empty ones included, so "a,,b" gives three and "," gives two.
// Occurrences count the times the option was given, not its values: "-files=a,b" with "-files=c"
// makes three values but two occurrences.
TEST(CommandLine, ListsSplitAtEveryCommaAndAppend) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> values;
    unsigned occurrences;
  };
  const std::vector<Case> cases = {
      {{"-files=a,b", "-files=c"}, {"a", "b", "c"}, 2},
      {{"-files=a,,b"}, {"a", "", "b"}, 1},
      {{"-files=,"}, {"", ""}, 1},
      {{"-files", "x,y", "--files=z"}, {"x", "y", "z"}, 2},
  };
  for (const Case& c : cases) {
    parse(c.args);
    EXPECT_EQ(files.values(), c.values) << c.args[0];
    EXPECT_EQ(files.occurrences(), c.occurrences) << c.args[0];
  }
}

// Unlike ListOption, a comma here is part of the value, so "a,b" stays one entry and "d," keeps
// its comma.
TEST(CommandLine, RepeatedOptionsKeepEachValueWhole) {
  support::cl::RepeatedOption file("file",
                                   {.help = "one file", .occurrence = Occurrence::ZeroOrMore});
  parse({"-file=a,b", "-file", "c", "--file=", "-file=d,"});
  EXPECT_EQ(file.values(), (std::vector<std::string>{"a,b", "c", "", "d,"}));
  EXPECT_EQ(file.occurrences(), 4u);
  file.reset();
  EXPECT_TRUE(file.values().empty());
  EXPECT_FALSE(file.given());
}

TEST(CommandLine, AnAlternativeStandsInForARequiredOption) {
  support::cl::RepeatedOption one("one", {.help = "one", .occurrence = Occurrence::ZeroOrMore});
  // Must stay local to this test: while it is registered, a command line with neither -many nor
  // -one ends the process, which would break tests such as those that call parse({}).
  support::cl::ListOption many(
      "many", {.help = "many", .occurrence = Occurrence::OneOrMore, .alternative = &one});
  parse({"-one=x"});
  EXPECT_EQ(one.values(), (std::vector<std::string>{"x"}));
  parse({"-many=x,y"});
  EXPECT_EQ(many.values(), (std::vector<std::string>{"x", "y"}));
  // Neither option is given here. EXPECT_EXIT runs the parse in a child process, so the exit
  // leaves the test program running.
  EXPECT_EXIT(parse({"-verbose"}), testing::ExitedWithCode(1),
              "prog: error: for the -many option: must be specified at least once!");
}

TEST(CommandLine, FlagsAndDefaults) {
  parse({});
  EXPECT_FALSE(verbose.value());
  EXPECT_FALSE(verbose.given());
  EXPECT_EQ(kind.value(), "none");
  EXPECT_EQ(align.value(), 1u);
  EXPECT_TRUE(files.values().empty());
  parse({"--verbose"});
  EXPECT_TRUE(verbose.value());
  EXPECT_EQ(verbose.occurrences(), 1u);
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  parse({"-verbose", "--"});
  EXPECT_TRUE(verbose.value());
}

TEST(CommandLine, ResetRestoresDefaults) {
  parse({"-kind=x", "-align=9", "-files=a", "-verbose"});
  resetAll();
  EXPECT_EQ(kind.value(), "none");
  EXPECT_EQ(align.value(), 1u);
  EXPECT_TRUE(files.values().empty());
  EXPECT_FALSE(verbose.value());
  EXPECT_EQ(kind.occurrences() + align.occurrences() + files.occurrences(), 0u);
}

// A leading zero does not mean octal: "010" is 10, not 8. The largest value, 4294967295, is
// accepted in decimal and in hex, and one more is refused in both. Signs, spaces, suffixes and a
// bare "0x" are refused.
TEST(CommandLine, UnsignedNumbers) {
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"010", true, 10},
      {"4294967295", true, 4294967295u},
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"0xFFFFFFFF", true, 4294967295u},
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1k", false, 0},
      {"0x-1", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // The default 7 is not the value of any valid row, so reading 7 afterwards shows that a
    // refused text left the option untouched.
    support::cl::UInt32Option number("number-under-test", {}, 7);
    // Called directly, without parse, because a refused value on a command line would end the
    // process. An empty result means the text was accepted.
    const std::string problem = number.acceptValue(c.text);
    EXPECT_EQ(problem.empty(), c.valid) << "'" << c.text << "': " << problem;
    EXPECT_EQ(number.value(), c.valid ? c.value : 7u) << "'" << c.text << "'";
    if (!c.valid) {
      EXPECT_NE(problem.find(std::string("'") + c.text + "'"), std::string::npos) << problem;
    }
  }
}

TEST(CommandLine, LocalOptionsLeaveTheRegistry) {
  const std::size_t before = support::cl::registeredOptions().size();
  {
    support::cl::Flag temporary("temporary", {});
    EXPECT_EQ(support::cl::registeredOptions().size(), before + 1);
  }
  // Leaving the inner scope destroys the option, which must take it out of the registry again.
  EXPECT_EQ(support::cl::registeredOptions().size(), before);
}

TEST(CommandLine, HidingKeepsOnlyTheCategory) {
  support::cl::hideUnrelatedOptions(testCategory);
  EXPECT_TRUE(outsider.settings().hidden);
  EXPECT_FALSE(files.settings().hidden);
  EXPECT_FALSE(kind.settings().hidden);
  // Undoes the change to a global option, so that tests running later find it visible as declared.
  outsider.setHidden(false);
}

TEST(CommandLine, HelpListsVisibleOptionsWithEveryHelpLine) {
  support::cl::Flag shown("shown",
                          {.help = "first line\nsecond line\n", .category = &testCategory});
  support::cl::Flag secret("secret", {.help = "never listed", .hidden = true});
  // printHelp takes no arguments: the program name and the overview text expected below are the
  // ones this parse hands over.
  parse({});
  testing::internal::CaptureStdout();
  support::cl::printHelp();
  const std::string listing = testing::internal::GetCapturedStdout();
  // rfind from position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(listing.rfind("OVERVIEW: test\n\nUSAGE: prog [options]\n\nOPTIONS:\n", 0), 0u)
      << listing;
  for (const char* expected : {"-files=<string>", "-align=<uint>", "-shown", "first line\n",
                               "second line\n", "-help", "-version", "@<file>"})
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << " in\n" << listing;
  EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
  // The search begins at "OPTIONS:" because the heading above it has blank lines of its own. After
  // it, the newline that ends the help text of -shown must not produce an empty line.
  EXPECT_EQ(listing.find("\n\n", listing.find("OPTIONS:")), std::string::npos) << listing;
}

} // namespace
