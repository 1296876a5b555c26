// Large inputs seen through the virtual memory system instead of being read.
//
// Bundling a 512 MiB bit-code file needs only its size from us: the system copies its bytes
// from file to file (see FileOutputStream::writeFrom). Unbundling needs a header, or a scan
// for marker lines. Reading such an input first would cost a copy of every byte and as much
// memory; a read-only private mapping costs neither for bytes nobody touches.
//
// A mapping follows its file, though. When another process truncates a file we have mapped,
// touching a page past the new end raises SIGBUS, which would end the tool without a word.
// So every mapping is known to a guard: on such a fault the guard puts zero-filled memory
// under the rest of the mapping, marks the mapping damaged and lets the program go on.
// Whoever used the bytes asks damaged() before reporting success, so a changed input ends
// the run with an error, never a crash and never a quietly wrong output. A fault in memory
// the guard does not know goes to the handler that was there before (the stack-trace
// printer), exactly as if the guard did not exist.
//
// The guard's table is the one piece of process-wide state here: a signal handler can reach
// nothing else. It is written only when a mapping is made or given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

namespace support {

class FileMapping {
public:
  // Maps the `size` bytes of the regular file open on `fd` (its whole contents, `size` > 0),
  // readable, followed by at least one zero byte in memory. std::nullopt when the system
  // declines or too many mappings are live; the caller then reads the file instead.
  static std::optional<FileMapping> map(int fd, std::uint64_t size);

  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  const char* data() const { return base_; }
  std::uint64_t size() const { return size_; }
  // The file shrank while mapped: some bytes read as zeros instead of its contents.
  bool damaged() const;
  // Whether the bytes still come from the file (not yet detached).
  bool followsFile() const { return slot_ >= 0; }
  // Replaces the mapping by a private copy at the same address, so that every view into it
  // stays valid and the file may now be truncated or rewritten without effect on the bytes.
  // Fails with the system's code when there is no memory for the copy.
  std::error_code detach();

private:
  FileMapping(char* base, std::uint64_t size, std::size_t length, int slot)
      : base_(base), size_(size), length_(length), slot_(slot) {}
  void release();

  char* base_ = nullptr;
  std::uint64_t size_ = 0;
  // The whole reserved range: the file's pages and the page that holds the zero after them.
  std::size_t length_ = 0;
  // The guard's slot for this mapping, -1 once detached.
  int slot_ = -1;
  bool damagedBeforeDetach_ = false;
};

} // namespace support
