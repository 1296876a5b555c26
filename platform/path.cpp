// Path texts and file-system queries; see path.h for the naming rules.
#include "platform/path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace support {
namespace {

// The extension's dot in `name`, or npos when the name has no extension.
std::size_t extensionDot(std::string_view name) {
  if (name == "." || name == "..")
    return std::string_view::npos;
  const std::size_t dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

} // namespace

std::string_view parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return {};
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/')
    parent.remove_suffix(1);
  // Only separators before the name: the name sits directly below the root.
  return parent.empty() ? path.substr(0, 1) : parent;
}

std::string_view fileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stem(std::string_view path) {
  const std::string_view name = fileName(path);
  return name.substr(0, extensionDot(name));
}

std::string_view extension(std::string_view path) {
  const std::string_view name = fileName(path);
  const std::size_t dot = extensionDot(name);
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool exists(std::string_view path) {
  if (path.empty())
    return false;
  const std::string name(path);
  struct stat status;
  return ::stat(name.c_str(), &status) == 0;
}

std::string runningExecutable() {
  std::string buffer(PATH_MAX, '\0');
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
      return std::string();
    // readlink truncates silently; a full buffer may mean a longer name.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string executablePath(std::string_view argv0) {
  if (std::string running = runningExecutable(); !running.empty())
    return running;
  const std::string name(argv0);
  if (name.find('/') != std::string::npos) {
    if (char* resolved = ::realpath(name.c_str(), nullptr)) {
      std::string result(resolved);
      std::free(resolved);
      return result;
    }
  }
  return name;
}

} // namespace support
