// Fuzz target: the binary bundle header scan, the bundle walk and extraction.
//
// The input is taken as a -type=bc file and read the three ways the tool reads it: listed,
// unbundled with every bundle extracted, and unbundled with some bundles skipped. A small
// reader of its own, written from the format's description, says which entries the header
// holds; the handler must find exactly those (or none, when the header breaks off after
// some entries: then dropping the stored ones is allowed too) and extract each bundle's
// bytes exactly, as a view into the input. The handler never fails on a plain bundle file.
//
// The same bytes, cut into up to three pieces, are also bundled with an alignment taken from
// the first byte: the file written must be exactly the layout the format prescribes, and
// reading it back must give every piece back unchanged.
//
// Compressed: the bytes inside an envelope must read exactly as the bytes themselves, and an
// input that begins with the envelope's magic either reads as its decompressed contents or
// fails as a damaged compressed bundle (the one error of this reader).
#include "formats/compressed_envelope.h"
#include "handlers/binary_format.h"
#include "handlers/bundle_types.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/envelope.h"
#include "tests/support/string_output_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

struct Extent {
  std::uint64_t offset;
  std::uint64_t size;
};

// What the header describes: the last extent given for each ID, and whether the header broke
// off before its count of entries was read.
struct Header {
  std::map<std::string, Extent, std::less<>> bundles;
  bool brokeOff = false;
};

std::uint64_t little64(std::string_view bytes, std::uint64_t at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Fields are read one after the other, each only when the bytes left hold it; sizes are
// compared against what is left, so that no sum can wrap.
Header referenceHeader(std::string_view bytes) {
  Header header;
  if (!bytes.starts_with(offloadBundleMagic) || bytes.size() < 32)
    return header;
  const std::uint64_t count = little64(bytes, 24);
  std::uint64_t pos = 32;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t left = bytes.size() - pos;
    if (left < 24) {
      header.brokeOff = true;
      return header;
    }
    const Extent extent{little64(bytes, pos), little64(bytes, pos + 8)};
    const std::uint64_t idLength = little64(bytes, pos + 16);
    if (idLength > left - 24) {
      header.brokeOff = true;
      return header;
    }
    const std::string id(bytes.substr(pos + 24, idLength));
    pos += 24 + idLength;
    if (extent.offset == 0 || extent.offset > bytes.size() ||
        extent.size > bytes.size() - extent.offset) {
      header.brokeOff = true;
      return header;
    }
    header.bundles[id] = extent;
  }
  return header;
}

std::unique_ptr<BundleReader> newHandler(const support::MemoryBuffer& input) {
  support::Expected<std::unique_ptr<BundleReader>> handler = makeBundleReader("bc", input);
  fuzzCheck(handler.has_value(), "type bc has a handler");
  fuzzCheck(!(*handler)->scanHeader().failed(), "the binary scanHeader never fails");
  return std::move(*handler);
}

std::optional<std::string_view> nextID(BundleReader& handler, const support::MemoryBuffer&) {
  BundleReader::ScanResult next = handler.scanBundleStart();
  fuzzCheck(next.has_value(), "the binary scanBundleStart never fails");
  return *next;
}

void checkExhausted(BundleReader& handler, const support::MemoryBuffer& input) {
  for (int i = 0; i < 2; ++i)
    fuzzCheck(!nextID(handler, input).has_value(), "an ended walk stays ended");
}

constexpr std::array<std::string_view, 3> roundTripTargets{"host-x86_64-unknown-linux-gnu",
                                                           "hip-amdgcn-amd-amdhsa-gfx906",
                                                           "hipv4-amdgcn-amd-amdhsa-gfx908:xnack+"};

void appendLittle64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t alignUpTo(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The bundle file the format prescribes for `pieces` under `alignment`.
std::string referenceFile(std::span<const std::string_view> pieces, std::uint64_t alignment) {
  std::uint64_t headerSize = 32;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    headerSize += 24 + roundTripTargets[i].size();
  std::string file(offloadBundleMagic);
  appendLittle64(file, pieces.size());
  std::vector<std::uint64_t> offsets;
  std::uint64_t pos = headerSize;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    offsets.push_back(alignUpTo(pos, alignment));
    appendLittle64(file, offsets.back());
    appendLittle64(file, pieces[i].size());
    appendLittle64(file, roundTripTargets[i].size());
    file += roundTripTargets[i];
    pos = offsets.back() + pieces[i].size();
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    file.resize(offsets[i], '\0');
    file += pieces[i];
  }
  return file;
}

void checkRoundTrip(std::string_view bytes) {
  const std::size_t count = 1 + bytes.size() % roundTripTargets.size();
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < count; ++i)
    pieces.push_back(bytes.substr(bytes.size() * i / count,
                                  bytes.size() * (i + 1) / count - bytes.size() * i / count));
  const unsigned first = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
  const std::uint32_t alignment = (1 + first % 32) * (first >= 0xf0 ? 512 : 1);

  const std::vector<std::string> ids(roundTripTargets.begin(), roundTripTargets.begin() + count);
  RunSettings settings;
  settings.type = "bc";
  settings.targets = ids;
  settings.alignment = *BundleAlignment::of(alignment);
  std::vector<std::unique_ptr<support::MemoryBuffer>> buffers;
  std::vector<const support::MemoryBuffer*> inputs;
  for (std::string_view piece : pieces) {
    buffers.push_back(support::MemoryBuffer::viewOf(piece, "piece"));
    inputs.push_back(buffers.back().get());
  }
  const std::string file = writeToMemoryFile([&](support::FileOutputStream& out) {
    support::Expected<std::unique_ptr<BundleWriter>> writer =
        makeBundleWriter(settings, std::nullopt, *inputs[0]);
    fuzzCheck(writer.has_value(), "type bc has a handler");
    fuzzCheck(!(*writer)->write(out, inputs).failed(), "writing succeeds");
  });
  fuzzCheck(file == referenceFile(pieces, alignment), "bundling writes the prescribed layout");

  const std::unique_ptr<support::MemoryBuffer> bundled =
      support::MemoryBuffer::viewOf(file, "bundled.bc");
  std::unique_ptr<BundleReader> reader = newHandler(*bundled);
  std::set<std::string> found;
  while (std::optional<std::string_view> id = nextID(*reader, *bundled)) {
    const auto target = std::find(roundTripTargets.begin(), roundTripTargets.end(), *id);
    fuzzCheck(target != roundTripTargets.end(), "only the bundled IDs come back");
    InputViewStream out(file);
    fuzzCheck(!reader->extractBundle(out).failed(), "extractBundle succeeds");
    fuzzCheck(out.written() == pieces[target - roundTripTargets.begin()],
              "every bundled piece comes back unchanged");
    found.emplace(*id);
  }
  fuzzCheck(found.size() == count, "every bundled piece is found again");
}

} // namespace

// Every bundle of `input` with its contents, in walk order, or the walk's error.
support::Expected<std::vector<std::pair<std::string, std::string>>>
walkAll(const support::MemoryBuffer& input) {
  support::Expected<std::unique_ptr<BundleReader>> handler = makeBundleReader("bc", input);
  fuzzCheck(handler.has_value(), "type bc has a handler");
  std::vector<std::pair<std::string, std::string>> bundles;
  support::Error walked =
      walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        std::string contents;
        testsupport::StringOutputStream out(contents);
        if (support::Error error = bundle.extract(out))
          return support::fail(std::move(error));
        bundles.emplace_back(std::string(bundle.id()), std::move(contents));
        return WalkStep::Next;
      });
  if (walked)
    return support::fail(std::move(walked));
  return bundles;
}

void checkCompressed(std::string_view bytes) {
  const std::unique_ptr<support::MemoryBuffer> input =
      support::MemoryBuffer::viewOf(bytes, "fuzz-input.bc");
  if (support::hasEnvelopeMagic(bytes)) {
    std::string contents;
    testsupport::StringOutputStream out(contents);
    const support::Error intact = support::decompressEnvelope(bytes, "fuzz-input.bc", out);
    auto read = walkAll(*input);
    if (intact) {
      fuzzCheck(!read && read.error().message() == intact.message(),
                "a damaged compressed bundle fails the walk with the envelope's own error");
      return;
    }
    const std::unique_ptr<support::MemoryBuffer> plain =
        support::MemoryBuffer::viewOf(contents, "contents.bc");
    fuzzCheck(read.has_value() && *read == *walkAll(*plain),
              "an intact compressed bundle reads as its contents");
    return;
  }
  auto compressor = support::EnvelopeCompressor::create({1, true, 1});
  fuzzCheck(compressor.has_value(), "a compressor can be made");
  auto envelope = testsupport::compressToEnvelope(**compressor, bytes);
  fuzzCheck(envelope.has_value(), "any bytes compress");
  const std::unique_ptr<support::MemoryBuffer> packed =
      support::MemoryBuffer::viewOf(*envelope, "fuzz-input.bc");
  auto fromPacked = walkAll(*packed);
  fuzzCheck(fromPacked.has_value() && *fromPacked == *walkAll(*input),
            "a compressed bundle reads exactly as the bytes it holds");
}

void fuzzOneInput(std::string_view bytes) {
  checkCompressed(bytes);
  // Past the envelope's magic the input is a compressed bundle, which checkCompressed covers.
  if (support::hasEnvelopeMagic(bytes))
    return;
  const std::unique_ptr<support::MemoryBuffer> input =
      support::MemoryBuffer::viewOf(bytes, "fuzz-input.bc");
  const Header header = referenceHeader(bytes);

  // Listing: the IDs through the walk that -list uses, and the real listing on top.
  std::vector<std::string> listed;
  {
    std::unique_ptr<BundleReader> lister = newHandler(*input);
    support::Error walked =
        walkBundles(*lister, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
          listed.emplace_back(bundle.id());
          return WalkStep::SkipContents;
        });
    fuzzCheck(!walked.failed(), "listing a binary bundle never fails");
    checkExhausted(*lister, *input);
  }

  const std::set<std::string, std::less<>> distinct(listed.begin(), listed.end());
  fuzzCheck(distinct.size() == listed.size(), "each distinct ID is walked once");
  const bool allFound =
      distinct.size() == header.bundles.size() &&
      std::equal(distinct.begin(), distinct.end(), header.bundles.begin(),
                 [](const std::string& id, const auto& entry) { return id == entry.first; });
  fuzzCheck(allFound || (header.brokeOff && listed.empty()),
            "the walk finds exactly the bundles the header describes");

  // Unbundling every bundle, and unbundling with every other one skipped.
  for (const bool skipSome : {false, true}) {
    std::unique_ptr<BundleReader> reader = newHandler(*input);
    std::size_t index = 0;
    while (std::optional<std::string_view> id = nextID(*reader, *input)) {
      fuzzCheck(index < listed.size() && *id == listed[index],
                "unbundling meets the IDs in the listing's order");
      if (!skipSome || index % 2 == 0) {
        InputViewStream out(bytes);
        fuzzCheck(!reader->extractBundle(out).failed(), "extractBundle succeeds");
        const Extent extent = header.bundles.find(*id)->second;
        fuzzCheck(out.written() == bytes.substr(extent.offset, extent.size),
                  "a bundle's bytes are the ones its last header entry names");
        fuzzCheck(!reader->scanBundleEnd().failed(), "scanBundleEnd succeeds");
      }
      ++index;
    }
    fuzzCheck(index == listed.size(), "unbundling meets as many bundles as listing");
    checkExhausted(*reader, *input);
  }

  checkRoundTrip(bytes);
}
