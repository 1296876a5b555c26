// What every fuzz target provides, and the checks it makes.
//
// Each fuzz target is one program built from its own source and the shared driver: the
// target feeds one input's bytes through one reader of outside bytes (a bundle format, the
// object reader, the archive reader, target strings) exactly as the tool does, and checks
// what must hold for any input. The driver decides where the bytes come from: afl-fuzz's
// input file, standard input, or every file of a corpus directory (the replay that the test
// suite runs under the sanitizers, so that every input that ever found a fault stays fixed).
#pragma once

#include "platform/memory_buffer.h"
#include "formats/object_file.h"
#include "platform/output_stream.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Runs one input through the target's reader. The bytes lie in an allocation of exactly
// their size, so that reading one byte past them is caught by the address sanitizer.
void fuzzOneInput(std::string_view bytes);

// A property that must hold for every input. When it does not, prints `what` and aborts,
// which afl-fuzz records as a crash and a replay reports as a failed test.
void fuzzCheck(bool holds, const char* what);

// Views that readers hand out must point into the input they were given.
using support::viewInside;

// Asks `object`, opened on `bytes`, for every section's name and contents (and one past the
// last) and for its defined symbols, and checks that each is an error value or a view into
// `bytes`, and that the section past the last is an error.
void checkObjectViews(const support::ObjectFile& object, std::string_view bytes);

// The bundle sections the tool adds to a host object, flagged "readonly,exclude" as it flags
// them: the host's one-byte placeholder and a device bundle holding a part of `bytes`, which
// must outlive them.
std::vector<support::NewSection> toolBundleSections(std::string_view bytes,
                                                    std::string_view hostTarget,
                                                    std::string_view deviceTarget);

// The bytes of `object` with `sections` added, or nothing when adding them fails; checks
// that the image is as long as its pieces.
std::optional<std::string> withAddedSections(const support::ObjectFile& object,
                                             std::span<const support::NewSection> sections);

// An extraction target that keeps what it is given and checks that every write is a view
// into `input`: handlers write bundle contents straight from the input buffer, so a write
// from anywhere else is a copy at best and a read outside the input at worst.
class InputViewStream final : public support::OutputStream {
public:
  explicit InputViewStream(std::string_view input) : input_(input) {}
  void write(std::string_view bytes) override;
  const std::string& written() const { return written_; }

private:
  std::string_view input_;
  std::string written_;
};

// Runs `write` on an output file that lives in memory, closes it and returns its bytes; the
// writers' own output streams are file streams, and a round trip should leave no files.
std::string writeToMemoryFile(const std::function<void(support::FileOutputStream&)>& write);
