// The fatal-signal printer: the process names itself, shows a stack and still dies of the
// signal, also when the signal comes from a stack overflow.
#include "platform/signals.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

// Never reached in practice; it only keeps the recursion formally finite.
volatile int depthLimit = 1 << 30;

// Deep enough to exhaust any stack; the volatile array keeps every frame alive.
int recurse(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  if (n >= depthLimit)
    return frame[0];
  return n + recurse(n + 1) + frame[0];
}

TEST(SignalsDeathTest, RaisedSignalsPrintAStackAndKeepTheirStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    EXPECT_EXIT(
        {
          support::installStackTracePrinter("crashing-tool");
          std::raise(signal);
        },
        testing::KilledBySignal(signal), "crashing-tool: fatal signal .*\nStack dump:\n")
        << signal;
  }
}

TEST(SignalsDeathTest, StackOverflowIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        support::installStackTracePrinter("deep-tool");
        recurse(0);
      },
      testing::KilledBySignal(SIGSEGV), "deep-tool: fatal signal SIGSEGV.*\nStack dump:\n");
}

} // namespace
