// The option parser: the process-wide registry of option objects, the one parse of the
// command line, and the help listing.
//
// Option objects register themselves while static initialisation runs, so the registry is a
// function-local static that exists before the first of them. The parser never keeps a
// partial result around: the first rejected argument ends the process with one diagnostic
// line, because the tool has nothing sensible to do with half a command line.
//
// Choices of this parser:
// - `-name value` takes the next argument as the value whatever it looks like, so
//   `-inputs -` names standard input and `-type -list` sets the type to "-list".
// - A lone "--" ends the options; the tool takes no positional arguments, so anything after
//   it is rejected, and a trailing "--" changes nothing. A lone "-" is a positional argument
//   and is rejected.
// - Unsigned numbers are decimal ("010" is ten) or hexadecimal after "0x"/"0X"; no sign, no
//   blanks, at most 4294967295.
// - Help and version requests act when the parser reaches them, like any other argument, so
//   `-help` needs no `-type`; a diagnostic for an earlier argument wins over them.
// - Response files are expanded first, everywhere after the program name (values and
//   arguments after "--" included), as GNU tools do; the parser then sees only their
//   arguments.
// - An unknown option whose name is a small edit away from a visible option's (a typo, a
//   swapped pair of letters, a wrong case) is answered with that option's name as well.
#include "cli/command_line.h"

#include "platform/error.h"
#include "cli/response_file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace support::cl {
namespace {

struct ParserState {
  std::vector<Option*> options;
  VersionPrinter versionPrinter = nullptr;
  std::string programName;
  std::string overview;
};

ParserState& state() {
  static ParserState instance;
  return instance;
}

bool isSingleValued(const Option& option) {
  const Occurrence occurrence = option.settings().occurrence;
  return occurrence == Occurrence::Optional || occurrence == Occurrence::Required;
}

bool isMandatory(const Option& option) {
  const Occurrence occurrence = option.settings().occurrence;
  return occurrence == Occurrence::Required || occurrence == Occurrence::OneOrMore;
}

// A mandatory option is missing when neither it nor its stand-in occurred.
bool isMissing(const Option& option) {
  const Option* alternative = option.settings().alternative;
  return isMandatory(option) && !option.given() &&
         (alternative == nullptr || !alternative->given());
}

Option* findOption(std::string_view name) {
  for (Option* option : state().options)
    if (option->name() == name)
      return option;
  return nullptr;
}

[[noreturn]] void rejectCommandLine(std::string_view argv0, std::string_view message) {
  std::fflush(stdout);
  writeErrorLabel(argv0);
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

std::string optionMessage(std::string_view name, std::string_view text) {
  std::string message = "for the -";
  message += name;
  message += " option: ";
  message += text;
  return message;
}

[[noreturn]] void printVersionAndExit() {
  if (state().versionPrinter != nullptr) {
    state().versionPrinter(stdout);
  } else {
    const std::string line = state().programName + " (no version information)\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  std::exit(0);
}

[[noreturn]] void printHelpAndExit() {
  printHelp();
  std::exit(0);
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "-name=<string>" and the like: what the user types, with the value's kind.
std::string synopsis(const Option& option) {
  std::string text = "-";
  text += option.name();
  if (dynamic_cast<const UInt32Option*>(&option) != nullptr)
    text += "=<uint>";
  else if (dynamic_cast<const Int32Option*>(&option) != nullptr)
    text += "=<int>";
  else if (option.takesValue())
    text += "=<string>";
  return text;
}

// The listing fits a terminal of this many columns.
constexpr std::size_t listingWidth = 80;

// Where the text of a help line goes on when the line is wrapped: under its own first word
// or, for a "name - what it means" line of a list of values, under the meaning.
std::size_t hangingIndent(std::string_view line) {
  const std::size_t text = std::min(line.find_first_not_of(' '), line.size());
  const std::size_t blank = std::min(line.find(' ', text), line.size());
  const std::size_t after = std::min(line.find_first_not_of(' ', blank), line.size());
  if (line.substr(after).starts_with("- "))
    return after + 2;
  return text;
}

// One line of help text as the lines of at most `room` columns it takes, broken at blanks
// (a word longer than a line is cut). A line that fits stays as it is.
std::vector<std::string> wrapLine(std::string_view line, std::size_t room) {
  if (line.size() <= room)
    return {std::string(line)};
  std::size_t hang = hangingIndent(line);
  if (hang > room / 2)
    hang = 0;
  std::vector<std::string> pieces;
  std::size_t i = std::min(line.find_first_not_of(' '), line.size());
  std::string current(i, ' ');
  bool hasWord = false;
  std::string_view gap;
  while (i < line.size()) {
    const std::size_t wordEnd = std::min(line.find(' ', i), line.size());
    std::string_view word = line.substr(i, wordEnd - i);
    const std::size_t next = std::min(line.find_first_not_of(' ', wordEnd), line.size());
    if (hasWord && current.size() + gap.size() + word.size() > room) {
      pieces.push_back(std::move(current));
      current.assign(hang, ' ');
      hasWord = false;
    }
    if (hasWord)
      current += gap;
    while (current.size() + word.size() > room) {
      const std::size_t take = room - current.size();
      current += word.substr(0, take);
      word.remove_prefix(take);
      pieces.push_back(std::move(current));
      current.assign(hang, ' ');
    }
    current += word;
    hasWord = true;
    gap = line.substr(wordEnd, next - wordEnd);
    i = next;
  }
  pieces.push_back(std::move(current));
  return pieces;
}

// One entry of the listing: the synopsis, then the help text from the column after it, each
// of its lines wrapped to the listing's width. A trailing line break of the help text adds
// no empty line.
void printEntry(std::string& listing, std::string_view synopsisText, std::string_view help,
                std::size_t column) {
  const std::size_t textColumn = column + 4;
  const std::size_t room = listingWidth > textColumn + 20 ? listingWidth - textColumn : 20;
  std::string entry = "  ";
  entry += synopsisText;
  entry.append(column - synopsisText.size() + 2, ' ');
  if (!help.empty() && help.back() == '\n')
    help.remove_suffix(1);
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t end = help.find('\n', start);
    const std::string_view line =
        help.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    for (const std::string& piece : wrapLine(line, room)) {
      if (!first)
        entry.append(textColumn, ' ');
      first = false;
      entry += piece;
      entry += '\n';
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  listing += entry;
}

// The edit distance between `a` and `b`, counting an insertion, a deletion, a substitution
// and a swap of two neighbouring characters as one edit each (optimal string alignment),
// or `limit + 1` once it is certain to exceed `limit`.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit)
    return limit + 1;
  // Three rows of the usual table: two back, the previous one and the current one.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[b.size()], limit + 1);
}

constexpr std::string_view helpSynopsis = "-help";
constexpr std::string_view helpHelp = "Display available options (also --help)";
constexpr std::string_view versionSynopsis = "-version";
constexpr std::string_view versionHelp = "Display the version of this program (also --version)";
constexpr std::string_view responseFileSynopsis = "@<file>";
constexpr std::string_view responseFileHelp =
    "Read more arguments from <file>: whitespace\n"
    "separates them, quotes group, a backslash takes the\n"
    "next character literally";

// The visible option, or general option, whose name is closest to `name` within a few edits:
// two for names of four characters or more, one for three, none for shorter ones, where a
// single edit would reach nearly any short name. Empty when none is that close; ties go to
// the option registered first.
std::string_view closestOptionName(std::string_view name) {
  if (name.size() < 3)
    return {};
  const std::size_t limit = name.size() == 3 ? 1 : 2;
  std::string_view best;
  std::size_t bestDistance = limit + 1;
  auto consider = [&](std::string_view candidate) {
    const std::size_t distance = editDistance(name, candidate, limit);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  };
  for (const Option* option : state().options)
    if (!option->settings().hidden)
      consider(option->name());
  consider("help");
  consider("version");
  return best;
}

} // namespace

Option::Option(std::string_view name, OptionSettings settings) : name_(name), settings_(settings) {
  state().options.push_back(this);
}

Option::~Option() {
  std::vector<Option*>& options = state().options;
  options.erase(std::remove(options.begin(), options.end(), this), options.end());
}

std::string Flag::acceptValue(std::string_view) {
  value_ = true;
  return {};
}

std::string TextOption::acceptValue(std::string_view value) {
  value_.assign(value);
  return {};
}

std::string UInt32Option::acceptValue(std::string_view value) {
  int base = 10;
  std::string_view digits = value;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint32_t parsed = 0;
  const char* const end = digits.data() + digits.size();
  // from_chars accepts no sign, no blanks and no prefix of its own, and reports overflow.
  const auto [stop, status] = std::from_chars(digits.data(), end, parsed, base);
  if (digits.empty() || status != std::errc() || stop != end) {
    std::string message = "'";
    message += value;
    message += "' value invalid for uint argument!";
    return message;
  }
  value_ = parsed;
  return {};
}

std::string Int32Option::acceptValue(std::string_view value) {
  std::int32_t parsed = 0;
  const char* const end = value.data() + value.size();
  // from_chars takes a leading '-' but no '+', no blanks, and reports overflow.
  const auto [stop, status] = std::from_chars(value.data(), end, parsed);
  if (value.empty() || status != std::errc() || stop != end) {
    std::string message = "'";
    message += value;
    message += "' value invalid for int argument!";
    return message;
  }
  value_ = parsed;
  return {};
}

std::string ListOption::acceptValue(std::string_view value) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      values_.emplace_back(value.substr(start));
      return {};
    }
    values_.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string RepeatedOption::acceptValue(std::string_view value) {
  values_.emplace_back(value);
  return {};
}

void hideUnrelatedOptions(const OptionCategory& category) {
  for (Option* option : state().options)
    if (option->settings().category != &category)
      option->setHidden(true);
}

void setVersionPrinter(VersionPrinter printer) {
  state().versionPrinter = printer;
}

void parseCommandLineOptions(int argc, const char* const* argv, std::string_view overview) {
  const std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  state().programName = baseName(argv0);
  state().overview = overview;

  std::vector<std::string_view> given;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i)
    given.emplace_back(argv[i]);
  Expected<std::vector<std::string>> expanded = expandResponseFiles(given);
  if (!expanded)
    rejectCommandLine(argv0, expanded.error().message());
  const std::vector<std::string>& args = *expanded;

  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      std::string message = "unexpected positional argument '";
      message += arg;
      message += "' (this tool takes options only)";
      rejectCommandLine(argv0, message);
    }

    std::string_view body = arg.substr(arg.starts_with("--") ? 2 : 1);
    const std::size_t equals = body.find('=');
    const bool inlineValue = equals != std::string_view::npos;
    const std::string_view name = body.substr(0, equals);
    std::string_view value = inlineValue ? body.substr(equals + 1) : std::string_view();

    Option* option = name.empty() ? nullptr : findOption(name);
    if (option == nullptr) {
      const bool general = name == "help" || name == "version";
      if (general && inlineValue)
        rejectCommandLine(argv0, optionMessage(name, "does not take a value"));
      if (name == "help")
        printHelpAndExit();
      if (name == "version")
        printVersionAndExit();
      std::string message = "unknown command line argument '";
      message += arg;
      message += "'; try '";
      message += argv0;
      message += " --help'";
      if (const std::string_view near = closestOptionName(name); !near.empty()) {
        message += "; did you mean '";
        message += arg.substr(0, arg.size() - body.size());
        message += near;
        message += "'?";
      }
      rejectCommandLine(argv0, message);
    }

    if (!option->takesValue()) {
      if (inlineValue)
        rejectCommandLine(argv0, optionMessage(name, "does not take a value"));
    } else if (!inlineValue) {
      if (i + 1 >= args.size())
        rejectCommandLine(argv0, optionMessage(name, "requires a value!"));
      value = args[++i];
    }

    if (isSingleValued(*option) && option->given())
      rejectCommandLine(argv0, optionMessage(name, "may only occur zero or one times!"));
    const std::string problem = option->acceptValue(value);
    if (!problem.empty())
      rejectCommandLine(argv0, optionMessage(name, problem));
    option->noteOccurrence();
  }

  for (const Option* option : state().options)
    if (isMissing(*option))
      rejectCommandLine(argv0, optionMessage(option->name(), "must be specified at least once!"));
}

void printHelp() {
  const ParserState& parser = state();
  std::string_view overview = parser.overview;
  if (!overview.empty() && overview.back() == '\n')
    overview.remove_suffix(1);
  std::string listing = "OVERVIEW: ";
  listing += overview;
  listing += "\n\nUSAGE: ";
  listing += parser.programName;
  listing += " [options]\n\nOPTIONS:\n";

  std::size_t column = std::max(helpSynopsis.size(), versionSynopsis.size());
  for (const Option* option : parser.options)
    if (!option->settings().hidden)
      column = std::max(column, synopsis(*option).size());

  for (const Option* option : parser.options)
    if (!option->settings().hidden)
      printEntry(listing, synopsis(*option), option->settings().help, column);
  printEntry(listing, helpSynopsis, helpHelp, column);
  printEntry(listing, versionSynopsis, versionHelp, column);
  printEntry(listing, responseFileSynopsis, responseFileHelp, column);
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  std::fflush(stdout);
}

} // namespace support::cl
