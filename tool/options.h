// The tool's command-line options and its run state.
//
// Options are process-wide objects filled by the parser; the front end reads them once, to
// check them and to build the run's request (tool/driver.h). Nothing else reads them.
#pragma once

#include "cli/command_line.h"

#include <string_view>

namespace options {

extern support::cl::Flag help; // -h, hidden, an alias for -help
extern support::cl::OptionCategory optionCategory;
extern support::cl::ListOption inputs;            // -inputs
extern support::cl::ListOption outputs;           // -outputs
extern support::cl::ListOption targets;           // -targets
extern support::cl::TextOption type;              // -type
extern support::cl::Flag unbundle;                // -unbundle
extern support::cl::Flag list;                    // -list
extern support::cl::TextOption listFormat;        // -list-format
extern support::cl::Flag verify;                  // -verify
extern support::cl::Flag embedded;                // -embedded
extern support::cl::Flag printExternalCommands;   // -###
extern support::cl::Flag allowMissingBundles;     // -allow-missing-bundles
extern support::cl::UInt32Option bundleAlign;     // -bundle-align
extern support::cl::TextOption match;             // -match
extern support::cl::Flag checkInputArchive;       // -check-input-archive
extern support::cl::Flag compress;                // -compress
extern support::cl::Int32Option compressionLevel; // -compression-level
extern support::cl::RepeatedOption input;         // -input
extern support::cl::RepeatedOption output;        // -output
extern support::cl::Flag verbose;                 // -v
extern support::cl::TextOption objcopy;           // -objcopy

} // namespace options

inline constexpr std::string_view toolOverview =
    "A tool to bundle several input files of the specified type <type> \n"
    "referring to the same source file but different targets into a single \n"
    "one. The resulting file can also be unbundled into different files by \n"
    "this tool if -unbundle is provided.\n";
