// The binary bundle file (its layout: handlers/binary_format.h), plain or compressed.
//
// The reader trusts nothing: a header that is short, lacks the magic or describes bytes
// outside the file simply yields fewer bundles (or none). It never reports an error about the
// bundle file itself. When the header names an ID twice, the bundle keeps its first place in
// the walk and the later entry's bytes.
//
// A compressed bundle file is an envelope; the reader recognises it by its magic, whatever
// the command line says. The current form (formats/indexed_envelope.h) keeps each bundle in a
// frame of its own behind an index: the walk's table comes from the index alone, and
// extracting a bundle decompresses its frame (and its reference's) and checks its hash. The
// first form (formats/compressed_envelope.h) is one frame around a whole binary bundle file:
// the reader keeps the decompressed header, streams each extracted bundle from the
// decompressor, and the walk's end reads the rest and checks the hash, so memory stays
// bounded by the header and one chunk whatever the bundles' sizes. A damaged envelope is an
// error naming the file (and the damaged bundle). The writer of -compress writes the
// indexed form, front to back.
#pragma once

#include "formats/compressed_envelope.h"
#include "formats/indexed_envelope.h"
#include "handlers/bundle_reader.h"
#include "handlers/bundle_writer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class BinaryReader final : public BundleReader {
public:
  // A reader of `input`, which must outlive it.
  explicit BinaryReader(const support::MemoryBuffer& input) : input_(&input) {}

  BundleForm form() const override { return BundleForm::Binary; }
  support::Error scanHeader() override;
  ScanResult scanBundleStart() override;
  support::Error extractBundle(support::OutputStream& out) override;
  support::Error scanBundleEnd() override;
  support::Error endScan() override;
  bool metCompressedBundle() const override { return envelope_ != nullptr || indexed_ != nullptr; }
  std::optional<std::uint64_t> bundleSize() const override;
  support::Expected<StoredBundle> locateBundle() override;
  std::optional<IndexedBundle> indexedBundle() const override;
  // Reads the header again as written, dropped entries included; for a compressed input,
  // after scanHeader (which decompresses the header).
  std::vector<StructureProblem> checkStructure() override;

private:
  struct Bundle {
    std::string_view id;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Indexed input: the bundle's index entry.
    std::size_t entry = 0;
  };

  // Indexed input: the table from its index, and the check of every bundle's frame.
  support::Error scanIndexed();
  std::vector<StructureProblem> checkIndexed();

  // Compressed input: the bytes of [begin, end) of the contents into `out`, from the kept
  // header bytes and the decompressor (rewound when the range lies behind it).
  support::Error streamRange(std::uint64_t begin, std::uint64_t end, support::OutputStream& out);

  const support::MemoryBuffer* input_ = nullptr;
  // Compressed input: the decompressor, the contents' first bytes (the whole header, which
  // the table's IDs view), and the part of the last chunk not yet passed, which begins at
  // `pendingStart_` in the contents.
  std::unique_ptr<support::EnvelopeReader> envelope_;
  std::string known_;
  std::string_view pending_;
  std::uint64_t pendingStart_ = 0;
  // Indexed input: its reader.
  std::unique_ptr<support::IndexedEnvelopeReader> indexed_;
  // The walk's table: one bundle per distinct ID, in order of first appearance.
  std::vector<Bundle> bundles_;
  // Positions in `bundles_`: the bundle found last, and the next to yield.
  std::size_t current_ = 0;
  std::size_t next_ = 0;
};

class BinaryWriter final : public BundleWriter {
public:
  // A writer of the bundles `settings` names; `settings` must outlive it.
  explicit BinaryWriter(const RunSettings& settings) : settings_(settings) {}

  // The header, then each input at its offset with zeros before it, front to back; with
  // -compress the indexed envelope's header, each input's frame, and the index.
  support::Error write(support::FileOutputStream& out,
                       std::span<const support::MemoryBuffer* const> inputs) override;
  // Except when compressing, which reads every byte.
  bool copiesInputsWhole() const override { return !settings_.compression; }

private:
  const RunSettings& settings_;
};
