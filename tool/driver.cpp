// The front end: start-up order, the mode checks with their messages, target validation,
// the host rule, dispatch and the error reporter.
#include "tool/driver.h"

#include "handlers/file_handler.h"
#include "operations/archive_unbundle.h"
#include "operations/bundle.h"
#include "operations/unbundle.h"
#include "support/command_line.h"
#include "support/path.h"
#include "support/signals.h"
#include "support/version.h"
#include "targets/target_spec.h"
#include "tool/options.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <unordered_set>

namespace {

support::Error usageError(std::string message) {
  return support::makeStringError(std::move(message), support::invalidArgumentCode());
}

support::Error invalidTargetError(std::string_view target, const TargetSpec& spec) {
  std::string message;
  message.reserve(128);
  message += "invalid target '";
  message += target;
  message += '\'';
  if (!spec.kindIsKnown()) {
    message += ", unknown offloading kind '";
    message += spec.offloadKind;
    message += '\'';
  }
  if (!spec.tripleIsKnown()) {
    message += ", unknown target triple '";
    message += spec.triple.str();
    message += '\'';
  }
  return usageError(std::move(message));
}

} // namespace

void printToolVersion(std::ostream& os) {
  os << support::fullVersionText("bramo-offload-bundler") << '\n';
}

support::Expected<TargetSummary> validateTargets(std::span<const std::string> targets) {
  TargetSummary summary{noHostTarget, 0, true};
  // Views into the option's own values, which outlive the walk.
  std::unordered_set<std::string_view> seen;
  seen.reserve(targets.size());
  std::uint32_t position = 0;
  for (const std::string& target : targets) {
    if (!seen.insert(target).second)
      return support::fail(usageError("Duplicate targets are not allowed"));
    const TargetSpec spec = parseTargetSpec(target);
    if (!spec.kindIsKnown() || !spec.tripleIsKnown())
      return support::fail(invalidTargetError(target, spec));
    if (spec.isHostTarget()) {
      ++summary.hostCount;
      summary.hostTargetIndex = position;
    }
    if (spec.offloadKind != "hip" && spec.offloadKind != "hipv4")
      summary.onlyHipTargets = false;
    ++position;
  }
  return summary;
}

support::Error checkListingOptions() {
  if (options::unbundle)
    return usageError("-unbundle and -list cannot be used together");
  if (options::inputs.size() != 1)
    return usageError("only one input file supported for -list");
  if (options::outputs.size() != 0)
    return usageError("-outputs option is invalid for -list");
  if (options::targets.size() != 0)
    return usageError("-targets option is invalid for -list");
  return support::Error::success();
}

support::Error checkBundlingOrUnbundlingOptions() {
  if (!options::outputs.given())
    return usageError("for the --outputs option: must be specified at least once!");
  if (!options::targets.given())
    return usageError("for the --targets option: must be specified at least once!");

  const bool unbundling = options::unbundle.value();
  if (unbundling) {
    if (options::inputs.size() != 1)
      return usageError("only one input file supported in unbundling mode");
    if (options::outputs.size() != options::targets.size())
      return usageError("number of output files and targets should match in unbundling mode");
  } else {
    if (options::type.value() == "a")
      return usageError("Archive files are only supported for unbundling");
    if (options::outputs.size() != 1)
      return usageError("only one output file supported in bundling mode");
    if (options::targets.size() != options::inputs.size())
      return usageError("number of input files and targets should match in bundling mode");
    // Aligning an offset needs an alignment of at least 1; refuse before anything is written.
    if (options::bundleAlign.value() == 0)
      return usageError("-bundle-align must be at least 1");
  }

  support::Expected<TargetSummary> summary = validateTargets(options::targets.values());
  if (!summary)
    return std::move(summary.error());
  hostTargetIndex = summary->hostTargetIndex;
  onlyHipTargets = summary->onlyHipTargets;

  const bool hostRuleBroken =
      unbundling ? summary->hostCount > 1 : summary->hostCount != 1 && !summary->onlyHipTargets;
  if (hostRuleBroken)
    return usageError("expecting exactly one host target but got " +
                      std::to_string(summary->hostCount));
  return support::Error::success();
}

void runOperation(const char* const* argv, support::Error (*operation)()) {
  selfPath = argv[0];
  // Started through PATH, argv[0] is a bare name that names nothing here.
  if (!support::exists(selfPath))
    selfPath = support::executablePath(argv[0]);
  if (support::Error error = operation())
    exitWithError(argv, error);
}

support::Error dispatchOperation() {
  if (!options::unbundle)
    return runBundle();
  if (options::type.value() != "a")
    return runUnbundle();
  return runArchiveUnbundle();
}

void exitWithError(const char* const* argv, const support::Error& error) {
  std::cout.flush();
  std::fflush(stdout);
  support::writeErrorLabel(argv[0]);
  support::logAllErrors(error, std::cerr);
  std::cerr.flush();
  std::exit(1);
}

int bundlerMain(int argc, const char* const* argv) {
  // Without a program name (an exec with an empty argument vector) the reports still need
  // one.
  static const char* const unnamed[] = {"bramo-offload-bundler", nullptr};
  if (argc < 1 || argv[0] == nullptr) {
    argc = 1;
    argv = unnamed;
  }

  support::installStackTracePrinter(argv[0]);
  support::cl::hideUnrelatedOptions(options::optionCategory);
  support::cl::setVersionPrinter(printToolVersion);
  support::cl::parseCommandLineOptions(argc, argv, toolOverview);

  if (options::help) {
    support::cl::printHelp();
    return 0;
  }

  if (options::list) {
    if (support::Error error = checkListingOptions())
      exitWithError(argv, error);
    runOperation(argv, runList);
    return 0;
  }

  if (support::Error error = checkBundlingOrUnbundlingOptions())
    exitWithError(argv, error);
  runOperation(argv, dispatchOperation);
  return 0;
}
