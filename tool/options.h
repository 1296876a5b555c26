// The tool's command-line options and its run state.
//
// Options are process-wide objects filled by the parser before any operation runs; the run
// state is set by `main` and `runOperation`. Operations take no arguments: they read these.
#pragma once

#include "support/command_line.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace options {

extern support::cl::Flag help; // -h, hidden, an alias for -help
extern support::cl::OptionCategory optionCategory;
extern support::cl::ListOption inputs;          // -inputs
extern support::cl::ListOption outputs;         // -outputs
extern support::cl::ListOption targets;         // -targets
extern support::cl::TextOption type;            // -type
extern support::cl::Flag unbundle;              // -unbundle
extern support::cl::Flag list;                  // -list
extern support::cl::Flag printExternalCommands; // -###
extern support::cl::Flag allowMissingBundles;   // -allow-missing-bundles
extern support::cl::UInt32Option bundleAlign;   // -bundle-align

// Restores every option to its default (for tests that drive operations directly).
void resetAll();

} // namespace options

inline constexpr std::string_view toolOverview =
    "A tool to bundle several input files of the specified type <type> \n"
    "referring to the same source file but different targets into a single \n"
    "one. The resulting file can also be unbundled into different files by \n"
    "this tool if -unbundle is provided.\n";

// Run state.
inline constexpr std::uint32_t noHostTarget = 0xFFFFFFFFu;
// Path of the running tool, set by runOperation; quox-objcopy is looked for beside it.
extern std::string selfPath;
// Position of the "host" target among the -targets values, or noHostTarget.
extern std::uint32_t hostTargetIndex;
// Every -targets value has offload kind "hip" or "hipv4".
extern bool onlyHipTargets;
