// The text bundle file: bundles between comment marker lines in one text file.
//
// Each bundle is a start-marker line, the contents unchanged, and an end-marker line:
//   "\n" <comment> " __BRAMO_OFFLOAD_BUNDLE____START__ " <ID> "\n"
//   <contents>
//   "\n" <comment> " __BRAMO_OFFLOAD_BUNDLE____END__ " <ID> "\n"
// The comment text is the line comment of the file's language ("//", "#" or ";"), so a
// bundled source still compiles as the host's. Both markers begin with a newline, which is
// what makes the contents come back without a newline added or lost. Nothing is escaped:
// contents that contain a marker line do not survive.
#pragma once

#include "handlers/bundle_reader.h"
#include "handlers/bundle_writer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class TextReader final : public BundleReader {
public:
  // A reader of `input`; `commentPrefix` and `input` must outlive it (the type table's
  // constants do).
  TextReader(std::string_view commentPrefix, const support::MemoryBuffer& input);

  BundleForm form() const override { return BundleForm::Text; }
  support::Error scanHeader() override;
  ScanResult scanBundleStart() override;
  support::Error extractBundle(support::OutputStream& out) override;
  // Steps over the end-marker line that extractBundle stopped at.
  support::Error scanBundleEnd() override;
  // Steps over the contents and the end-marker line of the bundle found last.
  support::Error skipBundle() override;
  // Found by reading the contents up to the end marker: known ahead only once that was done,
  // or when the input is in memory anyway.
  std::optional<std::uint64_t> bundleSize() const override;
  std::optional<std::uint64_t> bundleSizeAhead() const override;
  // The contents run from after the ID line to the next end marker, or to the end of the
  // input when there is none.
  support::Expected<StoredBundle> locateBundle() override;
  // Start markers without an end marker, end markers without a start marker, end markers
  // that close another ID's bundle, and start markers inside another bundle's contents.
  std::vector<StructureProblem> checkStructure() override;

  // The value of scanPos once the scan has nothing more to find.
  static constexpr std::uint64_t exhausted = UINT64_MAX;

private:
  // The first position at or after `from` where `needle` lies wholly in the input, or
  // exhausted. Every byte from `from` up to that position (or to the end of the input) is
  // handed to `consume`, in order, once: the input is read piece by piece through a bounded
  // buffer, so that a marker may lie across two pieces.
  support::Expected<std::uint64_t> scanFor(std::string_view needle, std::uint64_t from,
                                           support::OutputStream* consume) const;
  // Moves scanPos past the line that starts at or after `from`, or exhausts the scan.
  support::Error skipLineFrom(std::uint64_t from);
  // Where the bundle whose contents begin at scanPos ends (its end marker), or exhausted.
  support::Expected<std::uint64_t> contentsEnd() const;

  const support::MemoryBuffer* input_ = nullptr;
  std::string_view commentPrefix_;
  std::string startMarker_;
  std::string endMarker_;
  // Where the next search begins; 64 bits wide so that inputs of 4 GiB and more work.
  std::uint64_t scanPos_ = 0;
  // The last contentsEnd() result and the scanPos it was found for, so that inspecting a
  // bundle and then stepping over it searches its contents once.
  mutable std::uint64_t endFoundFrom_ = exhausted;
  mutable std::uint64_t endFound_ = exhausted;
  // The pieces of the input read from its file, made on first use.
  mutable std::unique_ptr<char[]> buffer_;
};

class TextWriter final : public BundleWriter {
public:
  // A writer of the bundles `bundleIDs` names; both must outlive it.
  TextWriter(std::string_view commentPrefix, std::span<const std::string> bundleIDs);

  // Success when every one of `bundleIDs` can stand on a marker line and be read back as it
  // was written: none holds a line break (which would end the marker line early and put the
  // rest of the ID into the file as text) or the magic that every marker holds.
  static support::Error checkStorable(std::span<const std::string> bundleIDs);

  // Each input between its start and end marker lines, in target order.
  support::Error write(support::FileOutputStream& out,
                       std::span<const support::MemoryBuffer* const> inputs) override;
  bool copiesInputsWhole() const override { return true; }

private:
  std::span<const std::string> bundleIDs_;
  std::string startMarker_;
  std::string endMarker_;
};
