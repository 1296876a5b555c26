// The front end: start-up order, the mode checks with their messages, target validation,
// the host rule, dispatch and the error reporter.
#include "tool/driver.h"

#include "operations/archive_unbundle.h"
#include "operations/bundle.h"
#include "operations/list.h"
#include "operations/unbundle.h"
#include "operations/verify.h"
#include "cli/command_line.h"
#include "formats/compressed_envelope.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/version.h"
#include "targets/target_list.h"
#include "targets/target_match.h"
#include "tool/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace {

support::Error usageError(std::string message) {
  return support::makeStringError(std::move(message), support::invalidArgumentCode());
}

// The file names of -inputs, or of -input when that is how they were given (the two never
// come together: checkFileOptionForms).
const std::vector<std::string>& inputNames() {
  return options::input.given() ? options::input.values() : options::inputs.values();
}
const std::vector<std::string>& outputNames() {
  return options::output.given() ? options::output.values() : options::outputs.values();
}
bool outputsGiven() {
  return options::outputs.given() || options::output.given();
}

} // namespace

support::Error checkFileOptionForms() {
  if (options::inputs.given() && options::input.given())
    return usageError("-input and -inputs cannot be used together");
  if (options::outputs.given() && options::output.given())
    return usageError("-output and -outputs cannot be used together");
  return support::Error::success();
}

void printToolVersion(std::ostream& os) {
  os << support::fullVersionText("bramo-offload-bundler") << '\n';
}

namespace {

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

// Only listing has a format; anywhere else the option would be silently ignored.
support::Error checkNoListFormat() {
  if (options::listFormat.given())
    return usageError("-list-format is only valid for listing (-list)");
  return support::Error::success();
}

} // namespace

support::Error checkListingOptions() {
  if (options::unbundle)
    return usageError("-unbundle and -list cannot be used together");
  if (inputNames().size() != 1)
    return usageError("only one input file supported for -list");
  if (!outputNames().empty())
    return usageError(options::output.given() ? "-output option is invalid for -list"
                                              : "-outputs option is invalid for -list");
  if (options::targets.size() != 0)
    return usageError("-targets option is invalid for -list");
  if (!findListFormat(options::listFormat.value()))
    return usageError("-list-format must be plain, table or json, not '" +
                      options::listFormat.value() + "'");
  return support::Error::success();
}

support::Error checkVerifyOptions() {
  if (options::unbundle)
    return usageError("-unbundle and -verify cannot be used together");
  if (options::list)
    return usageError("-list and -verify cannot be used together");
  if (!outputNames().empty())
    return usageError(options::output.given() ? "-output option is invalid for -verify"
                                              : "-outputs option is invalid for -verify");
  if (options::targets.size() != 0)
    return usageError("-targets option is invalid for -verify");
  return checkNoListFormat();
}

support::Error checkBundlingOrUnbundlingOptions() {
  if (!outputsGiven())
    return usageError("for the --outputs option: must be specified at least once!");
  if (!options::targets.given())
    return usageError("for the --targets option: must be specified at least once!");

  const bool unbundling = options::unbundle.value();
  if (unbundling) {
    if (inputNames().size() != 1)
      return usageError("only one input file supported in unbundling mode");
    if (outputNames().size() != options::targets.size())
      return usageError("number of output files and targets should match in unbundling mode");
  } else {
    if (options::type.value() == "a")
      return usageError("Archive files are only supported for unbundling");
    if (outputNames().size() != 1)
      return usageError("only one output file supported in bundling mode");
    if (options::targets.size() != inputNames().size())
      return usageError("number of input files and targets should match in bundling mode");
    // Aligning an offset needs an alignment of at least 1; refuse before anything is written.
    if (options::bundleAlign.value() == 0)
      return usageError("-bundle-align must be at least 1");
    const int level = options::compressionLevel.value();
    if (level < support::minCompressionLevel() || level > support::maxCompressionLevel())
      return usageError("-compression-level must be between " +
                        std::to_string(support::minCompressionLevel()) + " and " +
                        std::to_string(support::maxCompressionLevel()));
  }

  return checkNoListFormat();
}

support::Error checkArchiveOptions(RunMode mode) {
  const bool archiveUnbundling = mode == RunMode::ArchiveUnbundle;
  if (options::match.given() && !archiveUnbundling)
    return usageError("-match is only valid for unbundling an archive (-type=a)");
  if (options::checkInputArchive.given() && !archiveUnbundling)
    return usageError("-check-input-archive is only valid for unbundling an archive (-type=a)");
  if (!parseMatchMode(options::match.value()))
    return usageError("-match must be exact or target-id, not '" + options::match.value() + "'");
  return support::Error::success();
}

support::Error checkTargets(const RunRequest& request) {
  if (support::Error error = validateTargets(request.targets(), request.parsedTargets()))
    return error;
  const std::size_t hosts = request.hostCount();
  const bool hostRuleBroken =
      request.mode() == RunMode::Bundle ? hosts != 1 && !request.onlyHipTargets() : hosts > 1;
  if (hostRuleBroken)
    return usageError("expecting exactly one host target but got " + std::to_string(hosts));
  return support::Error::success();
}

RunRequest::Settings settingsFromOptions(RunMode mode, const char* argv0) {
  RunRequest::Settings settings;
  settings.mode = mode;
  settings.type = options::type.value();
  settings.targets = options::targets.values();
  settings.inputs = inputNames();
  settings.outputs = outputNames();
  // Checked before: only bundling mode reads the alignment, and it refuses 0.
  settings.alignment =
      BundleAlignment::of(options::bundleAlign.value()).value_or(BundleAlignment());
  settings.allowMissingBundles = options::allowMissingBundles.value();
  // Checked before: the value names a mode.
  settings.match = parseMatchMode(options::match.value()).value_or(MatchMode::Exact);
  settings.checkInputArchive = options::checkInputArchive.value();
  // Checked before, in listing mode; elsewhere the option is absent.
  settings.listFormat = findListFormat(options::listFormat.value()).value_or(ListFormat::Plain);
  settings.printCommandsOnly = options::printExternalCommands.value();
  if (options::compress)
    settings.compression = support::CompressionSettings{.level = options::compressionLevel.value()};
  if (options::verbose)
    settings.log = support::VerboseLog(argv0);
  settings.toolPath = argv0;
  settings.executablePath = support::runningExecutable();
  settings.objcopyPath = options::objcopy.value();
  return settings;
}

namespace {

support::Error dispatchOperation(const RunRequest& request) {
  switch (request.mode()) {
  case RunMode::List:
    return runList(request);
  case RunMode::Bundle:
    return runBundle(request);
  case RunMode::Unbundle:
    return runUnbundle(request);
  case RunMode::ArchiveUnbundle:
    return runArchiveUnbundle(request);
  case RunMode::Verify:
    return runVerify(request);
  }
  return support::Error::success();
}

} // namespace

// Memory can run out anywhere below (an input's index may be as large as the input), and the
// library reports that by throwing. That is a failure of the run like any other: it unwinds
// here, which removes every temporary file on the way, and becomes one error line naming the
// file the run was making (bundling) or reading (every other mode), instead of an abort.
support::Error runOperation(const RunRequest& request) {
  try {
    return dispatchOperation(request);
  } catch (const std::bad_alloc&) {
    const std::string& concerned =
        request.mode() == RunMode::Bundle ? request.outputs().front() : request.inputs().front();
    return support::makeFileError(concerned, support::errnoCode(ENOMEM));
  }
}

void exitWithError(const char* const* argv, const support::Error& error) {
  std::cout.flush();
  std::fflush(stdout);
  support::writeErrorLabel(argv[0]);
  support::logAllErrors(error, std::cerr);
  std::cerr.flush();
  std::exit(1);
}

void exitWithFindings(const char* const* argv, const support::Error& findings) {
  std::fflush(stdout);
  for (const support::ErrorInfo& finding : findings.items()) {
    support::writeErrorLabel(argv[0]);
    std::fwrite(finding.message.data(), 1, finding.message.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  std::exit(1);
}

namespace {

int runCommandLine(int argc, const char* const* argv) {
  support::installStackTracePrinter(argv[0]);
  support::cl::hideUnrelatedOptions(options::optionCategory);
  support::cl::setVersionPrinter(printToolVersion);
  support::cl::parseCommandLineOptions(argc, argv, toolOverview);

  if (options::help) {
    support::cl::printHelp();
    return 0;
  }

  if (support::Error error = checkFileOptionForms())
    exitWithError(argv, error);
  if (options::verify) {
    if (support::Error error = checkVerifyOptions())
      exitWithError(argv, error);
  } else if (options::list) {
    if (support::Error error = checkListingOptions())
      exitWithError(argv, error);
  } else if (support::Error error = checkBundlingOrUnbundlingOptions()) {
    exitWithError(argv, error);
  }

  const RunMode mode = options::verify                ? RunMode::Verify
                       : options::list                ? RunMode::List
                       : !options::unbundle           ? RunMode::Bundle
                       : options::type.value() == "a" ? RunMode::ArchiveUnbundle
                                                      : RunMode::Unbundle;
  if (support::Error error = checkArchiveOptions(mode))
    exitWithError(argv, error);
  const RunRequest request(settingsFromOptions(mode, argv[0]));
  if (mode != RunMode::List && mode != RunMode::Verify) {
    if (support::Error error = checkTargets(request))
      exitWithError(argv, error);
  }
  if (support::Error error = runOperation(request)) {
    if (mode == RunMode::Verify)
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
