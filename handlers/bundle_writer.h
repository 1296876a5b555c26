// Writing a bundle file: the interface every form's writer implements, and what a writer
// learns about the run when it is made.
//
// A writer serves exactly one output. It is made with everything the form needs to know
// about the run (the bundle IDs, the alignment, how to run the object-copy program) and then
// writes the whole bundle in one call that gets the output and every input, so each form
// writes in the order its layout wants: the binary form front to back, the text form marker
// by marker, the object form by adding sections to a copy of the host object. Writers never
// print and never exit; every failure is a returned error value.
#pragma once

#include "formats/compressed_envelope.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"
#include "platform/output_stream.h"
#include "platform/verbose_log.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The alignment of every bundle of a binary bundle file; at least 1 by construction, so the
// writer never has to ask.
class BundleAlignment {
public:
  // Nothing for 0, which aligns nothing to anything.
  static std::optional<BundleAlignment> of(std::uint32_t bytes) {
    if (bytes == 0)
      return std::nullopt;
    return BundleAlignment(bytes);
  }
  BundleAlignment() = default;
  std::uint32_t bytes() const { return bytes_; }

private:
  explicit BundleAlignment(std::uint32_t bytes) : bytes_(bytes) {}
  std::uint32_t bytes_ = 1;
};

// How an object bundle is assembled: the object-copy program adds one section per target to
// a copy of the host object, so it needs the files by name, not their bytes.
struct ObjectBundleSettings {
  // The object-copy program named on the command line; empty to search for quox-objcopy.
  std::string objcopyPath;
  // The tool's argv[0], and the running executable with links resolved (empty when
  // unknown). quox-objcopy is looked for in the directory of argv[0] when it names one, then
  // beside the executable, then on PATH.
  std::string toolPath;
  std::string executablePath;
  // Every input's file name, in target order; the host's is the object that is copied.
  std::span<const std::string> inputNames;
  std::string outputName;
  // Show the object-copy command (-###) instead of running it.
  bool printCommandsOnly = false;
  // Where the command run and how it ended are reported (-v), and where -### shows it.
  support::VerboseLog log;
};

// What a writer learns about the run when it is made.
struct WriteSettings {
  // The bundle IDs, in target order: the i-th input belongs to the i-th ID.
  std::span<const std::string> bundleIDs;
  // Position of the host target among them, if any.
  std::optional<std::size_t> hostIndex;
  BundleAlignment alignment;
  ObjectBundleSettings object;
  // -compress: the binary form is written as one compressed envelope, and each device
  // section of an object bundle holds one (formats/compressed_envelope.h).
  std::optional<support::CompressionSettings> compression;
};

class BundleWriter {
public:
  virtual ~BundleWriter() = default;

  // Writes the whole bundle into `out`: the i-th input is the i-th bundle ID's contents.
  virtual support::Error write(support::FileOutputStream& out,
                               std::span<const support::MemoryBuffer* const> inputs) = 0;
  // Whether a regular output is written by its name by another program (the object form:
  // the object-copy program writes it, atomically), so the operation must not create it.
  // Such a writer gets a stream that is not open for a regular output, and an open one to
  // copy its result into for any other output (standard output, a device, a pipe).
  virtual bool writesOutputByName() const { return false; }
  // Whether write puts the bundles into the output; not so for an object bundle whose
  // object-copy command was only shown (-###).
  virtual bool writesBundles() const { return true; }
};
