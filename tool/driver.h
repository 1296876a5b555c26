// The tool's front end: start-up, every check of the command line, the choice of the one
// operation to run, and the single error reporter.
//
// Everything the command line decides is checked before any file is opened, so a rejected
// command line has read and written nothing. The option objects (tool/options.h) are the
// parser's registry; once they pass the checks, they become one RunRequest, and nothing
// below this folder sees the command line again.
#pragma once

// The whole program: what `main` does.
int bundlerMain(int argc, const char* const* argv);
