// Threads that share out work, on small stacks, as many as the system gives.
//
// The work done side by side (compressing and decoding frames, sketching contents) needs
// little stack: a thread's default stack of 8 MiB would make a dozen threads cost a hundred
// MiB of the address space a process may be limited to (ulimit -v), where the work itself
// needs a few MiB. So threads here get stacks of stackSize, and a thread the system does not
// give is no failure: the work is taken from a common counter, and the threads that run,
// the calling thread at least, do it all.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <pthread.h>

namespace support {

// Runs `work(t)` for t from 0 to `threads` - 1, each on a thread of its own, the calling
// thread's being 0, and returns when all have returned. Where the system gives fewer
// threads, `work` must take its share from a common counter.
void onThreads(std::size_t threads, const std::function<void(std::size_t)>& work);

// Threads that run beside the calling thread until it joins them (the destructor does).
class BackgroundThreads {
public:
  static constexpr std::size_t stackSize = std::size_t(1) << 20;

  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;
  ~BackgroundThreads() { join(); }

  // Starts up to `count` threads, each running `work(index)` with index from 1 up, and
  // returns how many the system gave (none, perhaps). `work` must outlive them.
  std::size_t start(std::size_t count, const std::function<void(std::size_t)>& work);
  // Waits for every thread started to return.
  void join();

private:
  struct Start {
    const std::function<void(std::size_t)>* work;
    std::size_t index;
  };
  std::vector<Start> starts_;
  std::vector<pthread_t> running_;
};

} // namespace support
