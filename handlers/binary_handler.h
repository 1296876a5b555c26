// The binary bundle file (its layout: handlers/binary_format.h).
//
// The reader trusts nothing: a header that is short, lacks the magic or describes bytes
// outside the file simply yields fewer bundles (or none). It never reports an error. When
// the header names an ID twice, the bundle keeps its first place in the walk and the later
// entry's bytes.
#pragma once

#include "handlers/file_handler.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class BinaryFileHandler final : public FileHandler {
public:
  // A reader of `input`, which must outlive the handler.
  explicit BinaryFileHandler(const support::MemoryBuffer& input) : input_(&input) {}
  // A writer of the bundles `settings` names.
  explicit BinaryFileHandler(const WriteSettings& settings) : settings_(settings) {}

  support::Error scanHeader() override;
  ScanResult scanBundleStart() override;
  support::Error extractBundle(support::OutputStream& out) override;
  support::Error scanBundleEnd() override;

  support::Error emitHeader(support::FileOutputStream& out,
                            std::span<const support::MemoryBuffer* const> inputs) override;
  support::Error emitBundleStart(support::FileOutputStream& out,
                                 std::string_view bundleID) override;
  support::Error emitBundle(support::FileOutputStream& out,
                            const support::MemoryBuffer& input) override;
  support::Error emitBundleEnd(support::FileOutputStream& out, std::string_view bundleID) override;

private:
  struct Bundle {
    std::string_view id;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };

  const support::MemoryBuffer* input_ = nullptr;
  WriteSettings settings_;
  // The walk's table: one bundle per distinct ID, in order of first appearance.
  std::vector<Bundle> bundles_;
  // Positions in `bundles_`: the bundle found last, and the next to yield.
  std::size_t current_ = 0;
  std::size_t next_ = 0;
  // Writing: the offset of each target's bundle, in target order, and the next to write.
  std::vector<std::uint64_t> offsets_;
  std::size_t writing_ = 0;
};
