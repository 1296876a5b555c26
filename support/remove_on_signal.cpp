// The interrupt handler that removes the guarded files. All it does after the signal arrives
// is async-signal-safe: unlink() on paths prepared beforehand, then the default action.
#include "support/remove_on_signal.h"

#include <atomic>
#include <unistd.h>

namespace support {
namespace {

constexpr int guardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler removes: filled by add() before any signal can need it, cleared by the
// guard's destructor after the handlers are gone. A signal handler reaches nothing else.
std::atomic<const char*> guardedPaths[RemoveOnSignal::capacity];
std::atomic<bool> guardLives{false};

void onTerminatingSignal(int signal) {
  for (const std::atomic<const char*>& path : guardedPaths) {
    if (const char* name = path.load())
      ::unlink(name);
  }
  // SA_RESETHAND has restored the default action and SA_NODEFER lets the signal through at
  // once, so this ends the process with the signal's own status.
  ::raise(signal);
  ::_exit(128 + signal);
}

} // namespace

RemoveOnSignal::RemoveOnSignal() : active_(!guardLives.exchange(true)) {
  if (!active_)
    return;
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(guardedSignals); ++i) {
    if (::sigaction(guardedSignals[i], nullptr, &previous_[i]) != 0 ||
        previous_[i].sa_handler == SIG_IGN)
      continue;
    installed_[i] = ::sigaction(guardedSignals[i], &action, nullptr) == 0;
  }
}

RemoveOnSignal::~RemoveOnSignal() {
  if (!active_)
    return;
  for (std::size_t i = 0; i < std::size(guardedSignals); ++i)
    if (installed_[i])
      ::sigaction(guardedSignals[i], &previous_[i], nullptr);
  for (std::atomic<const char*>& path : guardedPaths)
    path.store(nullptr);
  guardLives.store(false);
}

bool RemoveOnSignal::add(std::string_view path) {
  if (!active_ || count_ == capacity)
    return false;
  std::unique_ptr<char[]>& copy = paths_[count_];
  copy.reset(new char[path.size() + 1]);
  path.copy(copy.get(), path.size());
  copy[path.size()] = '\0';
  guardedPaths[count_].store(copy.get());
  ++count_;
  return true;
}

} // namespace support
