// quox-objcopy: copies an ELF or COFF object file and adds named sections to the copy.
//
// The offload bundler runs it to build a bundled object: the host object with one section
// per bundle, each flagged "readonly,exclude" so that the linker drops it from the final
// program. It understands the part of GNU objcopy's command line that this needs:
//
//   quox-objcopy [--add-section=NAME=FILE]... [--set-section-flags=NAME=FLAGS]... [--]
//                INPUT [OUTPUT]
//
// A section name may contain "=" (bundle IDs may): --set-section-flags splits at its last
// "=", since no flag name contains one, and --add-section prefers the split whose name a
// --set-section-flags argument also names, falling back to the first "=" as GNU objcopy
// does. Without OUTPUT the input is replaced. An "@file" argument stands for the arguments
// written in that file, as for GNU objcopy (cli/response_file.h); the offload bundler
// passes long command lines that way. Diagnostics are one "<argv[0]>: error: " line each,
// with exit status 1.
//
// What follows the command line (opening the files, adding the sections, writing the output
// atomically) is formats/object_copy.h, which the bundler also runs in its own process when
// the quox-objcopy it would start is this one.
#include "cli/response_file.h"
#include "formats/object_copy.h"
#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The name in the version text, and in diagnostics when the program was started without
// an argv[0].
constexpr std::string_view programName = "quox-objcopy";
constexpr std::string_view addSectionOption = "--add-section";
constexpr std::string_view setFlagsOption = "--set-section-flags";

constexpr std::string_view usageText =
    "Usage: quox-objcopy [options] [--] input [output]\n"
    "Copies an ELF or COFF object file and adds sections to the copy.\n"
    "Without an output file the input file is replaced.\n"
    "\n"
    "Options:\n"
    "  --add-section=NAME=FILE        Add section NAME with the contents of FILE\n"
    "  --set-section-flags=NAME=FLAGS Give the added section NAME the comma-separated\n"
    "                                 FLAGS: alloc, load, noload, readonly, debug,\n"
    "                                 code, data, rom, exclude, share, contents,\n"
    "                                 merge, strings\n"
    "  @FILE                          Read more arguments from FILE, as GNU objcopy\n"
    "                                 does\n"
    "  --help                         Print this help and exit (also -help, -h)\n"
    "  --version                      Print the version and exit\n";

struct CommandLine {
  // The raw NAME=FILE texts, in argument order.
  std::vector<std::string> addSections;
  // Flags by section name; a later argument for the same name wins.
  std::map<std::string, support::SectionFlags, std::less<>> sectionFlags;
  std::vector<std::string> files;
};

// argv[0], which begins every diagnostic line, as GNU tools and the bundler do.
std::string_view invokedAs = programName;
// The output file, once the command line has named it (a copy: it must outlive run()).
std::string writingTo;

int reportError(const support::Error& error) {
  for (const support::ErrorInfo& info : error.items()) {
    support::writeErrorLabel(invokedAs);
    const std::string line = info.message + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  return 1;
}

support::Error badFormat(std::string_view option, std::string_view argument) {
  return support::makeStringError("bad format for " + std::string(option) + ": '" +
                                  std::string(argument) + "'");
}

// The value of `argument` when it is `option=VALUE`, or of the next argument when it is
// `option` alone; nothing when it is another argument.
std::optional<std::string_view> optionValue(std::string_view option, std::string_view argument,
                                            std::size_t& index,
                                            const std::vector<std::string>& arguments) {
  if (!argument.starts_with(option))
    return std::nullopt;
  const std::string_view rest = argument.substr(option.size());
  if (rest.starts_with('='))
    return rest.substr(1);
  if (rest.empty() && index + 1 < arguments.size())
    return std::string_view(arguments[++index]);
  return std::nullopt;
}

support::Expected<CommandLine> parseCommandLine(const std::vector<std::string>& arguments,
                                                bool& exitEarly) {
  CommandLine line;
  bool positionalOnly = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (positionalOnly || argument == "-" || !argument.starts_with('-')) {
      line.files.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      positionalOnly = true;
      continue;
    }
    if (argument == "--help" || argument == "-help" || argument == "-h") {
      std::fwrite(usageText.data(), 1, usageText.size(), stdout);
      exitEarly = true;
      return line;
    }
    if (argument == "--version" || argument == "-V") {
      const std::string version = std::string(programName) + " version " BUNDLER_VERSION "\n";
      std::fwrite(version.data(), 1, version.size(), stdout);
      exitEarly = true;
      return line;
    }
    if (std::optional<std::string_view> value =
            optionValue(addSectionOption, argument, i, arguments)) {
      const std::size_t equals = value->find('=');
      if (equals == 0 || equals == std::string_view::npos || equals + 1 == value->size())
        return support::fail(badFormat(addSectionOption, argument));
      line.addSections.emplace_back(*value);
      continue;
    }
    if (std::optional<std::string_view> value =
            optionValue(setFlagsOption, argument, i, arguments)) {
      const std::size_t equals = value->rfind('=');
      if (equals == 0 || equals == std::string_view::npos)
        return support::fail(badFormat(setFlagsOption, argument));
      support::Expected<support::SectionFlags> flags =
          support::parseSectionFlags(value->substr(equals + 1));
      if (!flags)
        return support::fail(std::move(flags.error()));
      line.sectionFlags.insert_or_assign(std::string(value->substr(0, equals)), *flags);
      continue;
    }
    return support::fail(
        support::makeStringError("unrecognized option '" + std::string(argument) + "'"));
  }
  // The output is optional: without it the input is replaced.
  constexpr std::string_view operands =
      "expected an input file and, optionally, an output file (see --help)";
  if (line.files.empty())
    return support::fail(support::makeStringError(std::string(operands)));
  if (line.files.size() > 2)
    return support::fail(support::makeStringError("unexpected operand '" + line.files[2] +
                                                  "': " + std::string(operands)));
  return line;
}

// The position of the "=" that ends the section name in an --add-section value.
std::size_t nameEnd(std::string_view value, const CommandLine& line) {
  std::size_t best = value.find('=');
  for (std::size_t equals = best; equals != std::string_view::npos;
       equals = value.find('=', equals + 1)) {
    if (equals + 1 < value.size() && line.sectionFlags.contains(value.substr(0, equals)))
      best = equals;
  }
  return best;
}

int run(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr)
    invokedAs = argv[0];
  std::vector<std::string_view> given;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i)
    given.emplace_back(argv[i]);
  support::Expected<std::vector<std::string>> arguments = support::expandResponseFiles(given);
  if (!arguments)
    return reportError(arguments.error());
  bool exitEarly = false;
  support::Expected<CommandLine> parsed = parseCommandLine(*arguments, exitEarly);
  if (!parsed)
    return reportError(parsed.error());
  if (exitEarly)
    return 0;
  const CommandLine& line = *parsed;
  const std::string& inputPath = line.files[0];
  const std::string& outputPath = line.files.size() == 2 ? line.files[1] : line.files[0];
  writingTo = outputPath;

  std::vector<support::SectionFile> sections;
  sections.reserve(line.addSections.size());
  for (const std::string& value : line.addSections) {
    const std::size_t equals = nameEnd(value, line);
    support::SectionFile& section = sections.emplace_back();
    section.name = value.substr(0, equals);
    section.file = value.substr(equals + 1);
    if (auto flags = line.sectionFlags.find(section.name); flags != line.sectionFlags.end())
      section.flags = flags->second;
  }
  // Tens of thousands of sections are common (one per bundle), so each name is looked up
  // once rather than compared with every added section.
  std::unordered_set<std::string_view> added;
  added.reserve(sections.size());
  for (const support::SectionFile& section : sections)
    added.insert(section.name);
  for (const auto& [name, flags] : line.sectionFlags) {
    if (!added.contains(name))
      return reportError(support::makeStringError("--set-section-flags names section '" + name +
                                                  "', which is not being added"));
  }
  if (support::Error error = support::copyObjectAddingSectionFiles(inputPath, sections, outputPath))
    return reportError(error);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Memory can run out anywhere (a host object's section table may be huge), and the library
  // reports that by throwing: unwinding here removes the temporary output, and the failure
  // is one error line naming the output being made, as any other failure would be.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    const std::error_code outOfMemory = support::errnoCode(ENOMEM);
    return reportError(writingTo.empty()
                           ? support::makeStringError(outOfMemory.message(), outOfMemory)
                           : support::makeFileError(writingTo, outOfMemory));
  }
}
