// Threads of small stacks, as many as the system gives (platform/threads.h).
#include "platform/threads.h"

#include <new>

namespace support {

std::size_t BackgroundThreads::start(std::size_t count,
                                     const std::function<void(std::size_t)>& work) {
  // Threads of an earlier start hold pointers into starts_, so they must end before it is
  // refilled.
  join();
  // Reserved first: a thread that runs must never see its start moved.
  try {
    starts_.assign(count, Start{&work, 0});
    // With room reserved, push_back below cannot throw and lose the handle of a thread already
    // running.
    running_.reserve(count);
  } catch (const std::bad_alloc&) {
    starts_.clear();
    return 0;
  }
  const auto run = [](void* start) -> void* {
    const Start& s = *static_cast<Start*>(start);
    (*s.work)(s.index);
    return nullptr;
  };
  pthread_attr_t attributes;
  const bool sized = pthread_attr_init(&attributes) == 0;
  if (sized)
    pthread_attr_setstacksize(&attributes, stackSize);
  for (std::size_t t = 0; t < count; ++t) {
    // Set before the thread exists, since it reads its entry at once; index 0 stays free for the
    // caller in onThreads.
    starts_[t].index = t + 1;
    pthread_t thread;
    if (pthread_create(&thread, sized ? &attributes : nullptr, run, &starts_[t]) != 0)
      break;
    running_.push_back(thread);
  }
  if (sized)
    pthread_attr_destroy(&attributes);
  return running_.size();
}

void BackgroundThreads::join() {
  for (pthread_t thread : running_)
    pthread_join(thread, nullptr);
  running_.clear();
}

void onThreads(std::size_t threads, const std::function<void(std::size_t)>& work) {
  BackgroundThreads others;
  // Guards the unsigned subtraction: 0 threads would wrap to a huge count. `others` joins when it
  // leaves scope, after work(0).
  others.start(threads > 0 ? threads - 1 : 0, work);
  work(0);
}

} // namespace support
