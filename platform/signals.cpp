// The fatal-signal handler. The stack is walked with the unwinder linked into the program
// (the static libgcc's _Unwind_Backtrace), not glibc's backtrace(), which loads libgcc_s on
// its first call: a program that never crashes then loads nothing for this at start, and a
// crashing one loads nothing in the handler. backtrace_symbols_fd only writes.
#include "platform/signals.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>
#include <unwind.h>

namespace support {
namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Set once at installation, read only by the handler.
const char* programName = "";

void writeText(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0)
      return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

const char* signalName(int signal) {
  switch (signal) {
  case SIGSEGV:
    return "SIGSEGV (segmentation fault)";
  case SIGBUS:
    return "SIGBUS (bus error)";
  case SIGILL:
    return "SIGILL (illegal instruction)";
  case SIGFPE:
    return "SIGFPE (arithmetic exception)";
  case SIGABRT:
    return "SIGABRT (aborted)";
  default:
    return "unknown signal";
  }
}

struct Frames {
  void** at;
  int count;
  int capacity;
};

_Unwind_Reason_Code addFrame(struct _Unwind_Context* context, void* data) {
  auto& frames = *static_cast<Frames*>(data);
  if (frames.count == frames.capacity)
    return _URC_END_OF_STACK;
  frames.at[frames.count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

void onFatalSignal(int signal) {
  writeText(programName);
  writeText(": fatal signal ");
  writeText(signalName(signal));
  writeText("\nStack dump:\n");
  void* frames[64];
  Frames walk{frames, 0, 64};
  _Unwind_Backtrace(addFrame, &walk);
  ::backtrace_symbols_fd(frames, walk.count, STDERR_FILENO);
  // SA_RESETHAND has restored the default action and SA_NODEFER lets the signal through
  // at once, so this ends the process with the signal's own status.
  ::raise(signal);
  ::_exit(128 + signal);
}

} // namespace

void installStackTracePrinter(const char* argv0) {
  programName = argv0 != nullptr ? argv0 : "";
  static bool installed = false;
  if (installed)
    return;
  installed = true;

  // Big enough for the handler and backtrace(). Static storage, so it costs nothing until a
  // signal arrives and stays valid for as long as the handler may run.
  alignas(16) static char alternateStack[256 * 1024];
  stack_t alternate{};
  alternate.ss_sp = alternateStack;
  alternate.ss_size = sizeof alternateStack;
  const bool haveAlternate = ::sigaltstack(&alternate, nullptr) == 0;

  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER | (haveAlternate ? SA_ONSTACK : 0);
  sigemptyset(&action.sa_mask);
  for (const int signal : fatalSignals)
    ::sigaction(signal, &action, nullptr);
}

} // namespace support
