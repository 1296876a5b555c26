// The option parser on command lines that it accepts: every spelling of a value, list
// splitting, flags, the end-of-options marker, and number syntax. Rejected command lines
// end the process and are exercised end to end through the tool (tests/test_cli.py).
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using support::cl::Occurrence;

// Membership in a category is decided by this object's address, not by its name: the settings
// below keep a pointer to it and hideUnrelatedOptions compares pointers, so the object has to
// outlive the options that refer to it.
support::cl::OptionCategory testCategory("test options");

// The options of one test's command lines, made afresh for each parse so that no value
// carries over from an earlier one; they leave the parser's registry when they go.
struct TestOptions {
  // Members register in declaration order, and the help listing follows that order, so moving a
  // member changes what the order test sees. ZeroOrMore is what lets a test repeat -files; the
  // default occurrence, Optional, would reject the second one.
  support::cl::ListOption files{
      "files", {.help = "files", .occurrence = Occurrence::ZeroOrMore, .category = &testCategory}};
  support::cl::TextOption kind{"kind", {.help = "kind", .category = &testCategory}, "none"};
  support::cl::Flag verbose{"verbose", {.help = "verbose", .category = &testCategory}};
  support::cl::UInt32Option align{"align", {.help = "align", .category = &testCategory}, 1};
  // No category is given, so the pointer stays null and differs from &testCategory. That makes
  // this the one member hideUnrelatedOptions hides.
  support::cl::Flag outsider{"outsider", {.help = "not in the category"}};
};

// Takes the vector by value so the program name can go in front without touching the caller's
// list. The parser skips argv[0] as an argument and uses it for the usage line and diagnostics.
// The array has no terminating null; the argc passed along is what bounds the parser's loop.
void parse(std::vector<const char*> args) {
  args.insert(args.begin(), "prog");
  support::cl::parseCommandLineOptions(static_cast<int>(args.size()), args.data(), "test");
}

// Call parse first: the listing prints the program name and overview stored by the latest parse.
std::string helpListing() {
  testing::internal::CaptureStdout();
  support::cl::printHelp();
  return testing::internal::GetCapturedStdout();
}

TEST(CommandLine, ListsOptionsInDeclarationOrder) {
  TestOptions options;
  parse({});
  const std::string listing = helpListing();
  // Zero works as the starting bound because the listing begins with "OVERVIEW: ", so no synopsis
  // can be found at position 0.
  std::size_t previous = 0;
  for (const char* synopsis :
       {"-files=<string>", "-kind=<string>", "-verbose", "-align=<uint>", "-outsider"}) {
    const std::size_t at = listing.find(synopsis);
    ASSERT_NE(at, std::string::npos) << synopsis << " in\n" << listing;
    EXPECT_GT(at, previous) << synopsis << " in\n" << listing;
    previous = at;
  }
}

TEST(CommandLine, EverySpellingOfAValue) {
  const std::vector<std::vector<const char*>> spellings = {
      {"-kind=bc"}, {"--kind=bc"}, {"-kind", "bc"}, {"--kind", "bc"}};
  for (const auto& args : spellings) {
    // A fresh set for each spelling is required: -kind may occur once, and an option's given state
    // is never reset, so a second parse into the same object would end the process.
    TestOptions options;
    parse(args);
    EXPECT_EQ(options.kind.value(), "bc") << args[0];
    EXPECT_TRUE(options.kind.given()) << args[0];
    EXPECT_FALSE(options.verbose.given()) << args[0];
  }
}

TEST(CommandLine, SeparateValueIsTakenWhateverItLooksLike) {
  TestOptions options;
  // Once -kind takes the next argument, the parser steps past it, so "-verbose" is never looked up
  // as an option. In the same way "-" is accepted here as a value, though standing alone it would
  // be rejected as positional.
  parse({"-kind", "-verbose", "-files", "-"});
  EXPECT_EQ(options.kind.value(), "-verbose");
  EXPECT_FALSE(options.verbose.given());
  EXPECT_EQ(options.files.values(), (std::vector<std::string>{"-"}));
}

TEST(CommandLine, InlineValueKeepsEverythingAfterTheFirstEquals) {
  TestOptions options;
  // "-files=" carries an inline value that happens to be empty, so the parser does not reach for a
  // following argument, and the list receives one empty string instead of staying empty.
  parse({"-kind=a=b", "-files="});
  EXPECT_EQ(options.kind.value(), "a=b");
  EXPECT_EQ(options.files.values(), (std::vector<std::string>{""}));
}

TEST(CommandLine, ListsSplitAtEveryCommaAndAppend) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> values;
  };
  // A value with n commas yields n + 1 pieces. For "," the first piece ends at index 0, the search
  // resumes at index 1, finds no comma, and the empty remainder becomes the second piece.
  const std::vector<Case> cases = {
      {{"-files=a,b", "-files=c"}, {"a", "b", "c"}},
      {{"-files=a,,b"}, {"a", "", "b"}},
      {{"-files=,"}, {"", ""}},
      {{"-files", "x,y", "--files=z"}, {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    TestOptions options;
    parse(c.args);
    EXPECT_EQ(options.files.values(), c.values) << c.args[0];
    EXPECT_TRUE(options.files.given()) << c.args[0];
  }
}

TEST(CommandLine, RepeatedOptionsKeepEachValueWhole) {
  TestOptions options;
  // The name is a prefix of "files", which is harmless because lookup compares whole names.
  support::cl::RepeatedOption file("file",
                                   {.help = "one file", .occurrence = Occurrence::ZeroOrMore});
  parse({"-file=a,b", "-file", "c", "--file=", "-file=d,"});
  EXPECT_EQ(file.values(), (std::vector<std::string>{"a,b", "c", "", "d,"}));
  EXPECT_TRUE(file.given());
}

TEST(CommandLine, AnAlternativeStandsInForARequiredOption) {
  const auto withOptions = [](std::vector<const char*> args, std::vector<std::string> one,
                              std::vector<std::string> many) {
    TestOptions options;
    support::cl::RepeatedOption oneOption("one",
                                          {.help = "one", .occurrence = Occurrence::ZeroOrMore});
    // Holds a pointer to oneOption, which is therefore declared first and destroyed last.
    support::cl::ListOption manyOption(
        "many", {.help = "many", .occurrence = Occurrence::OneOrMore, .alternative = &oneOption});
    parse(args);
    EXPECT_EQ(oneOption.values(), one) << args[0];
    EXPECT_EQ(manyOption.values(), many) << args[0];
  };
  withOptions({"-one=x"}, {"x"}, {});
  withOptions({"-many=x,y"}, {}, {"x", "y"});
  // EXPECT_EXIT runs the statement in a child process, so the parser's exit does not end the test
  // run. "-verbose" satisfies neither option, and the check for missing options runs only after
  // all arguments are consumed.
  EXPECT_EXIT(withOptions({"-verbose"}, {}, {}), testing::ExitedWithCode(1),
              "prog: error: for the -many option: must be specified at least once!");
}

TEST(CommandLine, FlagsAndDefaults) {
  {
    TestOptions options;
    parse({});
    EXPECT_FALSE(options.verbose.value());
    EXPECT_FALSE(options.verbose.given());
    EXPECT_EQ(options.kind.value(), "none");
    EXPECT_FALSE(options.kind.given());
    EXPECT_EQ(options.align.value(), 1u);
    EXPECT_TRUE(options.files.values().empty());
  }
  // The block above has ended, so its options are unregistered. With both sets alive, lookup would
  // return the first match and "--verbose" would set the older object.
  TestOptions options;
  parse({"--verbose"});
  EXPECT_TRUE(options.verbose.value());
  EXPECT_TRUE(options.verbose.given());
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  TestOptions options;
  parse({"-verbose", "--"});
  EXPECT_TRUE(options.verbose.value());
}
TEST(CommandLine, UnsignedNumbers) {
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t value;
  };
  // "0x" is too short to count as a prefix, so it is read as decimal and fails at the 'x'. "0x-1"
  // loses its prefix and then fails on the sign. "010" stays decimal, giving 10 and not 8.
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
    // Calling acceptValue directly returns the error text, where a parse would end the process.
    // The default 7 matches no valid case, so it shows that a rejected value leaves the old one in
    // place.
    support::cl::UInt32Option number("number-under-test", {}, 7);
    const std::string problem = number.acceptValue(c.text);
    EXPECT_EQ(problem.empty(), c.valid) << "'" << c.text << "': " << problem;
    EXPECT_EQ(number.value(), c.valid ? c.value : 7u) << "'" << c.text << "'";
    if (!c.valid) {
      EXPECT_NE(problem.find(std::string("'") + c.text + "'"), std::string::npos) << problem;
    }
  }
}

TEST(CommandLine, LocalOptionsLeaveTheRegistry) {
  {
    support::cl::Flag temporary("temporary", {});
    parse({"-temporary"});
    EXPECT_TRUE(temporary.given());
  }
  // The destructor has removed the flag, so the same argument is now unknown. The pattern needs to
  // match only part of the output, which goes on with a hint to try --help.
  EXPECT_EXIT(parse({"-temporary"}), testing::ExitedWithCode(1),
              "prog: error: unknown command line argument '-temporary'");
}

TEST(CommandLine, HidingKeepsOnlyTheCategory) {
  TestOptions options;
  support::cl::hideUnrelatedOptions(testCategory);
  EXPECT_TRUE(options.outsider.settings().hidden);
  EXPECT_FALSE(options.files.settings().hidden);
  EXPECT_FALSE(options.kind.settings().hidden);
}

TEST(CommandLine, HelpListsVisibleOptionsWithEveryHelpLine) {
  TestOptions options;
  // The help text ends in a line break on purpose: printEntry drops one, and the check for "\n\n"
  // below would catch an empty line if it did not.
  support::cl::Flag shown("shown",
                          {.help = "first line\nsecond line\n", .category = &testCategory});
  support::cl::Flag secret("secret", {.help = "never listed", .hidden = true});
  parse({});
  const std::string listing = helpListing();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(listing.rfind("OVERVIEW: test\n\nUSAGE: prog [options]\n\nOPTIONS:\n", 0), 0u)
      << listing;
  for (const char* expected : {"-files=<string>", "-align=<uint>", "-shown", "first line\n",
                               "second line\n", "-help", "-version", "@<file>"})
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << " in\n" << listing;
  EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\n\n", listing.find("OPTIONS:")), std::string::npos) << listing;
}

TEST(CommandLine, HelpLinesWrapAtBlanksWithinEightyColumns) {
  TestOptions options;
  const std::string longWord(70, 'x');
  const std::string help =
      "A line wider than the listing breaks at the last blank that lets it end within eighty "
      "columns\n"
      "  name - a value of a list, whose meaning goes on under itself when it is wrapped\n"
      "A short line stays as it is\n" +
      longWord;
  // The settings keep a view of the help text, not a copy, so the string must be declared before
  // the option and outlive it.
  support::cl::Flag wordy("wordy", {.help = help, .category = &testCategory});
  parse({});
  const std::string listing = helpListing();
  // The entry's text starts in column 19, after "  -files=<string>  ", which leaves 61.
  const std::string text(19, ' ');
  // The first piece is 59 characters, and " lets" would make 64, over the 61 available. The "name
  // - " line continues 9 columns further in, under the meaning. The 70-character word has no blank
  // to break at, so it is cut into 61 and 9, the first part filling exactly 80 columns.
  const std::string expected =
      "  -wordy           A line wider than the listing breaks at the last blank that\n" +
      text + "lets it end within eighty columns\n" + text +
      "  name - a value of a list, whose meaning goes on under\n" + text +
      "         itself when it is wrapped\n" + text + "A short line stays as it is\n" + text +
      longWord.substr(0, 61) + "\n" + text + longWord.substr(61) + "\n";
  EXPECT_NE(listing.find(expected), std::string::npos) << listing;
  // Checks every line of the listing, the general options included; the length excludes the line
  // break.
  std::size_t start = 0;
  for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << listing.substr(start, end - start);
}

} // namespace
