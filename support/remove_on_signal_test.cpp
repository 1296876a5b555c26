// The interrupt guard: an interrupted tool removes its temporary files and still ends with
// the signal's status; an ignored signal stays ignored; once the guard is gone, nothing is
// removed any more.
#include "support/remove_on_signal.h"
#include "tests/support/scratch_dir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test's files in a directory of its own: test programs running side by side (both
// builds, or several checkouts) must not remove each other's files.
class RemoveOnSignalTest : public testsupport::ScratchDirTest {
protected:
  std::string makeFile(const char* name) const { return writeFile(name, ""); }
};

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Runs `body` in a child process and returns its wait status.
template <class Body> int inChild(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST_F(RemoveOnSignalTest, EachSignalRemovesTheFilesAndKeepsItsStatus) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string first = makeFile("remove-on-signal-a");
    const std::string second = makeFile("remove-on-signal-b");
    const int status = inChild([&] {
      support::RemoveOnSignal guard;
      guard.add(first);
      guard.add(second);
      std::raise(signal);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
    EXPECT_FALSE(exists(first)) << signal;
    EXPECT_FALSE(exists(second)) << signal;
  }
}

TEST_F(RemoveOnSignalTest, AnIgnoredSignalStaysIgnored) {
  const std::string file = makeFile("remove-on-signal-ignored");
  const int status = inChild([&] {
    std::signal(SIGHUP, SIG_IGN);
    support::RemoveOnSignal guard;
    guard.add(file);
    std::raise(SIGHUP);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(exists(file));
}

TEST_F(RemoveOnSignalTest, AfterTheGuardTheOldActionIsBack) {
  const std::string file = makeFile("remove-on-signal-after");
  const int status = inChild([&] {
    {
      support::RemoveOnSignal guard;
      guard.add(file);
    }
    std::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(exists(file));
}

TEST_F(RemoveOnSignalTest, OnlyOneGuardIsActive) {
  support::RemoveOnSignal first;
  support::RemoveOnSignal second;
  EXPECT_TRUE(first.add("/nonexistent/a"));
  EXPECT_FALSE(second.add("/nonexistent/b"));
}

} // namespace
