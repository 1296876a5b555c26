// The -v log: one unbuffered write per line, so that lines never interleave with the
// reports of a child process that shares standard error.
#include "platform/verbose_log.h"

#include <cerrno>
#include <unistd.h>

namespace support {

void VerboseLog::write(std::string_view line) const {
  if (!enabled_)
    return;
  std::string text;
  text.reserve(prefix_.size() + line.size() + 1);
  text += prefix_;
  text += line;
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR)
      continue;
    // A standard error that cannot be written to has no one to tell.
    if (written <= 0)
      return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string quoted(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '\'';
  result += text;
  result += '\'';
  return result;
}

std::string counted(std::uint64_t count, std::string_view noun) {
  std::string text = std::to_string(count);
  text += ' ';
  text += noun;
  if (count != 1)
    text += 's';
  return text;
}

} // namespace support
