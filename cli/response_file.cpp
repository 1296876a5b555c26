// Response files: splitting their contents into arguments and expanding "@file" arguments.
//
// Expansion builds a new list in one pass, each file read once, so a response file with a
// hundred thousand arguments costs time in proportion to its size.
#include "cli/response_file.h"

#include "platform/memory_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace support {
namespace {

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A response file being expanded, named by the device and inode it was opened as, so that
// a file reached again under another name is still the same file.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

Error responseFileError(std::string_view name, std::string_view problem) {
  return makeStringError("response file '" + std::string(name) + "' " + std::string(problem));
}

class Expander {
public:
  Error expand(std::string_view argument);
  std::vector<std::string> take() { return std::move(arguments_); }

private:
  // Adds an argument that is not a response file's name; `from` names the response file it
  // was read from, empty for one given directly.
  Error keep(std::string argument, std::string_view from) {
    if (arguments_.size() == maxExpandedArguments)
      return responseFileError(from, "takes the command line beyond " +
                                         std::to_string(maxExpandedArguments) + " arguments");
    operandsOnly_ = operandsOnly_ || argument == "--";
    arguments_.push_back(std::move(argument));
    return Error::success();
  }

  std::vector<std::string> arguments_;
  std::vector<FileIdentity> open_;
  // The response files read so far and what they held, against the bounds.
  std::size_t filesRead_ = 0;
  std::uint64_t bytesRead_ = 0;
  // A "--" has been seen: the rest are operands.
  bool operandsOnly_ = false;
};

// The whole of an open file; `name` is for the message, `bytesRead` counts what all response
// files held so far. A response file may be a device or a pipe that never ends (@/dev/zero):
// each chunk is checked as it arrives, so a NUL byte or too many bytes end the read at once.
Expected<std::string> readAll(int fd, std::string_view name, std::uint64_t& bytesRead) {
  const std::uint64_t limit = MemoryBuffer::unsizedInputLimit();
  std::string contents;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0)
      return contents;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return fail(makeFileError(name, errnoCode()));
    }
    const std::size_t size = static_cast<std::size_t>(got);
    if (std::memchr(chunk, '\0', size) != nullptr)
      return fail(responseFileError(name, "holds a NUL byte"));
    if (contents.size() + size > limit)
      return fail(responseFileError(name, "does not end within " + std::to_string(limit) +
                                              " bytes, the most read from a pipe or device"));
    bytesRead += size;
    if (bytesRead > maxResponseFileBytes)
      return fail(responseFileError(name, "takes the command line beyond " +
                                              std::to_string(maxResponseFileBytes) +
                                              " bytes of response files"));
    contents.append(chunk, size);
  }
}

Error Expander::expand(std::string_view argument) {
  if (operandsOnly_ || !argument.starts_with('@'))
    return keep(std::string(argument), {});
  const std::string name(argument.substr(1));
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return keep(std::string(argument), {});
  Expected<std::string> contents = [&]() -> Expected<std::string> {
    struct stat status;
    if (::fstat(fd, &status) != 0)
      return fail(makeFileError(name, errnoCode()));
    if (S_ISDIR(status.st_mode))
      return fail(responseFileError(name, "is a directory"));
    const FileIdentity identity{status.st_dev, status.st_ino};
    if (std::find(open_.begin(), open_.end(), identity) != open_.end())
      return fail(responseFileError(name, "includes itself"));
    if (open_.size() == maxResponseFileDepth)
      return fail(makeStringError("response files nest more than " +
                                  std::to_string(maxResponseFileDepth) + " deep at '" + name +
                                  "'"));
    if (++filesRead_ > maxResponseFileReads)
      return fail(responseFileError(name, "takes the command line beyond " +
                                              std::to_string(maxResponseFileReads) +
                                              " response file reads"));
    open_.push_back(identity);
    return readAll(fd, name, bytesRead_);
  }();
  ::close(fd);
  if (!contents)
    return std::move(contents.error());

  for (std::string& inner : splitResponseFile(*contents)) {
    if (operandsOnly_ || !inner.starts_with('@')) {
      if (Error error = keep(std::move(inner), name))
        return error;
    } else if (Error error = expand(inner)) {
      return error;
    }
  }
  open_.pop_back();
  return Error::success();
}

} // namespace

std::vector<std::string> splitResponseFile(std::string_view contents) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  const std::size_t end = contents.size();
  while (true) {
    while (i < end && isSeparator(contents[i]))
      ++i;
    if (i == end)
      return arguments;
    std::string argument;
    char quote = 0;
    for (; i < end; ++i) {
      const char c = contents[i];
      if (c == '\\') {
        if (++i == end)
          break;
        argument += contents[i];
      } else if (quote != 0) {
        if (c == quote)
          quote = 0;
        else
          argument += c;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (isSeparator(c)) {
        break;
      } else {
        argument += c;
      }
    }
    arguments.push_back(std::move(argument));
  }
}

std::string joinResponseFile(std::span<const std::string> arguments) {
  std::size_t size = 0;
  for (const std::string& argument : arguments)
    size += argument.size() + 3;
  std::string contents;
  contents.reserve(size);
  // Single quotes keep blanks, line breaks and double quotes; only a single quote and a
  // backslash, which act inside them too, need a backslash of their own.
  for (const std::string& argument : arguments) {
    contents += '\'';
    for (const char c : argument) {
      if (c == '\'' || c == '\\')
        contents += '\\';
      contents += c;
    }
    contents += "'\n";
  }
  return contents;
}

Expected<std::vector<std::string>>
expandResponseFiles(std::span<const std::string_view> arguments) {
  Expander expander;
  for (std::string_view argument : arguments) {
    if (Error error = expander.expand(argument))
      return fail(std::move(error));
  }
  return expander.take();
}

} // namespace support
