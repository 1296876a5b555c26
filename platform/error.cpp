// Error values: construction, the tool's own error category, and printing.
#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace support {
namespace {

// The category of failures that the tool finds itself and that no system call reported.
class ToolErrorCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "bramo-offload-bundler"; }
  std::string message(int) const override { return "tool error"; }
};

// The category of failures that have been reported where they were found.
class ReportedCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "reported"; }
  std::string message(int) const override { return "reported"; }
};

const ReportedCategory& reportedCategory() {
  static const ReportedCategory category;
  return category;
}

} // namespace

Error reportedFailure() {
  return Error(std::string(), std::error_code(1, reportedCategory()));
}

bool isReported(const ErrorInfo& info) {
  return info.code.category() == reportedCategory();
}

void Error::append(Error other) {
  for (ErrorInfo& info : other.items_)
    items_.push_back(std::move(info));
}

std::error_code inconvertibleErrorCode() {
  static const ToolErrorCategory category;
  return std::error_code(1, category);
}

std::error_code invalidArgumentCode() {
  return std::make_error_code(std::errc::invalid_argument);
}

std::error_code errnoCode() {
  return errnoCode(errno);
}

std::error_code errnoCode(int value) {
  return std::error_code(value, std::generic_category());
}

Error makeStringError(std::string message, std::error_code code) {
  return Error(std::move(message), code);
}

Error outOfMemory() {
  return makeStringError(errnoCode(ENOMEM).message(), errnoCode(ENOMEM));
}

bool isUnnamedOutOfMemory(const Error& error) {
  return error.items().size() == 1 && error.code() == errnoCode(ENOMEM) &&
         error.message() == errnoCode(ENOMEM).message();
}

Error makeFileError(std::string_view fileName, std::error_code code) {
  std::string message;
  message.reserve(fileName.size() + 64);
  message += '\'';
  message += fileName;
  message += "': ";
  message += code.message();
  return Error(std::move(message), code);
}

void logAllErrors(const Error& error, std::FILE* stream, std::string_view banner) {
  std::string lines;
  for (const ErrorInfo& info : error.items()) {
    lines += banner;
    lines += info.message;
    lines += '\n';
  }
  std::fwrite(lines.data(), 1, lines.size(), stream);
  std::fflush(stream);
}

bool colourStandardError() {
  if (isatty(STDERR_FILENO) != 1)
    return false;
  // NO_COLOR (no-color.org) turns colour off when it holds a value; set but empty, it asks
  // for nothing. A "dumb" terminal cannot show colour and would print the escape sequences
  // as they are.
  const char* const noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0')
    return false;
  const char* const term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

void writeErrorLabel(std::string_view prefix) {
  const bool colour = colourStandardError();
  std::string line(prefix);
  line += colour ? ": \033[1;31merror: \033[0m" : ": error: ";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void appendReportLine(std::string& out, std::string_view prefix, bool warning,
                      std::string_view message) {
  static const bool colour = colourStandardError();
  out += prefix;
  if (warning)
    out += colour ? ": \033[1;35mwarning: \033[0m" : ": warning: ";
  else
    out += colour ? ": \033[1;31merror: \033[0m" : ": error: ";
  out += message;
  out += '\n';
}

} // namespace support
