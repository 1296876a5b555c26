// The whole contents of one input: a file read once, standard input, or a view of bytes
// that live elsewhere (an archive member inside the archive's own buffer).
//
// Every handler reads its input through a MemoryBuffer and hands out views into it (bundle
// IDs, bundle contents), so the buffer must outlive every handler and view that refers
// into it. The bytes never change once read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

class MemoryBuffer {
public:
  // Reads the whole file `name` ("-" is standard input) byte for byte. With
  // `nullTerminate` a NUL byte follows the contents in memory (not part of them).
  // Fails with a file error naming `name` (missing, unreadable, a directory).
  // The bytes are complete in memory before this returns, so a caller may then truncate
  // or overwrite the file without affecting the buffer.
  static Expected<std::unique_ptr<MemoryBuffer>> readFile(std::string_view name,
                                                          bool nullTerminate = true);
  // A buffer owning a copy of `bytes`, named `name`.
  static std::unique_ptr<MemoryBuffer> copyOf(std::string_view bytes, std::string name);
  // A buffer viewing `bytes`, which the caller keeps alive for the buffer's whole life.
  static std::unique_ptr<MemoryBuffer> viewOf(std::string_view bytes, std::string name);

  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  ~MemoryBuffer();

  std::string_view bytes() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  std::uint64_t size() const { return bytes_.size(); }
  const std::string& name() const { return name_; }

private:
  struct Storage;
  MemoryBuffer(std::string_view bytes, std::string name, std::unique_ptr<Storage> storage);

  std::string_view bytes_;
  std::string name_;
  std::unique_ptr<Storage> storage_;
};

} // namespace support
