// What -v reports: one line on standard error per thing the tool does.
//
// A compiler driver runs the tool as one step of a long build, and when an archive gives a
// GPU nothing, or a bundle goes missing, the user needs to see which bundles were read and
// written, which were skipped and why, and what the external object-copy tool was asked to
// do and how it ended. The lines begin with the program's name, like the error reports,
// so they stay readable among a build's other output. A silent log (the default) writes
// nothing, and callers ask enabled() before they compose a line, so a run without -v does
// no work for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

class VerboseLog {
public:
  // Silent.
  VerboseLog() = default;
  // Writes lines that begin with "<programName>: ".
  explicit VerboseLog(std::string programName)
      : enabled_(true), prefix_(std::move(programName) + ": ") {}

  bool enabled() const { return enabled_; }
  // Writes the prefix, `line` and a line break to standard error in one write, when enabled.
  void write(std::string_view line) const;
  // -###: a command the run shows instead of starting it, as `line` and a line break on
  // standard error in one write, with or without -v.
  void command(std::string_view line) const;

private:
  bool enabled_ = false;
  std::string prefix_;
};

// "'<text>'": a file name or bundle ID as a log line shows it.
std::string quoted(std::string_view text);
// "1 code object", "2 code objects": a count and its noun, plural when it is not 1.
std::string counted(std::uint64_t count, std::string_view noun);
// "1 byte", "1234 bytes".
inline std::string byteCount(std::uint64_t bytes) {
  return counted(bytes, "byte");
}

} // namespace support
