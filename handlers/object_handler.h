// Bundles kept inside an object file, one section per bundle.
//
// A bundled object is an ordinary host object file with one extra section per target; the
// section is named offloadBundleMagic followed directly by the bundle ID and holds the
// bundle's bytes. The host bundle is not stored twice: its section holds a single 0 byte, a
// placeholder that stands for the whole object that carries it. Linkers drop the bundle
// sections (they are flagged "exclude"), so a bundled object links like the host object.
//
// Reading walks the sections once, in the order of the section table. Writing does not
// produce an object itself: it runs quox-objcopy (named by -objcopy, or found beside the
// tool, else on PATH) to copy the host object and add the bundle sections, the host's from a
// temporary placeholder file. quox-objcopy writes a regular output itself; any other output
// gets a copy of what it wrote into a temporary file.
//
// With -compress each device section holds a compressed envelope of its bundle
// (formats/compressed_envelope.h), written to a temporary file for quox-objcopy; the host
// placeholder stays one 0 byte. The reader recognises an envelope by its magic and writes
// the decompressed bytes; listing, which reads no contents, still checks every envelope, so
// that a damaged one fails the run whatever the mode.
#pragma once

#include "formats/object_file.h"
#include "handlers/bundle_reader.h"
#include "handlers/bundle_writer.h"

#include <cstdint>
#include <memory>
#include <vector>

class ObjectReader final : public BundleReader {
public:
  // A reader of `input`, parsed as `objectFile` (which views it); `input` must outlive the
  // reader.
  ObjectReader(std::unique_ptr<support::ObjectFile> objectFile, const support::MemoryBuffer& input)
      : objectFile_(std::move(objectFile)), input_(&input) {}

  BundleForm form() const override { return BundleForm::Object; }
  support::Error scanHeader() override;
  ScanResult scanBundleStart() override;
  support::Error extractBundle(support::OutputStream& out) override;
  support::Error scanBundleEnd() override;
  bool metCompressedBundle() const override { return metEnvelope_; }
  support::Error skipBundle() override;
  std::optional<std::uint64_t> bundleSize() const override;
  support::Expected<StoredBundle> locateBundle() override;
  // Bundle sections whose bytes lie outside the file or overlap another bundle section.
  std::vector<StructureProblem> checkStructure() override;

private:
  std::unique_ptr<support::ObjectFile> objectFile_;
  const support::MemoryBuffer* input_ = nullptr;
  // Section indices: the bundle found last, and the next section to inspect.
  std::size_t bundleSection_ = 0;
  bool metEnvelope_ = false;
  std::size_t scanSection_ = 0;
  // The ID of the bundle found last (a view into its section name).
  std::string_view bundleID_;
};

class ObjectWriter final : public BundleWriter {
public:
  // A writer of the bundle `settings` names, whose host target is the `hostIndex`-th;
  // `settings` must outlive it.
  ObjectWriter(const RunSettings& settings, std::optional<std::size_t> hostIndex)
      : settings_(settings), hostIndex_(hostIndex) {}

  // Runs quox-objcopy to write the output (or, when asked to, shows its command line through
  // the run's log instead, creating no file). `out` is not open when quox-objcopy writes the
  // output by name; otherwise the result is copied into it. Fails when the run has no host
  // target, since the host object is what the bundle sections are added to.
  support::Error write(support::FileOutputStream& out,
                       std::span<const support::MemoryBuffer* const> inputs) override;
  bool writesBundles() const override { return !settings_.printCommandsOnly; }
  bool writesOutputByName() const override { return true; }

private:
  const RunSettings& settings_;
  std::optional<std::size_t> hostIndex_;
};
