// Atomic replacement of regular outputs; in-place writes to links, devices and pipes. The
// bytes go out through a FileWriter, which copies large pieces of mapped inputs from their
// files; what is left here is choosing between the two ways, and checking the inputs.
#include "support/replace_file.h"

#include "support/memory_buffer.h"
#include "support/remove_on_signal.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace support {
namespace {

Error changedWhileRead(const MemoryBuffer& source) {
  return makeStringError("'" + source.name() + "': file changed while it was read",
                         std::make_error_code(std::errc::io_error));
}

// Success, or an error naming the first input that no longer holds the bytes it held when it
// was opened: shortened or lengthened since, or shortened under its mapping.
Error checkSources(std::span<const OutputPiece> pieces) {
  const MemoryBuffer* checked = nullptr;
  for (const OutputPiece& piece : pieces) {
    if (piece.source == nullptr || piece.source == checked)
      continue;
    checked = piece.source;
    if (Error error = checked->checkUnchanged())
      return error;
    const int file = checked->fileDescriptor();
    if (file < 0)
      continue;
    struct stat info {};
    if (::fstat(file, &info) != 0)
      return makeFileError(checked->name(), errnoCode());
    if (static_cast<std::uint64_t>(info.st_size) != checked->size())
      return changedWhileRead(*checked);
  }
  return Error::success();
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::uint64_t totalSize(std::span<const OutputPiece> pieces) {
  std::uint64_t total = 0;
  for (const OutputPiece& piece : pieces)
    total += piece.bytes.size();
  return total;
}

// Writes the pieces to the open `fd` and closes it; then checks that the inputs still hold
// what was copied.
Error writePieces(int fd, const std::string& path, std::span<const OutputPiece> pieces,
                  bool reserve) {
  FileWriter writer(fd, path, /*ownsFd=*/true);
  // The file gets its blocks before the bytes arrive. ext4 otherwise allocates them late
  // ("delayed allocation"), and renaming such a file over an existing one makes it start
  // writing the whole file out at once, as a guard against empty files after a crash: that
  // costs about as much as writing the bytes did, and a later truncation of the output must
  // wait for that I/O.
  if (reserve)
    writer.reserve(totalSize(pieces));
  writer.write(pieces);
  Error failure = writer.flush();
  if (!failure)
    failure = checkSources(pieces);
  Error closed = writer.close();
  return failure ? std::move(failure) : std::move(closed);
}

Error writeInPlace(const std::string& path, std::span<const OutputPiece> pieces) {
  // An input that has already changed is found before the output is truncated.
  if (Error error = checkSources(pieces))
    return error;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return makeFileError(path, errnoCode());
  return writePieces(fd, path, pieces, /*reserve=*/false);
}

Error writeReplacing(const std::string& path, std::span<const OutputPiece> pieces) {
  // A Ctrl-C or a stopped build job while the output is written must not leave the
  // half-written temporary file beside the output.
  RemoveOnSignal removeOnSignal;
  std::string tempPath = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0)
    return makeFileError(path, errnoCode());
  // However the write ends short of the rename (a failure, or memory running out on the
  // way), the temporary file goes with it.
  struct Unrenamed {
    const std::string& path;
    bool renamed = false;
    ~Unrenamed() {
      if (!renamed)
        ::unlink(path.c_str());
    }
  } temporary{tempPath};
  removeOnSignal.add(tempPath);
  Error failure;
  if (::fchmod(fd, 0666 & ~currentUmask()) != 0) {
    failure = makeFileError(path, errnoCode());
    ::close(fd);
  } else {
    failure = writePieces(fd, path, pieces, /*reserve=*/true);
  }
  if (!failure && ::rename(tempPath.c_str(), path.c_str()) != 0)
    failure = makeFileError(path, errnoCode());
  temporary.renamed = !failure;
  return failure;
}

} // namespace

Error writeFileReplacing(const std::string& path, std::span<const OutputPiece> pieces) {
  // Running out of memory for the write's buffers fails this output, naming it.
  try {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT)
        return makeFileError(path, errnoCode());
      return writeReplacing(path, pieces);
    }
    if (S_ISREG(status.st_mode))
      return writeReplacing(path, pieces);
    return writeInPlace(path, pieces);
  } catch (const std::bad_alloc&) {
    return makeFileError(path, errnoCode(ENOMEM));
  }
}

Error writeFileReplacing(const std::string& path, std::span<const std::string_view> pieces) {
  std::vector<OutputPiece> inMemory;
  inMemory.reserve(pieces.size());
  for (std::string_view piece : pieces)
    inMemory.push_back({piece, nullptr});
  return writeFileReplacing(path, inMemory);
}

} // namespace support
