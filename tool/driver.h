// The tool's front end: start-up, the checks of the option combination and of every target
// string, the choice of the one operation to run, and the single error reporter.
//
// Everything here runs before any file is opened, so a rejected command line has read and
// written nothing. The operations learn what to do from the option objects and the run
// state in tool/options.h, which these functions fill.
#pragma once

#include "support/error.h"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

// The whole program: what `main` does.
int bundlerMain(int argc, const char* const* argv);

// The full version text of the tool and a line break; the parser's version printer.
void printToolVersion(std::ostream& os);

// What the walk over the -targets values found.
struct TargetSummary {
  // Position of the (last) "host" target, or noHostTarget.
  std::uint32_t hostTargetIndex;
  std::size_t hostCount;
  // Every target's kind is "hip" or "hipv4" (true for no targets).
  bool onlyHipTargets;
};

// Walks the targets in order; the first duplicate text or target with an unknown kind or
// triple fails, with an invalid-argument error.
support::Expected<TargetSummary> validateTargets(std::span<const std::string> targets);

// Listing mode's checks of -unbundle, -inputs, -outputs and -targets.
support::Error checkListingOptions();
// The checks of bundling and unbundling mode in their fixed order, target validation and
// the host rule; on success sets hostTargetIndex and onlyHipTargets.
support::Error checkBundlingOrUnbundlingOptions();

// Records selfPath from argv[0] and runs `operation` once; a failure ends the process
// through exitWithError.
void runOperation(const char* const* argv, support::Error (*operation)());

// runBundle, runUnbundle or runArchiveUnbundle, as -unbundle and -type ask.
support::Error dispatchOperation();

// "<argv[0]>: error: " and every message of `error`, one per line, on standard error; then
// ends the process with status 1. Standard output is flushed first, so that listing output
// written before the failure is not lost.
[[noreturn]] void exitWithError(const char* const* argv, const support::Error& error);
