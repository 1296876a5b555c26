// Byte sinks that the handlers write bundles to.
//
// `OutputStream` is what extraction needs: sequential writes. `FileOutputStream` is an
// output file opened by an operation: created or truncated, binary, positionable at an
// absolute 64-bit offset (bytes skipped over read back as zeros, and the file is at least
// as long as the furthest position reached), and closable early. A write or positioning
// failure does not interrupt the caller: the stream keeps the first failure and reports it,
// naming the file, when it is closed. Large ranges of a mapped input (MemoryBuffer::mapFile)
// are copied from its file. The bytes go through a FileWriter.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace support {

class FileWriter;
class MemoryBuffer;

class OutputStream {
public:
  virtual ~OutputStream() = default;
  virtual void write(std::string_view bytes) = 0;
  // Writes `bytes`, a range inside `source`. A stream that can copy the range from the
  // source's file does so; any other writes it from memory.
  virtual void writeFrom(const MemoryBuffer& /*source*/, std::string_view bytes) { write(bytes); }
};

class FileOutputStream final : public OutputStream {
public:
  // Opens `path` for writing, created or truncated; "-" is standard output.
  // Fails with a file error naming `path`.
  static Expected<std::unique_ptr<FileOutputStream>> open(std::string path);
  // A stream on the open descriptor `fd`, naming `path` in errors; it closes `fd` when it
  // owns it.
  static std::unique_ptr<FileOutputStream> adopt(int fd, std::string path, bool ownsFd);
  // The same for an output written in place: a pipe, a FIFO or a terminal gets its last
  // byte only at close().
  static std::unique_ptr<FileOutputStream> adoptInPlace(int fd, std::string path, bool ownsFd);
  // A stream that is closed from the start, for an output that another program writes by
  // its name.
  static std::unique_ptr<FileOutputStream> notOpened(std::string path);

  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;
  // Closes the file if still open; a failure then goes unreported, so operations close
  // explicitly.
  ~FileOutputStream() override;

  void write(std::string_view bytes) override;
  // Large ranges of a mapped input are read from its file (not from the mapping, whose pages
  // then never need to be brought in) through a small buffer that stays in cache.
  void writeFrom(const MemoryBuffer& source, std::string_view bytes) override;
  // Writes all of `source`'s bytes, from its file when they are not loaded
  // (FileWriter::writeWhole).
  void writeWhole(const MemoryBuffer& source);
  // Moves the write position to the absolute byte `offset` from the start of the file.
  void seek(std::uint64_t offset);
  // Asks the file system for the blocks of an output of `size` bytes before they are written,
  // for a writer that knows the whole size first; only a hint, whose failure changes nothing,
  // and taken only for a large output (FileWriter::reserve).
  void reserve(std::uint64_t size);
  // Flushes and closes. Returns the first write, positioning or closing failure as a file
  // error naming the file; a second close writes nothing and returns success.
  Error close();
  // The end of a failed run: closes without writing what is still queued. An output written
  // in place that cannot be taken back (a pipe, a FIFO, a terminal) has its last byte held
  // back until close(), so that it never gets a whole file from a failed run.
  void abandon();
  bool isOpen() const;
  const std::string& path() const;

private:
  explicit FileOutputStream(std::unique_ptr<FileWriter> writer);

  std::unique_ptr<FileWriter> writer_;
};

// Passes every write on to `target` and counts the bytes (what -v reports as extracted).
class CountingOutputStream final : public OutputStream {
public:
  explicit CountingOutputStream(OutputStream& target) : target_(target) {}
  void write(std::string_view bytes) override {
    count_ += bytes.size();
    target_.write(bytes);
  }
  void writeFrom(const MemoryBuffer& source, std::string_view bytes) override {
    count_ += bytes.size();
    target_.writeFrom(source, bytes);
  }
  std::uint64_t count() const { return count_; }

private:
  OutputStream& target_;
  std::uint64_t count_ = 0;
};

} // namespace support
