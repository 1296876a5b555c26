// Reading and writing the binary bundle file.
#include "handlers/binary_handler.h"

#include "formats/byte_io.h"
#include "formats/utf8.h"
#include "handlers/binary_format.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace {

// Written between bundles, so the file is written front to back.
constexpr std::size_t zeroBlockSize = 64 * 1024;
const char zeroBlock[zeroBlockSize] = {};

} // namespace

support::Error BinaryReader::scanIndexed() {
  support::Expected<std::unique_ptr<support::IndexedEnvelopeReader>> reader =
      support::IndexedEnvelopeReader::open(input_->bytes(), input_->name(), input_);
  if (!reader)
    return std::move(reader.error());
  indexed_ = std::move(*reader);
  const std::vector<support::IndexEntry>& entries = indexed_->index().entries;
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(entries.size());
  bundles_.clear();
  bundles_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Bundle bundle{entries[i].id, 0, entries[i].size, i};
    auto [found, added] = index.emplace(bundle.id, bundles_.size());
    if (added)
      bundles_.push_back(bundle);
    else
      bundles_[found->second] = bundle;
  }
  current_ = bundles_.size();
  next_ = 0;
  return support::Error::success();
}

support::Error BinaryReader::scanHeader() {
  std::vector<binary_format::Entry> entries;
  if (support::hasEnvelopeMagic(input_->bytes()) &&
      support::envelopeVersionOf(input_->bytes()) == support::indexedEnvelopeVersion)
    return scanIndexed();
  if (!support::hasEnvelopeMagic(input_->bytes())) {
    entries = binary_format::readEntries(input_->bytes());
  } else {
    support::Expected<std::unique_ptr<support::EnvelopeReader>> reader =
        support::EnvelopeReader::open(input_->bytes(), input_->name(), {}, input_);
    if (!reader)
      return std::move(reader.error());
    envelope_ = std::move(*reader);
    const std::uint64_t fileSize = envelope_->header().uncompressedSize;
    // Decompress until the header is complete; the wanted length doubles, so a large header
    // is parsed a few times, not once per chunk.
    known_.clear();
    bool needMore = false;
    entries = binary_format::readEntries(known_, fileSize, needMore);
    const std::uint64_t limit = support::envelopeV1HeaderLimit(input_->size());
    while (needMore) {
      // needMore says that the file goes on past what is known.
      if (known_.size() >= limit)
        return support::makeStringError(
            "'" + input_->name() + "': damaged compressed bundle: its bundle header goes on past " +
            std::to_string(limit) + " bytes, more than a reader decompresses for it");
      const std::uint64_t wanted =
          std::min<std::uint64_t>({known_.size() * 2 + 1, fileSize, limit});
      while (known_.size() < wanted) {
        support::Expected<std::string_view> chunk = envelope_->next();
        if (!chunk)
          return std::move(chunk.error());
        // Cannot happen: the reader fails when the contents are shorter than it says.
        if (chunk->empty())
          return support::makeStringError("'" + input_->name() +
                                          "': compressed bundle ended inside its header");
        known_.append(*chunk);
      }
      entries = binary_format::readEntries(known_, fileSize, needMore);
    }
    pending_ = {};
    pendingStart_ = known_.size();
  }
  // ID to position in bundles_; the views point into the input, which outlives the table.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(entries.size());
  bundles_.clear();
  bundles_.reserve(entries.size());
  for (const binary_format::Entry& entry : entries) {
    auto [found, added] = index.emplace(entry.id, bundles_.size());
    if (added)
      bundles_.push_back({entry.id, entry.offset, entry.size, 0});
    else
      bundles_[found->second] = {entry.id, entry.offset, entry.size, 0};
  }
  current_ = bundles_.size();
  next_ = 0;
  return support::Error::success();
}

BundleReader::ScanResult BinaryReader::scanBundleStart() {
  if (next_ >= bundles_.size())
    return std::optional<std::string_view>();
  current_ = next_++;
  return std::optional<std::string_view>(bundles_[current_].id);
}

support::Error BinaryReader::extractBundle(support::OutputStream& out) {
  if (current_ >= bundles_.size())
    return support::makeStringError("no bundle to extract");
  const Bundle& bundle = bundles_[current_];
  if (indexed_)
    return indexed_->extract(bundle.entry, out);
  // The header's reader has checked that the range lies inside the file.
  if (envelope_)
    return streamRange(bundle.offset, bundle.offset + bundle.size, out);
  out.writeFrom(*input_, input_->bytes().substr(bundle.offset, bundle.size));
  return support::Error::success();
}

support::Error BinaryReader::streamRange(std::uint64_t begin, std::uint64_t end,
                                         support::OutputStream& out) {
  if (begin < known_.size()) {
    const std::uint64_t stop = std::min<std::uint64_t>(end, known_.size());
    out.write(std::string_view(known_).substr(begin, stop - begin));
    begin = stop;
  }
  if (begin == end)
    return support::Error::success();
  // The writer lays bundles out in walk order, so this happens only for files made otherwise.
  if (begin < pendingStart_) {
    if (support::Error error = envelope_->rewind())
      return error;
    pending_ = {};
    pendingStart_ = 0;
  }
  while (begin < end) {
    if (begin >= pendingStart_ + pending_.size()) {
      pendingStart_ += pending_.size();
      support::Expected<std::string_view> chunk = envelope_->next();
      if (!chunk)
        return std::move(chunk.error());
      // Cannot happen: the range lies inside the contents, whose length the reader checks.
      if (chunk->empty())
        return support::makeStringError("'" + input_->name() +
                                        "': compressed bundle ended before its last bundle");
      pending_ = *chunk;
      continue;
    }
    const std::uint64_t skip = begin - pendingStart_;
    const std::uint64_t take = std::min<std::uint64_t>(end - begin, pending_.size() - skip);
    out.write(pending_.substr(skip, take));
    begin += take;
  }
  return support::Error::success();
}

support::Error BinaryReader::scanBundleEnd() {
  return support::Error::success();
}

support::Error BinaryReader::endScan() {
  if (!envelope_)
    return support::Error::success();
  for (;;) {
    support::Expected<std::string_view> chunk = envelope_->next();
    if (!chunk)
      return std::move(chunk.error());
    if (chunk->empty())
      return support::Error::success();
  }
}

std::optional<std::uint64_t> BinaryReader::bundleSize() const {
  if (current_ >= bundles_.size())
    return std::nullopt;
  return bundles_[current_].size;
}

support::Expected<StoredBundle> BinaryReader::locateBundle() {
  if (current_ >= bundles_.size())
    return support::fail(support::makeStringError("no bundle to locate"));
  if (!indexed_)
    return StoredBundle{bundles_[current_].offset, bundles_[current_].size};
  const support::IndexedEnvelope& index = indexed_->index();
  const std::size_t e = bundles_[current_].entry;
  // A bundle stored as another's lies where that one's frame does.
  const bool sameAs = index.entries[e].kind == support::StorageKind::SameAs;
  const support::IndexEntry& holder = index.entries[sameAs ? index.references[e] : e];
  return StoredBundle{holder.frameOffset, holder.frameSize};
}

std::optional<IndexedBundle> BinaryReader::indexedBundle() const {
  if (!indexed_ || current_ >= bundles_.size())
    return std::nullopt;
  const support::IndexEntry& entry = indexed_->index().entries[bundles_[current_].entry];
  return IndexedBundle{entry.size, entry.hash, entry.probe};
}

namespace {

std::string entryPlace(std::size_t index, std::uint64_t position) {
  return "header entry " + std::to_string(index + 1) + " at byte " + std::to_string(position);
}

std::string bundleName(const binary_format::Entry& entry) {
  return "bundle '" + support::escapeForReport(entry.id) + "'";
}

std::string byteRange(const binary_format::Entry& entry) {
  return "bytes " + std::to_string(entry.offset) + " to " +
         std::to_string(entry.offset + entry.size);
}

} // namespace

namespace {

// Takes bytes and keeps none: checking a bundle needs its contents, not a copy of them.
class DiscardStream final : public support::OutputStream {
public:
  void write(std::string_view) override {}
};

} // namespace

std::vector<StructureProblem> BinaryReader::checkIndexed() {
  // The index itself was checked when it was read; here every bundle's frame is
  // decompressed and checked against its entry, each on its own, so that every damaged
  // bundle is named.
  std::vector<StructureProblem> problems;
  const std::vector<support::IndexEntry>& entries = indexed_->index().entries;
  const std::string prefix = "'" + input_->name() + "': ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    DiscardStream discard;
    if (support::Error error = indexed_->extract(i, discard)) {
      std::string what = error.message();
      if (what.starts_with(prefix))
        what.erase(0, prefix.size());
      problems.push_back({"index entry " + std::to_string(i + 1), std::move(what)});
    }
  }
  return problems;
}

std::vector<StructureProblem> BinaryReader::checkStructure() {
  if (indexed_)
    return checkIndexed();
  // A compressed input is judged by the header's bytes that scanHeader decompressed, against
  // the length of the whole contents.
  const std::string_view file = envelope_ ? std::string_view(known_) : input_->bytes();
  const std::uint64_t fileSize = envelope_ ? envelope_->header().uncompressedSize : file.size();
  const binary_format::HeaderLayout layout = binary_format::readHeaderLayout(file);
  std::vector<StructureProblem> problems;
  if (!layout.hasMagic) {
    problems.push_back({"byte 0", "no bundle header: the file does not begin with " +
                                      std::string(offloadBundleMagic)});
    return problems;
  }
  if (layout.end == binary_format::fileHeader.count.offset) {
    problems.push_back(
        {"byte " + std::to_string(layout.end), "the header breaks off before its entry count"});
    return problems;
  }

  const std::vector<binary_format::Entry>& entries = layout.entries;
  // Per entry, what is wrong with it; reported in header order at the end.
  std::vector<std::vector<std::string>> faults(entries.size());
  // The reader stops at the first entry it cannot use: every later one is lost to it too.
  bool readerStopped = false;
  std::unordered_map<std::string_view, std::size_t> firstWithID;
  firstWithID.reserve(entries.size());
  // Entries whose bytes lie in the file, for the overlap sweep.
  std::vector<std::size_t> inFile;
  inFile.reserve(entries.size());
  std::uint64_t coveredEnd = layout.end;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const binary_format::Entry& entry = entries[i];
    auto [first, added] = firstWithID.emplace(entry.id, i);
    if (!added)
      faults[i].push_back(bundleName(entry) + " appears twice, first in header entry " +
                          std::to_string(first->second + 1));
    const char* const lost = readerStopped ? "" : "; readers see no entry from here on";
    if (!support::rangeFits(entry.offset, entry.size, fileSize)) {
      faults[i].push_back(bundleName(entry) + " at offset " + std::to_string(entry.offset) +
                          " with size " + std::to_string(entry.size) +
                          " reaches beyond the end of the file (" + std::to_string(fileSize) +
                          " bytes)" + lost);
      readerStopped = true;
      continue;
    }
    if (entry.offset == 0) {
      faults[i].push_back(bundleName(entry) + " has offset 0, the place of the magic" + lost);
      readerStopped = true;
    } else if (entry.size != 0 && entry.offset < layout.end) {
      faults[i].push_back(bundleName(entry) + " (" + byteRange(entry) +
                          ") overlaps the header, which ends at byte " +
                          std::to_string(layout.end));
    }
    // An empty bundle still reaches to its offset: the writer lengthens the file to it.
    coveredEnd = std::max(coveredEnd, entry.offset + entry.size);
    if (entry.size != 0)
      inFile.push_back(i);
  }

  // Each bundle against the one reaching furthest among those that start before it: any
  // overlap shows there, in O(n log n) however many entries a header holds.
  std::stable_sort(inFile.begin(), inFile.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].offset < entries[b].offset;
  });
  std::optional<std::size_t> furthest;
  for (std::size_t i : inFile) {
    const binary_format::Entry& entry = entries[i];
    if (furthest) {
      const binary_format::Entry& other = entries[*furthest];
      if (other.offset + other.size > entry.offset) {
        const std::size_t later = std::max(i, *furthest), earlier = std::min(i, *furthest);
        faults[later].push_back(bundleName(entries[later]) + " (" + byteRange(entries[later]) +
                                ") overlaps " + bundleName(entries[earlier]) + " of header entry " +
                                std::to_string(earlier + 1) + " (" + byteRange(entries[earlier]) +
                                ")");
      }
      if (entry.offset + entry.size <= other.offset + other.size)
        continue;
    }
    furthest = i;
  }

  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::string& what : faults[i])
      problems.push_back({entryPlace(i, layout.entryPositions[i]), std::move(what)});
  if (entries.size() < layout.count)
    problems.push_back({"byte " + std::to_string(layout.end),
                        "the header breaks off after " + std::to_string(entries.size()) + " of " +
                            std::to_string(layout.count) + " entries"});
  else if (coveredEnd < fileSize)
    problems.push_back({"byte " + std::to_string(coveredEnd),
                        fileSize - coveredEnd == 1
                            ? std::string("1 byte after the last bundle belongs to no entry")
                            : std::to_string(fileSize - coveredEnd) +
                                  " bytes after the last bundle belong to no entry"});
  return problems;
}

support::Error BinaryWriter::write(support::FileOutputStream& out,
                                   std::span<const support::MemoryBuffer* const> inputs) {
  if (settings_.compression) {
    // Each bundle a frame of its own behind an index, front to back: no offsets, no gaps.
    support::Expected<std::unique_ptr<support::IndexedEnvelopeWriter>> writer =
        support::IndexedEnvelopeWriter::create(*settings_.compression, settings_.targets,
                                               inputs);
    if (!writer)
      return std::move(writer.error());
    (*writer)->writeHeader(out);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (support::Error error = (*writer)->writeEntry(out))
        return error;
    return (*writer)->writeIndex(out);
  }
  std::vector<std::uint64_t> sizes;
  sizes.reserve(inputs.size());
  for (const support::MemoryBuffer* input : inputs)
    sizes.push_back(input->size());
  std::vector<std::uint64_t> offsets;
  support::Expected<std::string> header =
      binary_format::layOut(settings_.targets, sizes, settings_.alignment.bytes(), offsets);
  if (!header)
    return std::move(header.error());
  // The file ends with the last bundle, or at its offset when it is empty.
  const std::uint64_t contentsSize =
      offsets.empty() ? header->size() : offsets.back() + sizes.back();
  // The whole file's size is known now: its blocks are asked for before its bytes arrive.
  out.reserve(contentsSize);
  out.write(*header);
  std::uint64_t written = header->size();
  // Zeros up to `end`, a block at a time.
  auto padTo = [&](std::uint64_t end) {
    while (written < end) {
      const std::uint64_t take = std::min<std::uint64_t>(end - written, zeroBlockSize);
      out.write(std::string_view(zeroBlock, static_cast<std::size_t>(take)));
      written += take;
    }
  };
  // Each input is copied whole from its file, its bytes never loaded (copiesInputsWhole).
  for (std::size_t i = 0; i < inputs.size() && i < offsets.size(); ++i) {
    padTo(offsets[i]);
    out.writeWhole(*inputs[i]);
    written += inputs[i]->size();
  }
  padTo(contentsSize);
  return support::Error::success();
}
