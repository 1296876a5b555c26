// Bundles kept inside an object file, one section per bundle.
//
// A bundled object is an ordinary host object file with one extra section per target; the
// section is named offloadBundleMagic followed directly by the bundle ID and holds the
// bundle's bytes. The host bundle is not stored twice: its section holds a single 0 byte, a
// placeholder that stands for the whole object that carries it. Linkers drop the bundle
// sections (they are flagged "exclude"), so a bundled object links like the host object.
//
// Reading walks the sections once, in the order of the section table. Writing copies the
// host object with the bundle sections added, which is quox-objcopy's work (the program
// named by -objcopy, or found beside the tool, else on PATH). When that program is this
// build's own quox-objcopy (handlers/own_objcopy.h), the writer runs the same code in this
// process (formats/object_copy.h); any other program runs as a child, the host's section
// from a temporary placeholder file. A regular output is written by its name, atomically; any
// other output gets the copy's bytes, through a temporary file when a child wrote them.
//
// With -compress each device section holds an indexed envelope of its one bundle
// (formats/indexed_envelope.h), staged in a temporary file; the host
// placeholder stays one 0 byte. The reader recognises an envelope by its magic and writes the
// decompressed bytes. Listing reads an indexed section's index alone (its hash vouches for
// it); a first-version section, which only its end vouches for, is decompressed and checked
// even when only listed, so that a damaged one fails the run whatever the mode.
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
  // For a section holding an indexed envelope: what its index says.
  std::optional<IndexedBundle> indexedBundle() const override;
  // Bundle sections whose bytes lie outside the file or overlap another bundle section.
  std::vector<StructureProblem> checkStructure() override;

private:
  support::Error inThisFile(const support::Error& fault) const;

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

  // Writes the output as quox-objcopy does, in this process or by running the program (or,
  // when asked to, shows the command line through the run's log instead, creating no file).
  // `out` is not open when the output is written by its name; otherwise the result goes into
  // it. Fails when the run has no host target, since the host object is what the bundle
  // sections are added to.
  support::Error write(support::FileOutputStream& out,
                       std::span<const support::MemoryBuffer* const> inputs) override;
  bool writesBundles() const override { return !settings_.printCommandsOnly; }
  bool writesOutputByName() const override { return true; }

private:
  const RunSettings& settings_;
  std::optional<std::size_t> hostIndex_;
};
