// The indexed envelope's layout: encoding its header and index, and reading them back checked.
#include "formats/indexed_envelope.h"

#include "formats/byte_io.h"
#include "formats/content_hash.h"
#include "formats/content_sketch.h"
#include "platform/page_buffer.h"
#include "platform/output_stream.h"
#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>

namespace support {
namespace {

constexpr std::endian little = std::endian::little;
constexpr std::uint64_t versionOffset = 8;
constexpr std::uint64_t methodOffset = 12;

Error damagedIndex(std::string_view where, std::string_view bundleID, std::string_view what) {
  std::string message = "'" + std::string(where) + "': damaged compressed bundle";
  if (!bundleID.empty())
    message += " '" + std::string(bundleID) + "'";
  message += ": ";
  message += what;
  return makeStringError(std::move(message));
}

std::string entryName(std::size_t index, std::string_view id) {
  return "index entry " + std::to_string(index + 1) + " ('" + std::string(id) + "')";
}

} // namespace

std::string encodeIndexedHeader() {
  std::string bytes(envelopeMagic);
  ByteWriter::u32(bytes, indexedEnvelopeVersion, little);
  ByteWriter::u32(bytes, static_cast<std::uint32_t>(CompressionMethod::Zstd), little);
  return bytes;
}

std::string encodeIndex(const std::vector<IndexEntry>& entries, std::uint64_t framesEnd) {
  std::string index;
  ByteWriter::u64(index, entries.size(), little);
  for (const IndexEntry& entry : entries) {
    ByteWriter::u64(index, entry.size, little);
    ByteWriter::u64(index, entry.hash, little);
    ByteWriter::u64(index, entry.frameOffset, little);
    ByteWriter::u64(index, entry.frameSize, little);
    ByteWriter::u32(index, static_cast<std::uint32_t>(entry.kind), little);
    ByteWriter::u32(index, static_cast<std::uint32_t>(entry.probe.size()), little);
    ByteWriter::u64(index, entry.id.size(), little);
    ByteWriter::u64(index, entry.reference.size(), little);
    index += entry.id;
    index += entry.reference;
    index += entry.probe;
  }
  std::string bytes = index;
  ByteWriter::u64(bytes, framesEnd + index.size() + indexTrailerSize, little);
  ByteWriter::u64(bytes, index.size(), little);
  ByteWriter::u64(bytes, XXH3_64bits(index.data(), index.size()), little);
  bytes += indexTrailerMagic;
  return bytes;
}

std::optional<std::uint32_t> envelopeVersionOf(std::string_view envelope) {
  const ByteReader reader(envelope, little);
  Expected<std::uint32_t> version = reader.u32(versionOffset);
  if (!version)
    return std::nullopt;
  return *version;
}

std::optional<EnvelopeSpan> envelopeClosedAt(std::string_view bytes, std::uint64_t magicAt) {
  constexpr std::uint64_t magicInTrailer = indexTrailerSize - indexTrailerMagic.size();
  if (magicAt < magicInTrailer)
    return std::nullopt;
  const ByteReader reader(bytes, little);
  Expected<std::string_view> magic = reader.slice(magicAt, indexTrailerMagic.size());
  if (!magic || *magic != indexTrailerMagic)
    return std::nullopt;
  const std::uint64_t end = magicAt + indexTrailerMagic.size();
  const std::uint64_t total = *reader.u64(magicAt - magicInTrailer);
  if (total > end || total < indexedHeaderSize + indexTrailerSize)
    return std::nullopt;
  return EnvelopeSpan{end - total, end};
}

std::optional<std::uint64_t> indexedEnvelopeLength(std::string_view bytes) {
  const std::size_t first = indexedHeaderSize + indexTrailerSize - indexTrailerMagic.size();
  for (std::size_t at = bytes.find(indexTrailerMagic, first); at != std::string_view::npos;
       at = bytes.find(indexTrailerMagic, at + 1))
    if (const std::optional<EnvelopeSpan> span = envelopeClosedAt(bytes, at);
        span && span->start == 0)
      return span->end;
  return std::nullopt;
}

Expected<IndexedEnvelope> readIndexedEnvelope(std::string_view envelope, std::string_view where,
                                              std::string_view bundleID) {
  const auto damage = [&](std::string_view what) {
    return fail(damagedIndex(where, bundleID, what));
  };
  const ByteReader file(envelope, little);
  if (file.size() < indexedHeaderSize + indexTrailerSize)
    return damage("it is cut off after " + std::to_string(file.size()) +
                  " bytes, before its index");
  // Long enough for the header and the trailer: these reads cannot fail.
  if (*file.u32(versionOffset) != indexedEnvelopeVersion)
    return damage("unknown format version " + std::to_string(*file.u32(versionOffset)));
  const std::uint32_t method = *file.u32(methodOffset);
  if (method != static_cast<std::uint32_t>(CompressionMethod::Zstd))
    return damage("unknown compression method " + std::to_string(method));
  const std::uint64_t trailer = file.size() - indexTrailerSize;
  if (*file.slice(trailer + 24, 8) != indexTrailerMagic)
    return damage("it does not end with the index's trailer (cut off, or bytes appended)");
  const std::uint64_t total = *file.u64(trailer);
  if (total != file.size())
    return damage("the trailer gives a total size of " + std::to_string(total) +
                  " bytes, but there are " + std::to_string(file.size()));
  const std::uint64_t indexSize = *file.u64(trailer + 8);
  if (indexSize > trailer - indexedHeaderSize)
    return damage("the index of " + std::to_string(indexSize) +
                  " bytes does not fit between the header and the trailer");
  const std::uint64_t indexStart = trailer - indexSize;
  const std::string_view indexBytes = *file.slice(indexStart, indexSize);
  if (XXH3_64bits(indexBytes.data(), indexBytes.size()) != *file.u64(trailer + 16))
    return damage("the index does not match its hash");

  const ByteReader index(indexBytes, little);
  Expected<std::uint64_t> count = index.u64(0);
  if (!count)
    return damage("the index is too short for its entry count");
  // Each entry takes at least its fixed fields: a count beyond that is a damaged index, not
  // a reason to reserve memory.
  if (*count > (indexSize - 8) / indexEntryFixedSize)
    return damage("the index announces " + std::to_string(*count) + " entries, more than its " +
                  std::to_string(indexSize) + " bytes can hold");
  IndexedEnvelope result;
  result.entries.reserve(*count);
  std::uint64_t at = 8;
  for (std::uint64_t i = 0; i < *count; ++i) {
    Expected<ByteReader> fixed = index.subReader(at, indexEntryFixedSize);
    if (!fixed)
      return damage("index entry " + std::to_string(i + 1) + " is cut off");
    IndexEntry entry;
    entry.size = *fixed->u64(0);
    entry.hash = *fixed->u64(8);
    entry.frameOffset = *fixed->u64(16);
    entry.frameSize = *fixed->u64(24);
    const std::uint32_t kind = *fixed->u32(32);
    const std::uint32_t probeSize = *fixed->u32(36);
    const std::uint64_t idSize = *fixed->u64(40);
    const std::uint64_t referenceSize = *fixed->u64(48);
    at += indexEntryFixedSize;
    Expected<std::string_view> id = index.slice(at, idSize);
    if (!id)
      return damage("index entry " + std::to_string(i + 1) + " is cut off in its ID");
    entry.id = *id;
    at += idSize;
    Expected<std::string_view> reference = index.slice(at, referenceSize);
    if (!reference)
      return damage(entryName(i, entry.id) + " is cut off in its reference");
    entry.reference = *reference;
    at += referenceSize;
    Expected<std::string_view> probe = index.slice(at, probeSize);
    if (!probe)
      return damage(entryName(i, entry.id) + " is cut off in its probe");
    entry.probe = *probe;
    at += probeSize;

    if (kind > static_cast<std::uint32_t>(StorageKind::SameAs))
      return damage(entryName(i, entry.id) + ": unknown storage kind " + std::to_string(kind));
    entry.kind = static_cast<StorageKind>(kind);
    if (probeSize != std::min(entry.size, probeLimit))
      return damage(entryName(i, entry.id) + ": a probe of " + std::to_string(probeSize) +
                    " bytes for contents of " + std::to_string(entry.size));
    if (entry.kind == StorageKind::SameAs) {
      if (entry.frameOffset != 0 || entry.frameSize != 0)
        return damage(entryName(i, entry.id) + ": a frame for contents stored elsewhere");
    } else if (entry.frameOffset < indexedHeaderSize ||
               !rangeFits(entry.frameOffset, entry.frameSize, indexStart)) {
      return damage(entryName(i, entry.id) + ": its frame (" + std::to_string(entry.frameSize) +
                    " bytes at " + std::to_string(entry.frameOffset) +
                    ") lies outside the frames, bytes " + std::to_string(indexedHeaderSize) +
                    " to " + std::to_string(indexStart));
    }
    if ((entry.kind == StorageKind::Alone) != entry.reference.empty())
      return damage(entryName(i, entry.id) +
                    (entry.reference.empty() ? ": no reference for contents stored against one"
                                             : ": a reference for contents stored alone"));
    result.entries.push_back(entry);
  }
  if (at != indexSize)
    return damage(std::to_string(indexSize - at) + " bytes follow the index's last entry");

  // References name an entry of the same envelope by ID; the last entry of an ID is the one
  // that readers see, as for the bundles themselves. A section's envelope names other
  // sections: its owner resolves those.
  const std::size_t none = result.entries.size();
  result.references.assign(result.entries.size(), none);
  if (!bundleID.empty()) {
    // A section's envelope holds its own bundle, stored alone.
    for (std::size_t i = 0; i < result.entries.size(); ++i)
      if (result.entries[i].kind != StorageKind::Alone)
        return damage(entryName(i, result.entries[i].id) +
                      ": stored against another bundle, which a section's envelope never is");
    return result;
  }
  std::unordered_map<std::string_view, std::size_t> byID;
  byID.reserve(result.entries.size());
  for (std::size_t i = 0; i < result.entries.size(); ++i)
    byID[result.entries[i].id] = i;
  for (std::size_t i = 0; i < result.entries.size(); ++i) {
    const IndexEntry& entry = result.entries[i];
    if (entry.kind == StorageKind::Alone)
      continue;
    const auto found = byID.find(entry.reference);
    if (found == byID.end() || found->second == i)
      return damage(entryName(i, entry.id) + ": its reference '" + std::string(entry.reference) +
                    "' is no other entry");
    const IndexEntry& reference = result.entries[found->second];
    // One step at most: a frame needs no more than its reference's frame beside it.
    if (entry.kind == StorageKind::AgainstReference &&
        (reference.kind != StorageKind::Alone || reference.size > referenceLimit))
      return damage(entryName(i, entry.id) + ": its reference '" + std::string(entry.reference) +
                    "' is not a bundle stored alone of at most " + std::to_string(referenceLimit) +
                    " bytes");
    if (entry.kind == StorageKind::SameAs &&
        (reference.kind == StorageKind::SameAs || reference.size != entry.size ||
         reference.hash != entry.hash))
      return damage(entryName(i, entry.id) + ": it is stored as '" + std::string(entry.reference) +
                    "', which has other contents or none of its own");
    result.references[i] = found->second;
  }
  return result;
}

} // namespace support

// Writing and reading the bundles of an indexed envelope.
namespace support {
namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Bundles of at most referenceLimit bytes are cut into parts of equal size, as few as keep
// each within a limit, each part one frame, and the parts of all bundles are compressed side
// by side by the worker threads: the writer waits for one part at a time, never for a whole
// bundle on one thread, and a reader decodes the parts of a bundle side by side too. The
// limits are constants, so that the frames depend on the contents alone, never on the number
// of threads. A part alone costs little in size (0.2% for parts of 4 MiB of a 24 MB program);
// a part against a reference costs zstd's loading of the reference each time, so those parts
// are larger (README has the table measured to choose them).
constexpr std::uint64_t alonePartLimit = std::uint64_t(4) << 20;
constexpr std::uint64_t againstPartLimit = std::uint64_t(8) << 20;
// A part against a reference is compressed against the reference's bytes from this far before
// the place that corresponds to the part's own (as far into the reference, in proportion to
// their sizes) to the reference's end: images for two processors lay out the same code in
// the same order, so what a part shares lies there, and zstd loads only those bytes. A reader
// still gives every frame the whole reference, of which these are the last bytes, the ones
// nearest to the part.
constexpr std::uint64_t prefixLead = std::uint64_t(2) << 20;

// Frames compressed ahead of their turn hold at most this much of their bundles' contents
// (but always one): the memory of compressed frames waiting to be written stays bounded
// whatever the number of workers.
constexpr std::uint64_t aheadLimit = std::uint64_t(256) << 20;

// Up to this many bundles the writer compares every two to choose references; beyond, the
// largest is the one reference, as comparing all would cost more than it saves.
constexpr std::size_t comparedBundlesLimit = 64;
// A bundle is compressed against a reference only when the sketches say that the reference
// holds at least this share of it: less does not pay for decompressing the reference first.
constexpr double leastShare = 1.0 / 16;

// Per entry, the entry its frame is compressed against, or `none` (stored alone, or SameAs).
// Candidates are the bundles stored with a frame of at most referenceLimit bytes; a bundle is
// compressed only against one at most eight times its size (sharing pays for loading the
// reference), and each reference is stored alone. Which bundles are references is chosen by
// estimated size, each bundle costing its size alone, or against its reference its size less
// the share the reference holds (ContentSketch): starting from none, the candidate whose
// becoming a reference lowers the estimate most becomes one, until none lowers it. So a
// library of eight images of which pairs are alike keeps one reference per pair, and images
// alike all around keep one. Sketches are made by up to `workers` threads; everything depends
// on the contents alone. Fails only when memory runs out.
Expected<std::vector<std::size_t>> chooseReferences(const std::vector<IndexEntry>& entries,
                                          const std::vector<const MemoryBuffer*>& inputs,
                                          unsigned workers) {
  const std::size_t n = entries.size();
  std::vector<std::size_t> referenceOf(n, none);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n; ++i)
    if (entries[i].kind != StorageKind::SameAs && entries[i].size > 0 &&
        entries[i].size <= referenceLimit)
      candidates.push_back(i);
  const std::size_t m = candidates.size();
  if (m < 2)
    return referenceOf;
  const auto size = [&](std::size_t c) { return static_cast<double>(entries[candidates[c]].size); };
  // A reference may serve a bundle of at least an eighth of its size; and one of less than
  // leastShare of the bundle's size cannot hold leastShare of it.
  const auto mayUse = [&](std::size_t c, std::size_t r) {
    return c != r && size(c) * 8 >= size(r) && size(r) >= size(c) * leastShare;
  };
  if (m > comparedBundlesLimit) {
    std::size_t largest = 0;
    for (std::size_t c = 1; c < m; ++c)
      if (size(c) > size(largest))
        largest = c;
    for (std::size_t c = 0; c < m; ++c)
      if (mayUse(c, largest))
        referenceOf[candidates[c]] = candidates[largest];
    return referenceOf;
  }

  // Only bundles that may serve or be served by another are sketched: a large bundle beside
  // small ones costs nothing.
  std::vector<std::size_t> sketched;
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t r = 0; r < m; ++r)
      if (mayUse(c, r) || mayUse(r, c)) {
        sketched.push_back(c);
        break;
      }
  if (sketched.empty())
    return referenceOf;
  std::vector<ContentSketch> sketches(m);
  {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> enoughMemory{true};
    onThreads(std::min<std::size_t>(workers, sketched.size()), [&](std::size_t) {
      try {
        for (std::size_t k = next++; k < sketched.size() && enoughMemory; k = next++)
          sketches[sketched[k]] = ContentSketch(inputs[candidates[sketched[k]]]->bytes());
      } catch (const std::bad_alloc&) {
        enoughMemory = false;
      }
    });
    if (!enoughMemory)
      return fail(outOfMemory());
  }
  // share[c][r]: how much of c the reference r would hold, 0 where r may not serve c.
  std::vector<std::vector<double>> share(m, std::vector<double>(m, 0));
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t r = 0; r < m; ++r)
      if (mayUse(c, r)) {
        const double found = sketches[c].shareFoundIn(sketches[r]);
        share[c][r] = found >= leastShare ? found : 0;
      }

  // best[c]: the reference serving c, or m for none (alone); a reference serves none.
  std::vector<std::size_t> best(m, m);
  std::vector<bool> isReference(m, false);
  const auto saving = [&](std::size_t c) {
    return best[c] == m ? 0.0 : size(c) * share[c][best[c]];
  };
  for (;;) {
    std::size_t chosen = m;
    double chosenGain = 0;
    for (std::size_t r = 0; r < m; ++r) {
      if (isReference[r])
        continue;
      // r stored alone loses what its own reference saved it; each bundle that r holds more
      // of than its reference so far gains the difference.
      double gain = -saving(r);
      for (std::size_t c = 0; c < m; ++c)
        if (c != r && !isReference[c])
          gain += std::max(0.0, size(c) * share[c][r] - saving(c));
      if (gain > chosenGain) {
        chosen = r;
        chosenGain = gain;
      }
    }
    if (chosen == m)
      break;
    isReference[chosen] = true;
    best[chosen] = m;
    for (std::size_t c = 0; c < m; ++c)
      if (!isReference[c] && share[c][chosen] > 0 &&
          size(c) * share[c][chosen] > saving(c))
        best[c] = chosen;
  }
  for (std::size_t c = 0; c < m; ++c)
    if (best[c] != m)
      referenceOf[candidates[c]] = candidates[best[c]];
  return referenceOf;
}

} // namespace

struct IndexedEnvelopeWriter::State {
  CompressionSettings settings;
  std::vector<std::string> ids;
  std::vector<const MemoryBuffer*> inputs;
  std::vector<IndexEntry> entries;
  // Per entry, the entry whose contents serve as its frames' prefix, or `none`.
  std::vector<std::size_t> referenceOf;
  // Whether entries[i].hash is known already (bundles of a size that another has too).
  std::vector<bool> hashed;
  // The parts of bundles of at most referenceLimit bytes, compressed by the pool: in the
  // order they are written, each one's frame once compressed, and per entry its first part
  // (`none` for bundles without parts) and how many it has.
  struct Part {
    std::size_t entry = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  std::vector<Part> parts;
  std::vector<std::optional<Expected<std::string>>> results;
  // Parts whose compressing ran out of memory.
  std::vector<bool> outOfMemoryAt;
  std::vector<std::size_t> firstPart;
  std::vector<std::size_t> partCount;
  std::size_t nextJob = 0;
  std::size_t nextWritten = 0;
  std::size_t waitingLimit = 0;
  // The contents' size of the parts taken and not yet written.
  std::uint64_t aheadBytes = 0;
  bool stopping = false;
  std::mutex mutex;
  std::condition_variable changed;
  // The pool; when the system gives no thread for it, the writing thread compresses each part
  // as its turn comes, with a compressor of its own.
  std::function<void(std::size_t)> workerBody;
  BackgroundThreads workers;
  std::size_t workerCount = 0;
  std::optional<Expected<std::unique_ptr<FrameCompressor>>> ownCompressor;
  // Writing: the envelope's length so far, and the next entry to write.
  std::uint64_t position = 0;
  std::size_t writing = 0;
  std::unique_ptr<EnvelopeCompressor> streaming;

  void work();
  // Compresses the next part (its turn has come: `lock` holds the mutex, which is released
  // meanwhile) and stores its frame or failure.
  void compressNext(std::unique_lock<std::mutex>& lock,
                    Expected<std::unique_ptr<FrameCompressor>>& compressor);
};

void IndexedEnvelopeWriter::State::work() {
  // Without memory for it, a null compressor: each part this thread takes fails for that.
  Expected<std::unique_ptr<FrameCompressor>> compressor = std::unique_ptr<FrameCompressor>();
  try {
    compressor = FrameCompressor::create(settings);
  } catch (const std::bad_alloc&) {
  }
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] {
      if (stopping || nextJob >= parts.size())
        return true;
      return nextJob < nextWritten + waitingLimit &&
             (aheadBytes == 0 || aheadBytes + parts[nextJob].size <= aheadLimit);
    });
    if (stopping || nextJob >= parts.size())
      return;
    compressNext(lock, compressor);
  }
}

void IndexedEnvelopeWriter::State::compressNext(
    std::unique_lock<std::mutex>& lock, Expected<std::unique_ptr<FrameCompressor>>& compressor) {
  const std::size_t job = nextJob++;
  const Part part = parts[job];
  aheadBytes += part.size;
  lock.unlock();
  const std::size_t e = part.entry;
  std::string_view prefix;
  if (referenceOf[e] != none) {
    prefix = inputs[referenceOf[e]]->bytes();
    // Only a bundle of some bytes has a part after its first; both sizes are at most
    // referenceLimit, so the product cannot overflow.
    const std::uint64_t place =
        part.offset == 0 ? 0 : part.offset * prefix.size() / entries[e].size;
    if (place > prefixLead)
      prefix.remove_prefix(static_cast<std::size_t>(place - prefixLead));
  }
  // On a worker thread memory that runs out is this part's failure, which the writing thread
  // reports: an exception leaving the thread would end the process, and even the failure's
  // message may not be had here.
  Expected<std::string> frame = std::string();
  bool memoryRanOut = false;
  try {
    if (!compressor)
      frame = fail(Error(compressor.error()));
    else if (!*compressor)
      memoryRanOut = true;
    else
      frame = (*compressor)->compress(inputs[e]->bytes().substr(part.offset, part.size), prefix);
  } catch (const std::bad_alloc&) {
    memoryRanOut = true;
  }
  lock.lock();
  if (memoryRanOut) {
    outOfMemoryAt[job] = true;
    frame = std::string();
  }
  results[job] = std::move(frame);
  changed.notify_all();
}

IndexedEnvelopeWriter::IndexedEnvelopeWriter(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

IndexedEnvelopeWriter::~IndexedEnvelopeWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->workers.join();
}

Expected<std::unique_ptr<IndexedEnvelopeWriter>>
IndexedEnvelopeWriter::create(const CompressionSettings& settings, std::span<const std::string> ids,
                              std::span<const MemoryBuffer* const> inputs) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.settings = settings;
  s.ids.assign(ids.begin(), ids.end());
  s.inputs.assign(inputs.begin(), inputs.end());
  const std::size_t n = s.inputs.size();
  s.entries.resize(n);
  // Only bundles of a size that another bundle has too can be equal: only they are hashed
  // before they are compressed.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> bySize;
  for (std::size_t i = 0; i < n; ++i) {
    IndexEntry& entry = s.entries[i];
    entry.id = s.ids[i];
    entry.size = s.inputs[i]->size();
    entry.probe = s.inputs[i]->bytes().substr(0, std::min(entry.size, probeLimit));
    bySize[entry.size].push_back(i);
  }
  for (auto& [size, same] : bySize) {
    if (same.size() < 2)
      continue;
    for (std::size_t i : same)
      {
        Expected<std::uint64_t> hash = contentHash(s.inputs[i], s.inputs[i]->bytes());
        if (!hash)
          return fail(std::move(hash.error()));
        s.entries[i].hash = *hash;
      }
    for (std::size_t k = 1; k < same.size(); ++k) {
      const std::size_t i = same[k];
      for (std::size_t m = 0; m < k; ++m) {
        const std::size_t j = same[m];
        if (s.entries[j].kind == StorageKind::SameAs || s.entries[j].hash != s.entries[i].hash ||
            !sameBytes(s.inputs[j]->bytes(), s.inputs[i]->bytes()))
          continue;
        s.entries[i].kind = StorageKind::SameAs;
        s.entries[i].reference = s.entries[j].id;
        break;
      }
    }
  }
  const unsigned processors =
      std::max(1u, settings.workers == 0 ? availableProcessors() : settings.workers);
  Expected<std::vector<std::size_t>> referenceOf = chooseReferences(
      s.entries, s.inputs, std::min<unsigned>(processors, std::max<std::size_t>(n, 1)));
  if (!referenceOf)
    return fail(std::move(referenceOf.error()));
  s.referenceOf = std::move(*referenceOf);
  s.hashed.assign(n, false);
  for (auto& [size, same] : bySize)
    if (same.size() > 1)
      for (std::size_t i : same)
        s.hashed[i] = true;
  s.firstPart.assign(n, none);
  s.partCount.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    IndexEntry& entry = s.entries[i];
    if (entry.kind == StorageKind::SameAs)
      continue;
    if (s.referenceOf[i] != none) {
      entry.kind = StorageKind::AgainstReference;
      entry.reference = s.entries[s.referenceOf[i]].id;
    }
    // Bundles beyond referenceLimit stream through zstd's workers when their turn comes.
    if (entry.size > referenceLimit)
      continue;
    s.firstPart[i] = s.parts.size();
    std::uint64_t offset = 0;
    const std::uint64_t limit =
        entry.kind == StorageKind::AgainstReference ? againstPartLimit : alonePartLimit;
    const std::uint64_t count = std::max<std::uint64_t>(1, (entry.size + limit - 1) / limit);
    const std::uint64_t even = (entry.size + count - 1) / count;
    do {
      const std::uint64_t size = std::min(even, entry.size - offset);
      s.parts.push_back({i, offset, size});
      offset += size;
    } while (offset < entry.size);
    s.partCount[i] = s.parts.size() - s.firstPart[i];
  }
  s.results.resize(s.parts.size());
  s.outOfMemoryAt.assign(s.parts.size(), false);
  const unsigned workers =
      static_cast<unsigned>(std::min<std::size_t>({processors, s.parts.size(), 256}));
  s.waitingLimit = 2 * static_cast<std::size_t>(std::max(1u, workers));
  auto writer = std::unique_ptr<IndexedEnvelopeWriter>(new IndexedEnvelopeWriter(std::move(state)));
  State& w = *writer->state_;
  w.workerBody = [&w](std::size_t) { w.work(); };
  w.workerCount = w.workers.start(workers, w.workerBody);
  return writer;
}

void IndexedEnvelopeWriter::writeHeader(OutputStream& out) {
  const std::string header = encodeIndexedHeader();
  out.write(header);
  state_->position = header.size();
  state_->writing = 0;
}

Error IndexedEnvelopeWriter::writeEntry(OutputStream& out) {
  State& s = *state_;
  if (s.writing >= s.entries.size())
    return makeStringError("more bundles than index entries");
  const std::size_t e = s.writing++;
  IndexEntry& entry = s.entries[e];
  if (entry.kind == StorageKind::SameAs)
    return Error::success();
  entry.frameOffset = s.position;
  if (const std::size_t first = s.firstPart[e]; first != none) {
    entry.frameSize = 0;
    for (std::size_t job = first; job < first + s.partCount[e]; ++job) {
      std::unique_lock lock(s.mutex);
      if (s.workerCount == 0 && !s.results[job].has_value()) {
        if (!s.ownCompressor)
          s.ownCompressor.emplace(FrameCompressor::create(s.settings));
        // Parts are taken in order and written in order: the next to take is this one.
        s.compressNext(lock, *s.ownCompressor);
      }
      s.changed.wait(lock, [&] { return s.results[job].has_value(); });
      Expected<std::string> frame = std::move(*s.results[job]);
      const bool memoryRanOut = s.outOfMemoryAt[job];
      s.results[job].reset();
      s.nextWritten = job + 1;
      s.aheadBytes -= s.parts[job].size;
      lock.unlock();
      s.changed.notify_all();
      if (memoryRanOut)
        return outOfMemory();
      if (!frame)
        return std::move(frame.error());
      // Each part goes out as soon as it and those before it are compressed.
      out.write(*frame);
      entry.frameSize += frame->size();
      s.position += frame->size();
    }
    // From the mapping, whose pages the workers have brought in, while they go on with the
    // parts of the bundles after this one.
    if (!s.hashed[e]) {
      const std::string_view contents = s.inputs[e]->bytes();
      entry.hash = XXH3_64bits(contents.data(), contents.size());
    }
    return Error::success();
  }
  if (!s.streaming) {
    Expected<std::unique_ptr<EnvelopeCompressor>> made = EnvelopeCompressor::create(s.settings);
    if (!made)
      return std::move(made.error());
    s.streaming = std::move(*made);
  }
  // Written as it is compressed: the frame's length is known once it is complete.
  if (Error error = s.streaming->beginFrame(out, entry.size))
    return error;
  s.streaming->writeFrom(*s.inputs[e], s.inputs[e]->bytes());
  Expected<EnvelopeCompressor::Frame> frame = s.streaming->finishFrame();
  if (!frame)
    return std::move(frame.error());
  entry.frameSize = frame->size;
  entry.hash = frame->contentHash;
  s.position += frame->size;
  return Error::success();
}

Error IndexedEnvelopeWriter::writeIndex(OutputStream& out) {
  State& s = *state_;
  if (s.writing != s.entries.size())
    return makeStringError("the index is written before every bundle");
  std::unordered_map<std::string_view, std::size_t> byID;
  for (std::size_t i = 0; i < s.entries.size(); ++i)
    byID.emplace(s.entries[i].id, i);
  for (IndexEntry& entry : s.entries)
    if (entry.kind == StorageKind::SameAs)
      entry.hash = s.entries[byID.at(entry.reference)].hash;
  out.write(encodeIndex(s.entries, s.position));
  return Error::success();
}

const std::vector<IndexEntry>& IndexedEnvelopeWriter::entries() const {
  return state_->entries;
}

namespace {

// Passes bytes on while checking that they begin with `probe`; what differs is held back.
class ProbeCheck final : public OutputStream {
public:
  ProbeCheck(OutputStream& out, std::string_view probe) : out_(out), probe_(probe) {}
  void write(std::string_view bytes) override {
    if (failed_)
      return;
    if (seen_ < probe_.size()) {
      const std::size_t length = std::min<std::size_t>(bytes.size(), probe_.size() - seen_);
      if (bytes.substr(0, length) != probe_.substr(seen_, length)) {
        failed_ = true;
        return;
      }
    }
    seen_ += bytes.size();
    out_.write(bytes);
  }
  bool failed() const { return failed_; }

private:
  OutputStream& out_;
  std::string_view probe_;
  std::uint64_t seen_ = 0;
  bool failed_ = false;
};

// Collects contents into a buffer with room for all of them (the stream that writes them
// checks their length first).
class PageBufferStream final : public OutputStream {
public:
  explicit PageBufferStream(PageBuffer& buffer) : buffer_(buffer) {}
  void write(std::string_view bytes) override {
    const std::size_t length = std::min(bytes.size(), buffer_.capacity() - size_);
    std::memcpy(buffer_.data() + size_, bytes.data(), length);
    size_ += length;
  }

private:
  PageBuffer& buffer_;
  std::size_t size_ = 0;
};

// Contents decoded whole go out in pieces of this size: the system takes tens of MiB given
// in one write markedly slower than the same bytes in pieces (each new page of the file's
// cache is prepared as it is taken, and a large write takes large ones).
constexpr std::size_t writePiece = 256 * 1024;

void writeInPieces(OutputStream& out, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += writePiece)
    out.write(bytes.substr(at, writePiece));
}

} // namespace

struct IndexedEnvelopeReader::State {
  std::string_view envelope;
  std::string where;
  const MemoryBuffer* source = nullptr;
  IndexedEnvelope index;
  // Entries that some other entry's frame was compressed against.
  std::vector<bool> isReference;
  // The contents of entry `cached`, checked: a reference, kept for the next bundle against it.
  PageBuffer cache;
  std::size_t cached = none;
  // The contents of the bundle being extracted, when it is decoded whole.
  PageBuffer scratch;
  std::unique_ptr<WholeFrameDecoder> decoder;

  EnvelopeReader::FrameToRead frameOf(std::size_t e, std::string_view prefix) const {
    const IndexEntry& entry = index.entries[e];
    return {envelope.substr(entry.frameOffset, entry.frameSize), entry.size, entry.hash, prefix,
            indexedWindowLimit};
  }
  std::string_view cachedContents() const {
    return {cache.capacity() == 0 ? "" : cache.data(),
            static_cast<std::size_t>(index.entries[cached].size)};
  }
  Error stream(std::size_t e, std::string_view prefix, OutputStream& out);
  // Decodes entry `e`'s frame whole into `buffer` when it is sound; false otherwise (and for
  // contents beyond referenceLimit, which are streamed), leaving the reason to stream().
  bool decodeWhole(std::size_t e, std::string_view prefix, PageBuffer& buffer);
  Error load(std::size_t e);
};

Error IndexedEnvelopeReader::State::stream(std::size_t e, std::string_view prefix,
                                           OutputStream& out) {
  Expected<std::unique_ptr<EnvelopeReader>> reader =
      EnvelopeReader::openFrame(frameOf(e, prefix), where, index.entries[e].id, source);
  if (!reader)
    return std::move(reader.error());
  return (*reader)->copyRest(out);
}

bool IndexedEnvelopeReader::State::decodeWhole(std::size_t e, std::string_view prefix,
                                               PageBuffer& buffer) {
  const std::uint64_t size = index.entries[e].size;
  if (size == 0 || size > referenceLimit || buffer.reserve(size))
    return false;
  if (!decoder) {
    Expected<std::unique_ptr<WholeFrameDecoder>> made =
        WholeFrameDecoder::create(availableProcessors());
    if (!made)
      return false;
    decoder = std::move(*made);
  }
  return decoder->decode(frameOf(e, prefix), buffer.data());
}

Error IndexedEnvelopeReader::State::load(std::size_t e) {
  cached = none;
  if (!decodeWhole(e, {}, cache)) {
    if (Error error = cache.reserve(static_cast<std::size_t>(index.entries[e].size)))
      return makeFileError(where, errnoCode(ENOMEM));
    PageBufferStream sink(cache);
    if (Error error = stream(e, {}, sink))
      return error;
  }
  cached = e;
  return Error::success();
}

IndexedEnvelopeReader::IndexedEnvelopeReader(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
IndexedEnvelopeReader::~IndexedEnvelopeReader() = default;

Expected<std::unique_ptr<IndexedEnvelopeReader>>
IndexedEnvelopeReader::open(std::string_view envelope, std::string_view where,
                            const MemoryBuffer* source, std::string_view bundleID) {
  Expected<IndexedEnvelope> index = readIndexedEnvelope(envelope, where, bundleID);
  if (!index)
    return fail(std::move(index.error()));
  auto state = std::make_unique<State>();
  state->envelope = envelope;
  state->where = where;
  state->source = source;
  state->index = std::move(*index);
  state->isReference.assign(state->index.entries.size(), false);
  for (std::size_t i = 0; i < state->index.entries.size(); ++i)
    if (state->index.entries[i].kind == StorageKind::AgainstReference)
      state->isReference[state->index.references[i]] = true;
  return std::unique_ptr<IndexedEnvelopeReader>(new IndexedEnvelopeReader(std::move(state)));
}

const IndexedEnvelope& IndexedEnvelopeReader::index() const {
  return state_->index;
}

Error IndexedEnvelopeReader::extract(std::size_t e, OutputStream& out) {
  State& s = *state_;
  if (e >= s.index.entries.size())
    return makeStringError("no such index entry");
  const IndexEntry& entry = s.index.entries[e];
  // A bundle stored SameAs another is that one's frame; the index has checked that the
  // two agree in size and hash.
  const std::size_t holder = entry.kind == StorageKind::SameAs ? s.index.references[e] : e;
  ProbeCheck checked(out, entry.probe);
  Error error = Error::success();
  if (holder != s.cached && s.isReference[holder]) {
    // Others need it too: it is decompressed once, into the cache.
    error = s.load(holder);
  } else if (holder != s.cached) {
    std::string_view prefix;
    if (s.index.entries[holder].kind == StorageKind::AgainstReference) {
      const std::size_t reference = s.index.references[holder];
      if (reference != s.cached)
        if (Error loaded = s.load(reference))
          return loaded;
      prefix = s.cachedContents();
    }
    if (s.decodeWhole(holder, prefix, s.scratch)) {
      // Checked whole before its first byte goes out.
      writeInPieces(checked, {s.scratch.data(), static_cast<std::size_t>(entry.size)});
    } else if (Error streamed = s.stream(holder, prefix, checked)) {
      return streamed;
    }
    if (checked.failed())
      return damagedIndex(s.where, entry.id, "the contents do not begin as the index says");
    return Error::success();
  }
  if (error)
    return error;
  writeInPieces(checked, s.cachedContents());
  if (checked.failed())
    return damagedIndex(s.where, entry.id, "the contents do not begin as the index says");
  return Error::success();
}

namespace {

bool isIndexed(std::string_view envelope) {
  return envelopeVersionOf(envelope) == indexedEnvelopeVersion;
}

} // namespace

Expected<SectionEnvelope> readSectionEnvelope(std::string_view envelope, std::string_view where,
                                              std::string_view bundleID) {
  if (!isIndexed(envelope)) {
    Expected<EnvelopeHeader> header = readEnvelopeHeader(envelope, where, bundleID);
    if (!header)
      return fail(std::move(header.error()));
    return SectionEnvelope{header->uncompressedSize, 0, {}, false};
  }
  Expected<IndexedEnvelope> index = readIndexedEnvelope(envelope, where, bundleID);
  if (!index)
    return fail(std::move(index.error()));
  if (index->entries.size() != 1)
    return fail(damagedIndex(where, bundleID,
                             "the section's envelope holds " +
                                 std::to_string(index->entries.size()) + " bundles instead of 1"));
  const IndexEntry& entry = index->entries.front();
  return SectionEnvelope{entry.size, entry.hash, entry.probe, true};
}

Error decompressSection(std::string_view envelope, std::string_view where,
                        std::string_view bundleID, OutputStream& out, const MemoryBuffer* source) {
  if (!isIndexed(envelope))
    return decompressEnvelope(envelope, where, out, bundleID, source);
  if (Expected<SectionEnvelope> checked = readSectionEnvelope(envelope, where, bundleID); !checked)
    return std::move(checked.error());
  Expected<std::unique_ptr<IndexedEnvelopeReader>> reader =
      IndexedEnvelopeReader::open(envelope, where, source, bundleID);
  if (!reader)
    return std::move(reader.error());
  return (*reader)->extract(0, out);
}

Error compressSection(const CompressionSettings& settings, std::string_view bundleID,
                      const MemoryBuffer& input, OutputStream& out) {
  const std::string ids[] = {std::string(bundleID)};
  const MemoryBuffer* const inputs[] = {&input};
  Expected<std::unique_ptr<IndexedEnvelopeWriter>> writer =
      IndexedEnvelopeWriter::create(settings, ids, inputs);
  if (!writer)
    return std::move(writer.error());
  (*writer)->writeHeader(out);
  if (Error error = (*writer)->writeEntry(out))
    return error;
  return (*writer)->writeIndex(out);
}

} // namespace support
