// The -v log: one unbuffered write per line, so that lines never interleave with the
// reports of a child process that shares standard error.
#include "platform/verbose_log.h"

#include <cerrno>
#include <unistd.h>

namespace support {

namespace {

void writeLine(std::string_view prefix, std::string_view line) {
  std::string text;
  text.reserve(prefix.size() + line.size() + 1);
  text += prefix;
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

} // namespace

void VerboseLog::write(std::string_view line) const {
  if (enabled_)
    writeLine(prefix_, line);
}

void VerboseLog::command(std::string_view line) const {
  writeLine({}, line);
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
