// The interrupt guard: an interrupted tool removes its temporary files and still ends with
// the signal's status; an ignored signal stays ignored; once the guard is gone, nothing is
// removed any more; several guards at once each keep their files guarded.
#include "platform/remove_on_signal.h"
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
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) {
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

// Output files and temporary files of one run are guarded by guards of their own, which
// may live at the same time: every file guarded by a live guard goes, and only those.
TEST_F(RemoveOnSignalTest, EveryLiveGuardIsHonoured) {
  const std::string outer = makeFile("remove-on-signal-outer");
  const std::string inner = makeFile("remove-on-signal-inner");
  const std::string ended = makeFile("remove-on-signal-ended");
  const std::string renamed = makeFile("remove-on-signal-renamed");
  const int status = inChild([&] {
    support::RemoveOnSignal first;
    first.add(outer);
    first.add(renamed);
    first.remove(renamed);
    {
      support::RemoveOnSignal gone;
      gone.add(ended);
    }
    support::RemoveOnSignal second;
    second.add(inner);
    std::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(exists(outer));
  EXPECT_FALSE(exists(inner));
  EXPECT_TRUE(exists(ended)) << "a guard that ended leaves its files to their owner";
  EXPECT_TRUE(exists(renamed)) << "a file no longer guarded stays";
}

// A signal that arrives while it is blocked is held back, not lost: the guard acts on it as
// soon as the block ends.
TEST_F(RemoveOnSignalTest, ABlockedSignalActsWhenTheBlockEnds) {
  const std::string file = makeFile("remove-on-signal-blocked");
  const std::string during = path("remove-on-signal-during");
  const int status = inChild([&] {
    support::RemoveOnSignal guard;
    {
      const support::SignalBlock block;
      std::raise(SIGINT);
      // Still here: the signal waits.
      writeFile("remove-on-signal-during", "");
      guard.add(file);
      guard.add(during);
    }
    ::_exit(0);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(exists(during)) << "a file made during the block is guarded when it ends";
}

} // namespace
