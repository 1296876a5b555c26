// The tool's front end: start-up, the checks of the option combination and of every target
// string, the choice of the one operation to run, and the single error reporter.
//
// Everything here runs before any file is opened, so a rejected command line has read and
// written nothing. The option objects (tool/options.h) are the parser's registry; once they
// pass the checks here, they become one RunRequest, and nothing below this folder sees the
// command line again.
#pragma once

#include "operations/run_request.h"
#include "platform/error.h"
#include "targets/target_spec.h"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

// The whole program: what `main` does.
int bundlerMain(int argc, const char* const* argv);

// The full version text of the tool and a line break; the parser's version printer.
void printToolVersion(std::ostream& os);

// The file names come either as comma lists (-inputs, -outputs) or one per option (-input,
// -output), never both ways for the same side.
support::Error checkFileOptionForms();
// Listing mode's checks of -unbundle, -inputs, -outputs, -targets and -list-format.
support::Error checkListingOptions();
// Verification mode's checks of -unbundle, -list, -outputs, -targets and -list-format.
support::Error checkVerifyOptions();
// The checks of bundling and unbundling mode in their fixed order that come before target
// validation: which options are given, and how many values each has.
support::Error checkBundlingOrUnbundlingOptions();
// -match and -check-input-archive: given only for archive unbundling, -match with a known
// value.
support::Error checkArchiveOptions(RunMode mode);
// Target validation and the host rule, on the request those checks allowed.
support::Error checkTargets(const RunRequest& request);

// The request the option objects describe; `argv0` is how the tool was started.
RunRequest::Settings settingsFromOptions(RunMode mode, const char* argv0);

// Runs the one operation the request's mode names. Memory running out on the way is an error
// naming the output (bundling) or the input (every other mode).
support::Error runOperation(const RunRequest& request);

// "<argv[0]>: error: " and every message of `error`, one per line, on standard error; then
// ends the process with status 1. Standard output is flushed first, so that listing output
// written before the failure is not lost.
[[noreturn]] void exitWithError(const char* const* argv, const support::Error& error);

// The faults -verify found, each on its own line after "<argv[0]>: error: ", so that every
// line names the tool, the file and the place on its own (as compilers' diagnostics do); then
// ends the process with status 1.
[[noreturn]] void exitWithFindings(const char* const* argv, const support::Error& findings);
