// Output files of the operations.
//
// Handlers write bundles in many small pieces (marker lines, header fields) and a few huge
// ones (whole inputs), which the file writer gathers and copies. The binary form positions
// the file at absolute offsets and leaves gaps that must read back as zeros; an empty last
// bundle may sit past every byte written, so on close the file is lengthened to the furthest
// position reached. Handlers do not check each write: the writer keeps the first failure and
// close() reports it, naming the file, so a disk that fills up or an output that cannot be
// positioned always ends the run with an error.
#include "platform/output_stream.h"

#include "platform/file_writer.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

FileOutputStream::FileOutputStream(std::unique_ptr<FileWriter> writer)
    : writer_(std::move(writer)) {}

FileOutputStream::~FileOutputStream() = default;

Expected<std::unique_ptr<FileOutputStream>> FileOutputStream::open(std::string path) {
  if (path == "-") {
    // Whatever stdio holds for standard output must come first.
    std::fflush(stdout);
    return std::unique_ptr<FileOutputStream>(new FileOutputStream(
        std::make_unique<FileWriter>(STDOUT_FILENO, std::move(path), /*ownsFd=*/false)));
  }
  int fd;
  do
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(makeFileError(path, errnoCode()));
  return std::unique_ptr<FileOutputStream>(
      new FileOutputStream(std::make_unique<FileWriter>(fd, std::move(path), /*ownsFd=*/true)));
}

std::unique_ptr<FileOutputStream> FileOutputStream::adopt(int fd, std::string path, bool ownsFd) {
  return std::unique_ptr<FileOutputStream>(
      new FileOutputStream(std::make_unique<FileWriter>(fd, std::move(path), ownsFd)));
}

std::unique_ptr<FileOutputStream> FileOutputStream::adoptInPlace(int fd, std::string path,
                                                                 bool ownsFd) {
  std::unique_ptr<FileOutputStream> stream = adopt(fd, std::move(path), ownsFd);
  struct stat status {};
  if (::fstat(fd, &status) == 0 &&
      (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode)))
    stream->writer_->holdLastByte();
  return stream;
}

std::unique_ptr<FileOutputStream> FileOutputStream::notOpened(std::string path) {
  std::unique_ptr<FileOutputStream> stream = adopt(-1, std::move(path), /*ownsFd=*/false);
  (void)stream->close();
  return stream;
}

void FileOutputStream::write(std::string_view bytes) {
  writer_->write(bytes);
}

void FileOutputStream::writeFrom(const MemoryBuffer& source, std::string_view bytes) {
  writer_->writeFrom(source, bytes);
}

void FileOutputStream::reserve(std::uint64_t size) {
  writer_->reserve(size);
}

void FileOutputStream::writeWhole(const MemoryBuffer& source) {
  writer_->writeWhole(source);
}

void FileOutputStream::seek(std::uint64_t offset) {
  writer_->seek(offset);
}

Error FileOutputStream::close() {
  return writer_->close();
}

void FileOutputStream::abandon() {
  writer_->abandon();
}

bool FileOutputStream::isOpen() const {
  return writer_->isOpen();
}

const std::string& FileOutputStream::path() const {
  return writer_->path();
}

} // namespace support
