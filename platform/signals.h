// A last word before a crash: on a fatal signal the tool prints where it was, so a bug
// report carries a stack instead of a bare "Segmentation fault".
#pragma once

namespace support {

// On SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, writes "<argv0>: fatal signal <name>"
// and a stack dump to standard error, then lets the signal take its default course, so
// the process still ends with that signal's usual status. The handler runs on its own
// stack, so a stack overflow is reported too. `argv0` must live until the process ends
// (argv[0] does). Installing twice only renames the program.
void installStackTracePrinter(const char* argv0);

} // namespace support
