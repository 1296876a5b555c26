// The handler that removes the guarded files. All it does after the signal arrives is
// async-signal-safe: unlink() on paths prepared beforehand, kill() of a child, then the
// signal's default action. The table of paths changes only while the guarded signals are
// blocked, so the handler never sees it half changed (the tool is single-threaded).
#include "platform/remove_on_signal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace support {
namespace {

constexpr int guardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE};

// What the handler removes: the first `guardedCount` slots, each a NUL-terminated path or
// empty. A slot keeps its place for the whole run (a path that stops being guarded leaves
// it empty), so a guard finds its own paths again at once however many there are.
char** guardedPaths = nullptr;
std::size_t guardedCount = 0;
std::size_t guardedCapacity = 0;

int liveGuards = 0;
struct sigaction previousActions[std::size(guardedSignals)];
bool installed[std::size(guardedSignals)] = {};

// The child that the signals go to while the tool waits for it, and the first signal that
// arrived meanwhile.
volatile sig_atomic_t forwardTo = 0;
volatile sig_atomic_t pendingSignal = 0;

sigset_t guardedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : guardedSignals)
    sigaddset(&set, signal);
  return set;
}

[[noreturn]] void endBySignal(int signal) {
  for (std::size_t i = 0; i < guardedCount; ++i)
    if (guardedPaths[i] != nullptr)
      ::unlink(guardedPaths[i]);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::raise(signal);
  // The signal is blocked while its handler runs; letting it through ends the process with
  // the signal's own status.
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
}

void onGuardedSignal(int signal) {
  if (const pid_t child = forwardTo; child > 0) {
    ::kill(child, signal);
    if (pendingSignal == 0)
      pendingSignal = signal;
    return;
  }
  endBySignal(signal);
}

void installHandlers() {
  struct sigaction action {};
  action.sa_handler = onGuardedSignal;
  // While one guarded signal is handled, the others wait.
  action.sa_mask = guardedSet();
  for (std::size_t i = 0; i < std::size(guardedSignals); ++i) {
    installed[i] = false;
    if (::sigaction(guardedSignals[i], nullptr, &previousActions[i]) != 0 ||
        previousActions[i].sa_handler == SIG_IGN)
      continue;
    installed[i] = ::sigaction(guardedSignals[i], &action, nullptr) == 0;
  }
}

void restoreHandlers() {
  for (std::size_t i = 0; i < std::size(guardedSignals); ++i)
    if (installed[i])
      ::sigaction(guardedSignals[i], &previousActions[i], nullptr);
}

} // namespace

void RemoveOnSignal::restoreInChild() {
  if (liveGuards > 0)
    restoreHandlers();
}

namespace {

// Blocks nest: only the outermost one asks the system, and every one knows the mask from
// before the outermost.
int blockDepth = 0;
sigset_t maskBeforeBlocks;

} // namespace

SignalBlock::SignalBlock() {
  if (blockDepth++ == 0) {
    const sigset_t set = guardedSet();
    ::sigprocmask(SIG_BLOCK, &set, &maskBeforeBlocks);
  }
  previous_ = maskBeforeBlocks;
}

SignalBlock::~SignalBlock() {
  if (--blockDepth == 0)
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

RemoveOnSignal::RemoveOnSignal() {
  const SignalBlock block;
  if (liveGuards++ == 0)
    installHandlers();
}

namespace {

// Empties the slot `slot` of the handler's table.
void unguard(std::size_t slot) {
  const SignalBlock block;
  delete[] guardedPaths[slot];
  guardedPaths[slot] = nullptr;
}

} // namespace

RemoveOnSignal::~RemoveOnSignal() {
  for (const auto& [path, slot] : slots_)
    unguard(slot);
  const SignalBlock block;
  if (--liveGuards == 0)
    restoreHandlers();
}

void RemoveOnSignal::add(std::string_view path) {
  if (slots_.find(path) != slots_.end())
    return;
  // Every allocation comes first: running out of memory leaves the guard as it was.
  std::unique_ptr<char[]> copy(new char[path.size() + 1]);
  path.copy(copy.get(), path.size());
  copy[path.size()] = '\0';
  const SignalBlock block;
  if (guardedCount == guardedCapacity) {
    const std::size_t capacity = std::max<std::size_t>(8, 2 * guardedCapacity);
    char** grown = new char*[capacity];
    std::copy(guardedPaths, guardedPaths + guardedCount, grown);
    delete[] guardedPaths;
    guardedPaths = grown;
    guardedCapacity = capacity;
  }
  slots_.emplace(std::string(path), guardedCount);
  guardedPaths[guardedCount++] = copy.release();
}

void RemoveOnSignal::remove(std::string_view path) {
  const auto own = slots_.find(path);
  if (own == slots_.end())
    return;
  unguard(own->second);
  slots_.erase(own);
}

ForwardSignalsTo::ForwardSignalsTo(pid_t pid) {
  forwardTo = pid;
}

ForwardSignalsTo::~ForwardSignalsTo() {
  forwardTo = 0;
}

void ForwardSignalsTo::endIfSignalled() {
  const SignalBlock block;
  if (const int signal = pendingSignal; signal != 0)
    endBySignal(signal);
}

} // namespace support
