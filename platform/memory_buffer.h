// The whole contents of one input: a file read once, standard input, or a view of bytes
// that live elsewhere (an archive member inside the archive's own buffer).
//
// Every handler reads its input through a MemoryBuffer and hands out views into it (bundle
// IDs, bundle contents), so the buffer must outlive every handler and view that refers
// into it. The bytes never change once read. A mapped file (mapFile) shows what another
// program writes into the file meanwhile, as a read racing with that writer would; a file
// that shrinks under us reads as zeros past its new end, and checkUnchanged reports that.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct stat;

namespace support {

// The error of an input whose file no longer holds what was read of it (shortened or
// lengthened under the run), naming it.
Error fileChangedError(const std::string& name);

// Whether `part` lies wholly inside `whole`, computed without wrapping; an empty part lies
// inside anything. Tells a view of an input's bytes from bytes that live elsewhere.
bool viewInside(std::string_view part, std::string_view whole);

class MemoryBuffer {
public:
  // The whole file `name` ("-" is standard input), byte for byte. With `nullTerminate` a
  // NUL byte follows the contents in memory (not part of them). Fails with a file error
  // naming `name` (missing, unreadable, a directory, not enough memory, longer than
  // unsizedInputLimit without a known size).
  // A regular file of at least `mapThreshold` bytes is mapped: the system brings in only the
  // pages that are touched, and an output file's writeFrom copies large ranges of it straight
  // from the file. Such a buffer follows its file: before an output may overwrite the file,
  // call detachIfOutput; before reporting success, checkUnchanged. A zero byte always follows
  // the contents in memory, whatever `nullTerminate` says. Anything else is read, complete in
  // memory before this returns, so that a caller may then truncate or overwrite the file
  // without affecting the buffer.
  static Expected<std::unique_ptr<MemoryBuffer>> mapFile(std::string_view name,
                                                         bool nullTerminate = true);
  // Smaller files are read: a mapping would cost more than the copy it saves.
  static constexpr std::uint64_t mapThreshold = 256 * 1024;
  // Like mapFile, for an input whose bytes the run mostly copies to an output or hands to
  // another program by name: a regular file is mapped however small, except that files
  // smaller than a page are read, and files of a few KiB while those read hold no more than
  // a few MiB together. A mapping's untouched pages cost no memory, and an output copies it
  // from its file through the writer's one buffer, so inputs held together do not add up in
  // memory however many there are.
  static Expected<std::unique_ptr<MemoryBuffer>> mapForCopy(std::string_view name,
                                                            bool nullTerminate = true);
  // Like mapForCopy, for an input that an output may copy whole from its file
  // (FileWriter::writeWhole) without the run ever looking at its bytes: a regular file is only
  // opened and sized, and its bytes come into memory only when load() asks for them. Until
  // then bytes() and data() are empty; size(), name() and fileDescriptor() hold. Anything
  // else (standard input, a pipe, a device, an empty file, a file whose descriptor may not
  // stay open) is loaded at once.
  static Expected<std::unique_ptr<MemoryBuffer>> openForCopy(std::string_view name,
                                                             bool nullTerminate = true);
  // The most bytes read from an input whose size is not known beforehand (a pipe, a
  // terminal, a device, standard input; also a file that grows while it is read): a quarter
  // of the address space the process may use (RLIMIT_AS) when that is limited, otherwise an
  // eighth of the physical memory. Such an input may never end; past the limit its read
  // fails with an error naming it. Growing the buffer to the limit briefly holds one and a
  // half times the limit, and a build runs many of us at once.
  static std::uint64_t unsizedInputLimit();
  // A buffer viewing `bytes`, which the caller keeps alive for the buffer's whole life.
  static std::unique_ptr<MemoryBuffer> viewOf(std::string_view bytes, std::string name);

  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  ~MemoryBuffer();

  std::string_view bytes() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // Whether bytes() holds the contents: false only for a buffer of openForCopy not loaded.
  bool loaded() const { return bytes_.size() == size_; }
  // Brings the contents of a buffer of openForCopy into memory as mapForCopy would; nothing
  // for a buffer that holds them. Fails with a file error naming the input.
  Error load();

  // The open file whose bytes, from its offset 0 on, are these bytes; -1 when they live in
  // memory only (read, copied, or detached from their file).
  int fileDescriptor() const;
  // When `outputName` ("-": standard output) is the file these bytes come from, by any name,
  // moves the bytes into memory of our own at the same address, so that writing the output
  // cannot change them and every view stays valid (a buffer not loaded is read into memory).
  // Fails when there is no memory for that.
  Error detachIfOutput(std::string_view outputName);
  // Success, or an error naming the file when it changed since it was opened: it shrank
  // while mapped (then some bytes read as zeros instead of its contents), or its size, time
  // of modification or time of change is not what it was (it was written meanwhile, and
  // what was read of it may be a mix of old and new). Nothing made from such bytes may pass
  // for a good result. A file read whole into memory is checked so once it is read.
  Error checkUnchanged() const;

private:
  struct Storage;
  MemoryBuffer(std::string_view bytes, std::string name, std::unique_ptr<Storage> storage);
  static Expected<std::unique_ptr<MemoryBuffer>> load(std::string_view name, bool nullTerminate,
                                                      std::uint64_t mapFrom);
  static Expected<std::unique_ptr<MemoryBuffer>>
  loadOrReport(std::string_view name, bool nullTerminate, std::uint64_t mapFrom);
  // The buffer of the open file `fd` (standard input unless `ownsFd`), as load would make it.
  static Expected<std::unique_ptr<MemoryBuffer>> fromOpenFile(const std::string& path, int fd,
                                                              bool ownsFd,
                                                              const struct stat& info,
                                                              bool nullTerminate,
                                                              std::uint64_t mapFrom);
  // Replaces a buffer not loaded by the loaded one of its open file (see fromOpenFile).
  Error loadFromFile(std::uint64_t mapFrom);

  std::string_view bytes_;
  // The contents' size, also while they are not loaded.
  std::uint64_t size_ = 0;
  std::string name_;
  std::unique_ptr<Storage> storage_;
};

} // namespace support
