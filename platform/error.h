// Error values for the whole tool.
//
// Every fallible operation returns either `Error` (success, or one or more failures) or
// `Expected<T>` (a value, or an `Error`). Errors travel upward by return and are never
// thrown; the driver prints them once, one line per message, after the program name and
// the error label, and ends the process with status 1. Each failure carries the system's
// error code when there is one (a file that could not be read), or `inconvertibleErrorCode`
// when the failure is the tool's own finding (a missing bundle).
#pragma once

#include <expected>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace support {

struct ErrorInfo {
  std::string message;
  std::error_code code;
};

class [[nodiscard]] Error {
public:
  // Success.
  Error() = default;
  Error(std::string message, std::error_code code) { items_.push_back({std::move(message), code}); }

  static Error success() { return Error(); }

  bool failed() const { return !items_.empty(); }
  // True on failure, so that `if (Error e = f()) return e;` reads naturally.
  explicit operator bool() const { return failed(); }

  const std::vector<ErrorInfo>& items() const { return items_; }
  // The first failure's message, or empty on success; handy for tests.
  std::string message() const { return items_.empty() ? std::string() : items_.front().message; }
  std::error_code code() const { return items_.empty() ? std::error_code() : items_.front().code; }

  // Adds the failures of `other` after this value's own.
  void append(Error other);

private:
  std::vector<ErrorInfo> items_;
};

template <class T> using Expected = std::expected<T, Error>;

// The code of failures that have no system error code.
std::error_code inconvertibleErrorCode();
// The invalid-argument code (EINVAL, 22) of the generic category.
std::error_code invalidArgumentCode();
// The current errno (or `value`) as a generic-category code.
std::error_code errnoCode();
std::error_code errnoCode(int value);

Error makeStringError(std::string message, std::error_code code = inconvertibleErrorCode());
// "'<file>': <system reason>": a failure that names the file it concerns.
Error makeFileError(std::string_view fileName, std::error_code code);
// Memory that ran out where no file's name is at hand (a buffer of a worker thread): the
// system's reason alone, which the driver turns into a failure naming the file the run
// concerns, as it does for memory the library could not allocate.
Error outOfMemory();
bool isUnnamedOutOfMemory(const Error& error);

// A failure whose report is on standard error already (verification writes each finding as
// it is found, warnings among them): the driver adds no line for it and ends the run with
// status 1.
Error reportedFailure();
bool isReported(const ErrorInfo& info);

// Shorthand for returning a failure from a function that returns Expected<T>.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Writes every message of `error` to `os`, each after `banner` and followed by a line break.
void logAllErrors(const Error& error, std::FILE* stream, std::string_view banner = {});

// Whether reports on standard error may use colour: it is a terminal, NO_COLOR is unset or
// empty and TERM is not "dumb".
bool colourStandardError();

// Writes "<prefix>: error: " to standard error, the label in bold red when
// colourStandardError() says so.
void writeErrorLabel(std::string_view prefix);

// "<prefix>: error: <message>" or, for a warning, "<prefix>: warning: <message>" (the label
// in bold magenta when colourStandardError() says so) and a line break, appended to `out`
// for standard error.
void appendReportLine(std::string& out, std::string_view prefix, bool warning,
                      std::string_view message);

} // namespace support
