// Temporary files that must not outlive the tool, even when it is interrupted.
//
// The tool keeps temporary files while it works: each output under a temporary name beside
// it until the run has succeeded, and for object bundling a host placeholder for as long as
// quox-objcopy runs. A user who presses Ctrl-C (SIGINT), a build system that stops the job
// (SIGTERM), a terminal that goes away (SIGHUP), a file-size limit that is reached (SIGXFSZ)
// or a reader of standard output that goes away (SIGPIPE) would otherwise leave them
// behind. While any RemoveOnSignal guard lives, each of those signals removes every guarded
// file and then ends the process with the signal's usual status, exactly as if the tool had
// not caught it. A signal that the tool was started with ignored (SIGHUP under nohup) stays
// ignored.
//
// A file is only safe if no signal can arrive between its creation and its guarding, so a
// file is created inside a SignalBlock and added to a guard before the block ends.
//
// While the tool waits for a program it runs (ForwardSignalsTo), such a signal is passed on
// to that program instead; the tool waits for it to end, and only then removes its files
// and ends by the signal, so no program of the run outlives the tool.
#pragma once

#include <csignal>
#include <string>
#include <string_view>
#include <unordered_map>

namespace support {

class RemoveOnSignal {
public:
  // Installs the handlers when no other guard has.
  RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  // Stops guarding this guard's files (they are left to their owner), and restores the
  // handlers that were there before when it is the last guard.
  ~RemoveOnSignal();

  // Guards a copy of `path` from now on.
  void add(std::string_view path);
  // Stops guarding `path` (once it was renamed or removed); a path not guarded here is
  // ignored.
  void remove(std::string_view path);
  // In a child between fork and exec: puts back the actions the process had before the
  // first guard, so that a signal to the child does not remove the parent's files.
  // Async-signal-safe.
  static void restoreInChild();

private:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept {
      return std::hash<std::string_view>()(path);
    }
  };
  // Each guarded path and its slot in the handler's table.
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> slots_;
};

// Holds back the guarded signals for its lifetime; one that arrives meanwhile is handled
// when the (outermost) block ends. Blocks may nest.
class SignalBlock {
public:
  SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;
  ~SignalBlock();
  // The mask that was in force before the outermost block, for a child process that must not
  // inherit the block.
  const sigset_t& previousMask() const { return previous_; }

private:
  sigset_t previous_;
};

// Passes the guarded signals on to the child `pid` while this lives. Make it inside a
// SignalBlock that also covers starting the child, and end it inside one that also covers
// reaping the child (so that no signal goes to a process ID that is free again); then, still
// inside that block, call endIfSignalled().
class ForwardSignalsTo {
public:
  explicit ForwardSignalsTo(pid_t pid);
  ForwardSignalsTo(const ForwardSignalsTo&) = delete;
  ForwardSignalsTo& operator=(const ForwardSignalsTo&) = delete;
  ~ForwardSignalsTo();
  // When a guarded signal arrived while a child ran: removes every guarded file and ends the
  // process by that signal. Otherwise returns.
  static void endIfSignalled();

private:
  RemoveOnSignal handlers_;
};

} // namespace support
