// Read-only file mappings and the guard that keeps a shrinking file from killing the tool.
//
// A mapping is laid out as one reserved range: the file's pages, then (when the file ends
// exactly on a page boundary) one anonymous page, so that a zero byte always follows the
// contents, as the text reader expects of every input. Pages of a mapped file that lie
// wholly past its end raise SIGBUS (code BUS_ADRERR) when touched; that is the only fault
// the guard answers. It maps zero pages over the rest of the file's part of the range, so
// the faulting instruction reads zeros when it is repeated, and marks the slot damaged.
// Everything it does is a plain system call on memory it owns or an atomic store, which is
// safe in a signal handler.
#include "platform/file_mapping.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace support {
namespace {

// At most this many inputs are mapped at once; more are read. Bundling maps every input it
// only copies but the tiniest, so that thousands of them do not add up in memory. The table
// costs nothing until used: a slot is touched only when claimed, and the whole table only by
// a fault, which scans it.
constexpr int slotCount = 16384;

struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};
  // One past the file's last page; 0 for a free slot.
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};

constinit GuardSlot guardSlots[slotCount];
constinit std::atomic<std::uintptr_t> guardPageSize{0};
// The SIGBUS action that was in place before the guard, for faults that are not ours.
struct sigaction previousBusAction;

void onBusError(int signal, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == BUS_ADRERR) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guardSlots) {
      const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
      if (end == 0 || address >= end || address < slot.begin.load(std::memory_order_relaxed))
        continue;
      const std::uintptr_t page = address & ~(guardPageSize.load(std::memory_order_relaxed) - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        slot.damaged.store(true, std::memory_order_relaxed);
        return;
      }
      break;
    }
  }
  // Not a fault in a mapped input: hand the signal to whoever had it before. A fault repeats
  // as soon as we return; a signal that was sent is sent again.
  ::sigaction(SIGBUS, &previousBusAction, nullptr);
  if (info == nullptr || info->si_code <= 0)
    ::raise(signal);
}

// Puts the guard in place, also after someone else (a later stack-trace printer) took
// SIGBUS over; that handler then becomes the one the guard hands foreign faults to.
bool installGuard() {
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0)
    return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onBusError)
    return true;
  struct sigaction guard {};
  guard.sa_sigaction = onBusError;
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&guard.sa_mask);
  return ::sigaction(SIGBUS, &guard, &previousBusAction) == 0;
}

// Slots are handed out from the stack of freed ones, then from those never used, so that
// claiming one costs the same whether the table is empty or full: a run may map tens of
// thousands of inputs, and each one past the table's size is read instead, without a
// search through the whole table first.
int freedSlots[slotCount];
int freedCount = 0;
// Slots from this one on have never been claimed.
int neverClaimed = 0;

int claimSlot() {
  if (freedCount > 0)
    return freedSlots[--freedCount];
  if (neverClaimed < slotCount)
    return neverClaimed++;
  return -1;
}

void freeSlot(int slot) {
  guardSlots[slot].end.store(0, std::memory_order_relaxed);
  guardSlots[slot].begin.store(0, std::memory_order_relaxed);
  freedSlots[freedCount++] = slot;
}

std::error_code lastSystemError() {
  return std::error_code(errno, std::generic_category());
}

} // namespace

std::optional<FileMapping> FileMapping::map(int fd, std::uint64_t size) {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || size == 0)
    return std::nullopt;
  const auto page = static_cast<std::uint64_t>(pageSize);
  if (size > SIZE_MAX - 2 * page)
    return std::nullopt;
  const std::size_t fileLength = static_cast<std::size_t>((size + page - 1) / page * page);
  // Room for the zero after the contents, a page more when the file fills its last page.
  const std::size_t length = static_cast<std::size_t>((size + page) / page * page);
  guardPageSize.store(page, std::memory_order_relaxed);
  if (!installGuard())
    return std::nullopt;
  const int slot = claimSlot();
  if (slot < 0)
    return std::nullopt;

  // A slot claimed for a mapping that cannot be made goes back: freed slots are the only way
  // back into use for a slot once claimed.
  void* region = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    freeSlot(slot);
    return std::nullopt;
  }
  if (::mmap(region, fileLength, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    ::munmap(region, length);
    freeSlot(slot);
    return std::nullopt;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(region);
  guardSlots[slot].damaged.store(false, std::memory_order_relaxed);
  guardSlots[slot].begin.store(begin, std::memory_order_relaxed);
  guardSlots[slot].end.store(begin + fileLength, std::memory_order_relaxed);
  return FileMapping(static_cast<char*>(region), size, length, slot);
}

FileMapping::FileMapping(FileMapping&& other) noexcept {
  *this = std::move(other);
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this == &other)
    return *this;
  release();
  base_ = std::exchange(other.base_, nullptr);
  size_ = std::exchange(other.size_, 0);
  length_ = std::exchange(other.length_, 0);
  slot_ = std::exchange(other.slot_, -1);
  damagedBeforeDetach_ = std::exchange(other.damagedBeforeDetach_, false);
  return *this;
}

FileMapping::~FileMapping() {
  release();
}

void FileMapping::release() {
  if (base_ == nullptr)
    return;
  if (slot_ >= 0)
    freeSlot(slot_);
  ::munmap(base_, length_);
  base_ = nullptr;
  slot_ = -1;
}

bool FileMapping::damaged() const {
  if (slot_ >= 0)
    return guardSlots[slot_].damaged.load(std::memory_order_relaxed);
  return damagedBeforeDetach_;
}

std::error_code FileMapping::detach() {
  if (slot_ < 0)
    return {};
  void* copy = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED)
    return lastSystemError();
  std::memcpy(copy, base_, size_);
  ::mprotect(copy, length_, PROT_READ);
  // Moving the copy onto the old address replaces the file's pages in one step.
  if (::mremap(copy, length_, length_, MREMAP_MAYMOVE | MREMAP_FIXED, base_) == MAP_FAILED) {
    const std::error_code error = lastSystemError();
    ::munmap(copy, length_);
    return error;
  }
  damagedBeforeDetach_ = guardSlots[slot_].damaged.load(std::memory_order_relaxed);
  freeSlot(slot_);
  slot_ = -1;
  return {};
}

} // namespace support
