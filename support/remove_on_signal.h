// Temporary files that must not outlive the tool, even when it is interrupted.
//
// Object bundling keeps a host placeholder file in the temporary directory for as long as
// quox-objcopy runs, which may take a while. A user who presses Ctrl-C (SIGINT), a build
// system that stops the job (SIGTERM) or a terminal that goes away (SIGHUP) would otherwise
// leave it behind. While a RemoveOnSignal guard lives, each of those three signals removes
// the guarded files and then ends the process with the signal's usual status, exactly as if
// the tool had not caught it. A signal that the tool was started with ignored (SIGHUP under
// nohup) stays ignored.
#pragma once

#include <csignal>
#include <cstddef>
#include <memory>
#include <string_view>

namespace support {

class RemoveOnSignal {
public:
  // The most files one guard removes; object bundling has one placeholder per run.
  static constexpr std::size_t capacity = 8;

  // Installs the handlers. Only one guard is active at a time: while one lives, another
  // guards nothing.
  RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  // Restores the handlers that were there before; the files are left to their owner.
  ~RemoveOnSignal();

  // Guards a copy of `path` from now on. Returns false, guarding nothing, when the guard is
  // full or not the active one.
  bool add(std::string_view path);

private:
  bool active_;
  std::unique_ptr<char[]> paths_[capacity];
  std::size_t count_ = 0;
  struct sigaction previous_[3];
  bool installed_[3] = {};
};

} // namespace support
