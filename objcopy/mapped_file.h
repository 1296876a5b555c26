// Input files of quox-objcopy, seen as bytes without copying them.
//
// A bundled object is the host object plus every device image, easily hundreds of
// megabytes. quox-objcopy never changes those bytes, it only places them in the output, so
// regular files are mapped into memory read-only and the output is written straight from
// the mapping. Files that cannot be mapped (pipes, character devices) and files that the
// output is about to overwrite in place are read into memory instead.
#pragma once

#include "support/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace objcopy {

class MappedFile {
public:
  // Maps (or, with `copy` or for a file that is not regular, reads) the whole file `path`.
  // Fails with a file error naming `path`.
  static support::Expected<MappedFile> open(const std::string& path, bool copy = false);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

private:
  MappedFile() = default;
  void release();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  // The contents of a file that was read rather than mapped.
  std::string copy_;
};

} // namespace objcopy
