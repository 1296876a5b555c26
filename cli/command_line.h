// The option parser: process-wide option objects that register themselves during static
// initialisation, and one parse of argc/argv that fills them.
//
// Accepted forms: `-name=value`, `--name=value` and `-name value` for options with a value;
// `-name` or `--name` for flags. A list option splits every occurrence at each comma and
// appends the pieces (`-inputs=a,b -inputs=c` gives a, b, c; empty pieces stay). The parser
// adds the general options `-help`/`--help` and `-version`/`--version`. A lone "--" ends
// the options; the tool takes no positional arguments, so a lone "-", an empty argument and
// anything after "--" are rejected. Unsigned numbers are decimal or "0x" hexadecimal.
// An "@file" argument stands for the arguments written in that file (cli/response_file.h).
// A command line it rejects (unknown option, a required option missing, a single-valued
// option repeated, a malformed number, an unreadable response file) is reported on standard
// error in the tool's error form and ends the process with status 1; an unknown option close
// to a known one also names that one ("did you mean '-targets'?"). Help and version requests
// print to standard output and end it with status 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::cl {

enum class Occurrence {
  Optional,   // at most once
  Required,   // exactly once
  ZeroOrMore, // any number of times (list options)
  OneOrMore,  // at least once (list options)
};

class OptionCategory {
public:
  explicit OptionCategory(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

private:
  std::string_view name_;
};

class Option;

// What every option declares besides its name.
struct OptionSettings {
  std::string_view help;
  Occurrence occurrence = Occurrence::Optional;
  const OptionCategory* category = nullptr;
  bool hidden = false;
  // For a Required or OneOrMore option: another option that may stand in for it, so that
  // giving either one satisfies the requirement (-inputs or -input).
  const Option* alternative = nullptr;
};

class Option {
public:
  Option(const Option&) = delete;
  Option& operator=(const Option&) = delete;

  std::string_view name() const { return name_; }
  const OptionSettings& settings() const { return settings_; }
  // Whether the option occurred on the command line.
  bool given() const { return given_; }
  void setHidden(bool hidden) { settings_.hidden = hidden; }

  // Whether the option consumes a value (everything but flags).
  virtual bool takesValue() const = 0;
  // Accepts one occurrence's value (empty for flags). Returns an error message, or an empty
  // text on success; the parser counts the occurrence.
  virtual std::string acceptValue(std::string_view value) = 0;
  void noteOccurrence() { given_ = true; }

protected:
  Option(std::string_view name, OptionSettings settings);
  // Leaves the registry, so an option object may live shorter than the process.
  ~Option();

private:
  std::string_view name_;
  OptionSettings settings_;
  bool given_ = false;
};

class Flag final : public Option {
public:
  Flag(std::string_view name, OptionSettings settings) : Option(name, settings) {}
  bool takesValue() const override { return false; }
  std::string acceptValue(std::string_view value) override;
  bool value() const { return value_; }
  explicit operator bool() const { return value_; }

private:
  bool value_ = false;
};

class TextOption final : public Option {
public:
  TextOption(std::string_view name, OptionSettings settings, std::string defaultValue = {})
      : Option(name, settings), value_(std::move(defaultValue)) {}
  bool takesValue() const override { return true; }
  std::string acceptValue(std::string_view value) override;
  const std::string& value() const { return value_; }

private:
  std::string value_;
};

class UInt32Option final : public Option {
public:
  UInt32Option(std::string_view name, OptionSettings settings, std::uint32_t defaultValue = 0)
      : Option(name, settings), value_(defaultValue) {}
  bool takesValue() const override { return true; }
  std::string acceptValue(std::string_view value) override;
  std::uint32_t value() const { return value_; }

private:
  std::uint32_t value_;
};

// A signed decimal number that fits in 32 bits ("-5", "19").
class Int32Option final : public Option {
public:
  Int32Option(std::string_view name, OptionSettings settings, std::int32_t defaultValue = 0)
      : Option(name, settings), value_(defaultValue) {}
  bool takesValue() const override { return true; }
  std::string acceptValue(std::string_view value) override;
  std::int32_t value() const { return value_; }

private:
  std::int32_t value_;
};

class ListOption final : public Option {
public:
  ListOption(std::string_view name, OptionSettings settings) : Option(name, settings) {}
  bool takesValue() const override { return true; }
  std::string acceptValue(std::string_view value) override;
  const std::vector<std::string>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  const std::string& operator[](std::size_t i) const { return values_[i]; }

private:
  std::vector<std::string> values_;
};

// A list option whose every occurrence is exactly one value, commas included
// (`-input=a,b -input=c` gives "a,b" and "c").
class RepeatedOption final : public Option {
public:
  RepeatedOption(std::string_view name, OptionSettings settings) : Option(name, settings) {}
  bool takesValue() const override { return true; }
  std::string acceptValue(std::string_view value) override;
  const std::vector<std::string>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }

private:
  std::vector<std::string> values_;
};

// Hides from the help listing every option that is not in `category`.
void hideUnrelatedOptions(const OptionCategory& category);

using VersionPrinter = void (*)(std::FILE*);
void setVersionPrinter(VersionPrinter printer);

// Parses the command line into the registered options. On a rejected command line,
// a help request or a version request the process ends inside this call.
void parseCommandLineOptions(int argc, const char* const* argv, std::string_view overview);

// The help listing: an OVERVIEW line, a USAGE line, then every visible option with its help
// text, on standard output.
void printHelp();

} // namespace support::cl
