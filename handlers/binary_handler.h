// The binary bundle file: a header of offsets followed by the bundles' bytes.
//
// The file opens with offloadBundleMagic and a little-endian 64-bit entry count; each entry
// is the bundle's offset, its size and the length of its ID (all little-endian 64-bit),
// followed by the ID's bytes. The bundles follow the header, each at an offset aligned to
// -bundle-align, gaps filled with zeros. Bit-coded IR, precompiled headers, AST files and
// object inputs that are not object files travel in this form.
//
// The reader trusts nothing: a header that is short, lacks the magic or describes bytes
// outside the file simply yields fewer bundles (or none). It never reports an error.
#pragma once

#include "handlers/file_handler.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct BinaryBundleEntry {
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// `value` rounded up to the next multiple of `alignment` (any alignment of at least 1), or
// nothing when the alignment is 0 or the result does not fit in 64 bits.
std::optional<std::uint64_t> alignUp(std::uint64_t value, std::uint64_t alignment);

class BinaryFileHandler final : public FileHandler {
public:
  BinaryFileHandler() = default;

  support::Error scanHeader(const Input& input) override;
  ScanResult scanBundleStart(const Input& input) override;
  support::Error scanBundleEnd(const Input& input) override;
  support::Error extractBundle(support::OutputStream& out, const Input& input) override;
  support::Error emitHeader(support::FileOutputStream& out,
                            std::span<const Input* const> inputs) override;
  support::Error emitBundleStart(support::FileOutputStream& out,
                                 std::string_view bundleID) override;
  support::Error emitBundleEnd(support::FileOutputStream& out, std::string_view bundleID) override;
  support::Error emitBundle(support::FileOutputStream& out, const Input& input) override;

private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>()(text);
    }
  };
  // One bundle in header order; `id` points at the index's own copy of the key, which
  // stays put while the index grows.
  struct TableSlot {
    const std::string* id;
    BinaryBundleEntry entry;
  };

  // Adds `id` in its first place, or gives an existing one the later entry's offset and size.
  void record(std::string_view id, BinaryBundleEntry entry);
  // Stores every entry of the header up to the first that fails a check.
  void readEntries(const Input& input);

  // bundleTable: the walk follows `slots_` (order of first appearance in the header); the
  // index finds a slot by ID.
  std::vector<TableSlot> slots_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
  // Positions in `slots_`; `slots_.size()` is the table's end.
  std::size_t currentEntry_ = 0;
  std::size_t nextEntry_ = 0;
  std::string writeBundleID_;
};
