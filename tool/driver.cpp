// The front end: start-up order, the table of modes, every check of the command line in its
// fixed order, dispatch and the error reporter.
//
// The checks run in the order compiler drivers have long relied on for their messages: the
// mode's conflicting switches, which options it needs and how many values each holds, then
// the values themselves, the targets and the host rule, then what the type and the targets
// must allow. Only after the last of them does a file get opened, so a command line that is
// wrong in two ways reports the same fault whatever the files are.
#include "tool/driver.h"

#include "cli/command_line.h"
#include "formats/compressed_envelope.h"
#include "formats/zstd_library.h"
#include "handlers/bundle_types.h"
#include "operations/archive_unbundle.h"
#include "operations/bundle.h"
#include "operations/embedded_unbundle.h"
#include "operations/list.h"
#include "operations/run_request.h"
#include "operations/unbundle.h"
#include "operations/verify.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/version.h"
#include "targets/target_list.h"
#include "targets/target_match.h"
#include "tool/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The switches that choose a mode, one bit each.
enum Switch : unsigned {
  unbundleSwitch = 1u << 0,
  listSwitch = 1u << 1,
  verifySwitch = 1u << 2,
  embeddedSwitch = 1u << 3,
};

struct SwitchOption {
  Switch bit;
  std::string_view name;
  const support::cl::Flag* flag;
};

// In the order in which a mode judges the switches it refuses.
constexpr SwitchOption switchOptions[] = {
    {unbundleSwitch, "-unbundle", &options::unbundle},
    {listSwitch, "-list", &options::list},
    {verifySwitch, "-verify", &options::verify},
    {embeddedSwitch, "-embedded", &options::embedded},
};

// How many file names (or targets) a mode takes from one option. Wherever a mode takes any,
// the option must be given.
enum class Names {
  None,         // the option holds no value
  One,          // exactly one
  Many,         // one or more
  OnePerTarget, // as many as -targets holds
  OnePerInput,  // as many as the inputs
};

// How many host targets a mode's targets may hold.
enum class HostRule {
  None,             // the mode takes no targets
  AtMostOne,        // reading: the host target is optional
  OneUnlessOnlyHip, // bundling: one, unless every target is GPU code of hip or hipv4
};

// One mode of the tool: what chooses it, which options it takes and how many values each,
// and the operation that runs it. A new mode is one row of `modes`; a new option that only
// some modes take is one column.
struct Mode {
  // The switches that choose it and the -type it needs (empty for any); the first row
  // whose switches are all given and whose type matches is the run's mode.
  unsigned switches;
  std::string_view type;
  // Switches of other modes that cannot come with it.
  unsigned refused;
  // How its messages name it: "for -list", "in bundling mode".
  const char* where;
  Names inputs;
  Names outputs;
  Names targets;
  HostRule hosts;
  // It writes a bundle file: -type=a is refused (an archive is only taken apart), and
  // -bundle-align, -compress and -compression-level take effect.
  bool writesBundle;
  // -list-format chooses what it prints; any other mode refuses the option.
  bool takesListFormat;
  // -match and -check-input-archive take effect; any other mode refuses them.
  bool matchesCodeObjects;
  // -embedded takes effect (with -type=bc): the inputs are programs, libraries or object
  // files carrying binary bundles; any other mode refuses it.
  bool readsEmbedded;
  // Its failures are findings about the inputs, each reported on its own line.
  bool reportsFindings;
  support::Error (*run)(const RunRequest&);
};

// clang-format off
constexpr Mode modes[] = {
    {.switches = verifySwitch, .type = "", .refused = unbundleSwitch | listSwitch,
     .where = "for -verify", .inputs = Names::Many,
     .outputs = Names::None, .targets = Names::None, .hosts = HostRule::None,
     .writesBundle = false, .takesListFormat = false, .matchesCodeObjects = false,
     .readsEmbedded = true, .reportsFindings = true, .run = runVerify},
    {.switches = listSwitch, .type = "", .refused = unbundleSwitch,
     .where = "for -list", .inputs = Names::One,
     .outputs = Names::None, .targets = Names::None, .hosts = HostRule::None,
     .writesBundle = false, .takesListFormat = true, .matchesCodeObjects = false,
     .readsEmbedded = true, .reportsFindings = false, .run = runList},
    {.switches = unbundleSwitch | embeddedSwitch, .type = "", .refused = 0,
     .where = "in unbundling mode", .inputs = Names::One,
     .outputs = Names::OnePerTarget, .targets = Names::Many, .hosts = HostRule::AtMostOne,
     .writesBundle = false, .takesListFormat = false, .matchesCodeObjects = true,
     .readsEmbedded = true, .reportsFindings = false, .run = runEmbeddedUnbundle},
    {.switches = unbundleSwitch, .type = "a", .refused = 0,
     .where = "in unbundling mode", .inputs = Names::One,
     .outputs = Names::OnePerTarget, .targets = Names::Many, .hosts = HostRule::AtMostOne,
     .writesBundle = false, .takesListFormat = false, .matchesCodeObjects = true,
     .readsEmbedded = false, .reportsFindings = false, .run = runArchiveUnbundle},
    {.switches = unbundleSwitch, .type = "", .refused = 0,
     .where = "in unbundling mode", .inputs = Names::One,
     .outputs = Names::OnePerTarget, .targets = Names::Many, .hosts = HostRule::AtMostOne,
     .writesBundle = false, .takesListFormat = false, .matchesCodeObjects = false,
     .readsEmbedded = false, .reportsFindings = false, .run = runUnbundle},
    {.switches = 0, .type = "", .refused = 0,
     .where = "in bundling mode", .inputs = Names::Many,
     .outputs = Names::One, .targets = Names::OnePerInput, .hosts = HostRule::OneUnlessOnlyHip,
     .writesBundle = true, .takesListFormat = false, .matchesCodeObjects = false,
     .readsEmbedded = false, .reportsFindings = false, .run = runBundle},
};
// clang-format on

const Mode& chooseMode() {
  unsigned given = 0;
  for (const SwitchOption& option : switchOptions)
    if (option.flag->value())
      given |= option.bit;
  for (const Mode& mode : modes)
    if ((mode.switches & given) == mode.switches &&
        (mode.type.empty() || mode.type == options::type.value()))
      return mode;
  return modes[std::size(modes) - 1]; // not reached: the last row needs nothing
}

// "-list" for a mode chosen by -list.
std::string_view switchName(unsigned switches) {
  std::string_view name;
  for (const SwitchOption& option : switchOptions)
    if (switches & option.bit)
      name = option.name;
  return name;
}

support::Error usageError(std::string message) {
  return support::makeStringError(std::move(message), support::invalidArgumentCode());
}

// The file names of -inputs, or of -input when that is how they were given (the two never
// come together: the first check).
const std::vector<std::string>& inputNames() {
  return options::input.given() ? options::input.values() : options::inputs.values();
}
const std::vector<std::string>& outputNames() {
  return options::output.given() ? options::output.values() : options::outputs.values();
}

constexpr std::pair<std::string_view, ListFormat> listFormats[] = {
    {"plain", ListFormat::Plain},
    {"table", ListFormat::Table},
    {"json", ListFormat::Json},
};

std::optional<ListFormat> findListFormat(std::string_view name) {
  for (const auto& [formatName, format] : listFormats)
    if (formatName == name)
      return format;
  return std::nullopt;
}

// Which options are given and how many values each holds, as the mode takes them.
support::Error checkOptionCounts(const Mode& mode) {
  // The file names come either as comma lists (-inputs, -outputs) or one per option
  // (-input, -output), never both ways for the same side.
  if (options::inputs.given() && options::input.given())
    return usageError("-input and -inputs cannot be used together");
  if (options::outputs.given() && options::output.given())
    return usageError("-output and -outputs cannot be used together");

  for (const SwitchOption& option : switchOptions)
    if ((mode.refused & option.bit) && option.flag->value())
      return usageError(std::string(option.name) + " and " +
                        std::string(switchName(mode.switches)) + " cannot be used together");
  if (mode.outputs != Names::None && !options::outputs.given() && !options::output.given())
    return usageError("for the --outputs option: must be specified at least once!");
  if (mode.targets != Names::None && !options::targets.given())
    return usageError("for the --targets option: must be specified at least once!");
  if (mode.writesBundle && options::type.value() == "a")
    return usageError("Archive files are only supported for unbundling");

  const std::size_t inputs = inputNames().size();
  const std::size_t outputs = outputNames().size();
  const std::size_t targets = options::targets.size();
  if (mode.inputs == Names::One && inputs != 1)
    return usageError(std::string("only one input file supported ") + mode.where);
  if (mode.outputs == Names::None && outputs != 0)
    return usageError(std::string(options::output.given() ? "-output" : "-outputs") +
                      " option is invalid " + mode.where);
  if (mode.outputs == Names::One && outputs != 1)
    return usageError(std::string("only one output file supported ") + mode.where);
  if (mode.outputs == Names::OnePerTarget && outputs != targets)
    return usageError(std::string("number of output files and targets should match ") + mode.where);
  if (mode.targets == Names::None && targets != 0)
    return usageError(std::string("-targets option is invalid ") + mode.where);
  if (mode.targets == Names::OnePerInput && targets != inputs)
    return usageError(std::string("number of input files and targets should match ") + mode.where);
  return support::Error::success();
}

// The values of the options the mode takes, each parsed once into the run's settings; an
// option the mode refuses fails here.
support::Expected<RunRequest::Settings> settingsOfValues(const Mode& mode, const char* argv0) {
  RunRequest::Settings settings;
  if (mode.writesBundle) {
    // Aligning an offset needs an alignment of at least 1.
    const std::optional<BundleAlignment> alignment =
        BundleAlignment::of(options::bundleAlign.value());
    if (!alignment)
      return support::fail(usageError("-bundle-align must be at least 1"));
    settings.alignment = *alignment;
    // Only zstd knows its levels, and a run that neither compresses nor names a level does
    // not load it (the default level is one of them).
    if (options::compress || options::compressionLevel.given()) {
      if (support::Error error = support::loadZstd())
        return support::fail(std::move(error));
      const int level = options::compressionLevel.value();
      if (level < support::minCompressionLevel() || level > support::maxCompressionLevel())
        return support::fail(usageError("-compression-level must be between " +
                                        std::to_string(support::minCompressionLevel()) + " and " +
                                        std::to_string(support::maxCompressionLevel())));
      if (options::compress)
        settings.compression = support::CompressionSettings{.level = level};
    }
  }

  if (mode.takesListFormat) {
    const std::optional<ListFormat> format = findListFormat(options::listFormat.value());
    if (!format)
      return support::fail(usageError("-list-format must be plain, table or json, not '" +
                                      options::listFormat.value() + "'"));
    settings.listFormat = *format;
  } else if (options::listFormat.given()) {
    // Anywhere but in listing the option would be silently ignored.
    return support::fail(usageError("-list-format is only valid for listing (-list)"));
  }

  if (options::embedded) {
    if (!mode.readsEmbedded)
      return support::fail(usageError("-embedded is only valid for -list, -unbundle and -verify"));
    if (options::type.value() != "bc")
      return support::fail(
          usageError("-embedded is only valid with -type=bc, the form that is embedded"));
    settings.embedded = true;
  }

  if (mode.matchesCodeObjects) {
    const std::optional<MatchMode> match = parseMatchMode(options::match.value());
    if (!match)
      return support::fail(
          usageError("-match must be exact or target-id, not '" + options::match.value() + "'"));
    settings.match = *match;
    settings.checkInputArchive = options::checkInputArchive.value();
  } else if (options::match.given()) {
    return support::fail(usageError(
        "-match is only valid for unbundling an archive (-type=a) or with -embedded"));
  } else if (options::checkInputArchive.given()) {
    return support::fail(
        usageError("-check-input-archive is only valid for unbundling an archive (-type=a) or "
                   "with -embedded"));
  }

  settings.type = options::type.value();
  settings.targets = options::targets.values();
  settings.inputs = inputNames();
  settings.outputs = outputNames();
  settings.allowMissingBundles = options::allowMissingBundles.value();
  settings.printCommandsOnly = options::printExternalCommands.value();
  if (options::verbose)
    settings.log = support::VerboseLog(argv0);
  settings.toolPath = argv0;
  settings.objcopyPath = options::objcopy.value();
  // Asked of the system only by a run that may look for quox-objcopy beside it.
  if (mode.writesBundle && settings.type == "o" && settings.objcopyPath.empty())
    settings.executablePath = support::runningExecutable();
  return settings;
}

// The checks of the request's parsed targets, then of what the type and the targets allow.
support::Error checkRequest(const Mode& mode, const RunRequest& request) {
  const RunRequest::Settings& settings = request.settings();
  if (mode.hosts != HostRule::None) {
    if (support::Error error = validateTargets(settings.targets, request.parsedTargets()))
      return error;
    const std::size_t hosts = request.hostCount();
    const bool hostRuleBroken = mode.hosts == HostRule::OneUnlessOnlyHip
                                    ? hosts != 1 && !request.onlyHipTargets()
                                    : hosts > 1;
    if (hostRuleBroken)
      return usageError("expecting exactly one host target but got " + std::to_string(hosts));
  }
  if (support::Error error = checkFileType(settings.type))
    return error;
  if (mode.writesBundle)
    if (support::Error error = checkBundleIDsStorable(settings.type, settings.targets))
      return error;
  // Standard input can be read once: named twice, its second reading would be empty.
  if (std::count(settings.inputs.begin(), settings.inputs.end(), "-") > 1)
    return usageError("standard input ('-') is named more than once among the inputs; it can "
                      "be read only once");
  // Standard output is one stream: two outputs written there would run together.
  if (std::count(settings.outputs.begin(), settings.outputs.end(), "-") > 1)
    return usageError("standard output ('-') is named more than once among the outputs; it "
                      "can take only one");
  return support::Error::success();
}

// Memory can run out anywhere below (an input's index may be as large as the input), and the
// library reports that by throwing. That is a failure of the run like any other: it unwinds
// here, which removes every temporary file on the way, and becomes one error line naming the
// file the run was making (bundling) or reading (every other mode), instead of an abort.
// Memory that a worker thread could not have comes back as an error value naming no file,
// and is named the same way.
support::Error runOperation(const Mode& mode, const RunRequest& request) {
  const auto outOfMemory = [&] {
    const RunRequest::Settings& settings = request.settings();
    const std::string& concerned =
        mode.writesBundle ? settings.outputs.front() : settings.inputs.front();
    return support::makeFileError(concerned, support::errnoCode(ENOMEM));
  };
  try {
    support::Error error = mode.run(request);
    if (support::isUnnamedOutOfMemory(error))
      return outOfMemory();
    return error;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

void printToolVersion(std::FILE* out) {
  const std::string line = support::fullVersionText("bramo-offload-bundler") + '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

// "<argv[0]>: error: " and every message of `error`, one per line, on standard error; then
// ends the process with status 1. Standard output is flushed first, so that listing output
// written before the failure is not lost.
[[noreturn]] void exitWithError(const char* const* argv, const support::Error& error) {
  std::fflush(stdout);
  support::writeErrorLabel(argv[0]);
  support::logAllErrors(error, stderr);
  std::exit(1);
}

// The faults -verify found, each on its own line after "<argv[0]>: error: ", so that every
// line names the tool, the file and the place on its own (as compilers' diagnostics do); then
// ends the process with status 1.
[[noreturn]] void exitWithFindings(const char* const* argv, const support::Error& findings) {
  std::fflush(stdout);
  for (const support::ErrorInfo& finding : findings.items()) {
    if (support::isReported(finding))
      continue;
    support::writeErrorLabel(argv[0]);
    std::fwrite(finding.message.data(), 1, finding.message.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  std::exit(1);
}

int runCommandLine(int argc, const char* const* argv) {
  support::installStackTracePrinter(argv[0]);
  support::cl::hideUnrelatedOptions(options::optionCategory);
  support::cl::setVersionPrinter(printToolVersion);
  support::cl::parseCommandLineOptions(argc, argv, toolOverview);

  if (options::help) {
    support::cl::printHelp();
    return 0;
  }

  const Mode& mode = chooseMode();
  if (support::Error error = checkOptionCounts(mode))
    exitWithError(argv, error);
  support::Expected<RunRequest::Settings> settings = settingsOfValues(mode, argv[0]);
  if (!settings)
    exitWithError(argv, settings.error());
  const RunRequest request(std::move(*settings));
  if (support::Error error = checkRequest(mode, request))
    exitWithError(argv, error);

  if (support::Error error = runOperation(mode, request)) {
    if (mode.reportsFindings)
      exitWithFindings(argv, error);
    exitWithError(argv, error);
  }
  return 0;
}

} // namespace

int bundlerMain(int argc, const char* const* argv) {
  // Without a program name (an exec with an empty argument vector) the reports still need
  // one.
  static const char* const unnamed[] = {"bramo-offload-bundler", nullptr};
  if (argc < 1 || argv[0] == nullptr) {
    argc = 1;
    argv = unnamed;
  }
  // Memory that runs out before there is a run to name (a command line or response file
  // too large to hold) still ends with one error line.
  try {
    return runCommandLine(argc, argv);
  } catch (const std::bad_alloc&) {
    exitWithError(argv, support::makeStringError(support::errnoCode(ENOMEM).message(),
                                                 support::errnoCode(ENOMEM)));
  }
}
