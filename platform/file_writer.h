// The one place where the tool's bytes go into an output file.
//
// Every output is made of many small pieces (marker lines, header fields, archive member
// headers, a placeholder byte) and a few huge ones (whole inputs, bundles inside a mapped
// input). A FileWriter gathers the small pieces in one staging buffer and hands them to the
// system together with pieces that stay in memory, several per writev; copies large ranges
// of a mapped input from that input's file (RangeReader) through the same buffer, so the
// mapping's pages are never brought in; resumes short and interrupted writes; and keeps the
// first failure, naming the file it concerns, so that the code producing the bytes need not
// check every step. The output streams of the handlers, the outputs of a run
// (platform/replace_file.h) and the tool's temporary files all write through it.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace support {

class MemoryBuffer;

// A run of an output's bytes. `source`, when set, is the input buffer that holds all of
// `bytes`: the piece is made with it, so that the writer may copy the bytes from the input's
// file rather than from memory.
struct OutputPiece {
  std::string_view bytes;
  const MemoryBuffer* source = nullptr;
};

class FileWriter {
public:
  // Writes to the open descriptor `fd`, starting at its current position, which counts as
  // position 0; `path` names the file in errors. With `ownsFd`, close() closes it.
  FileWriter(int fd, std::string path, bool ownsFd);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Closes the file if still open; a failure then goes unreported, so callers close
  // explicitly.
  ~FileWriter();

  // Writes `bytes`, which the caller may change or free as soon as this returns.
  void write(std::string_view bytes);
  // Writes `bytes`, a range inside `source`. A large range of an input that still follows
  // its file is read from that file; anything else is copied from memory by our own code
  // (where a page that a shrunk input has lost reads as zeros and marks the input changed,
  // instead of failing a system call).
  void writeFrom(const MemoryBuffer& source, std::string_view bytes);
  // Writes all of `source`'s bytes; those of a source not loaded (MemoryBuffer::openForCopy)
  // come from its file, whatever their size, and a file that has become shorter fails the
  // output with fileChangedError, naming the source.
  void writeWhole(const MemoryBuffer& source);
  // Writes the pieces in order. Pieces without a source are handed to the system where they
  // are, without a copy, so their bytes must stay valid until the next flush(), seek() or
  // close().
  void write(std::span<const OutputPiece> pieces);
  // Moves the write position to the absolute byte `offset`; bytes skipped over read back as
  // zeros once the file is closed. Always asks the system, so an output that cannot be
  // positioned (a pipe) fails the same way whatever the offset.
  void seek(std::uint64_t offset);
  // Asks the file system for the blocks of a file of `size` bytes before they are written,
  // when it is large; only a hint, whose failure changes nothing. Blocks reserved past the
  // file's end stay with it, so `size` must not exceed what the file will hold. ext4 takes
  // the bytes of a large file faster into blocks reserved in one step than it allocates
  // them late, page by page ("delayed allocation"); a small file is faster without: its
  // pages may well be replaced before they were ever written out, and then it never had
  // blocks to free.
  void reserve(std::uint64_t size);
  // Keeps the last byte written back from the system until close(). For an output that
  // cannot be taken back once written (a pipe, a terminal): a run that fails after its last
  // write then abandon()s it, and the reader never gets a whole file from a failed run.
  void holdLastByte();
  // Hands every queued byte to the system (but the one held back); returns the first
  // failure so far.
  const Error& flush();
  // Flushes, gives a regular file the length that positioning promised, and closes the
  // descriptor when owned. Returns the first failure of the writer's life (a second close
  // writes nothing and returns success).
  Error close();
  // Closes without writing what is still queued or held back: the end of a failed run.
  void abandon();

  bool isOpen() const;
  bool failed() const;
  const std::string& path() const { return path_; }

private:
  struct State;
  std::string path_;
  std::unique_ptr<State> state_;
};

} // namespace support
