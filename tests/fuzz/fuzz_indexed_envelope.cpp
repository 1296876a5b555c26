// Fuzz target: the indexed envelope's reader.
//
// The input is taken as an indexed envelope (with the magic, version and method put in front
// when it lacks them, so that the fuzzer spends its time on the frames and the index). Reading
// the index must either succeed or fail with one message that names the input as a damaged
// compressed bundle; each bundle of an index that reads must then either come out exactly as
// long as its entry says, hashing to the entry's XXH3, or fail with one message naming the
// input and the damaged bundle. The input's bytes are also written as an envelope of three
// bundles (two of them equal), and as a bundle in three frames (as the writer cuts large
// bundles into parts), which must read back to them.
#include "formats/content_hash.h"
#include "formats/indexed_envelope.h"
#include "platform/memory_buffer.h"
#include "tests/support/string_output_stream.h"
#include "tests/fuzz/fuzz_target.h"

#include <algorithm>
#include <string>

namespace {

void checkRead(std::string_view envelope) {
  auto reader = support::IndexedEnvelopeReader::open(envelope, "fuzz-input");
  if (!reader) {
    fuzzCheck(reader.error().items().size() == 1, "a damaged index is one error");
    fuzzCheck(reader.error().message().starts_with("'fuzz-input': damaged compressed bundle: "),
              "a damaged index is reported as such, naming the input");
    return;
  }
  const auto& entries = (*reader)->index().entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string contents;
    testsupport::StringOutputStream sink(contents);
    const support::Error error = (*reader)->extract(i, sink);
    if (error) {
      fuzzCheck(error.items().size() == 1, "a damaged bundle is one error");
      fuzzCheck(error.message().starts_with("'fuzz-input': damaged compressed bundle '"),
                "a damaged bundle is reported naming the input and the bundle");
      continue;
    }
    fuzzCheck(contents.size() == entries[i].size, "a bundle is as long as its entry says");
    fuzzCheck(XXH3_64bits(contents.data(), contents.size()) == entries[i].hash,
              "a bundle hashes to its entry's hash");
  }
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  const std::string header = support::encodeIndexedHeader();
  if (bytes.starts_with(header))
    checkRead(bytes);
  else
    checkRead(header + std::string(bytes));

  const std::string half(bytes.substr(0, bytes.size() / 2));
  const std::string contents[] = {std::string(bytes), half, std::string(bytes)};
  const std::string ids[] = {"a", "b", "c"};
  std::vector<std::unique_ptr<support::MemoryBuffer>> buffers;
  std::vector<const support::MemoryBuffer*> inputs;
  for (const std::string& c : contents) {
    buffers.push_back(support::MemoryBuffer::viewOf(c, "input"));
    inputs.push_back(buffers.back().get());
  }
  auto writer = support::IndexedEnvelopeWriter::create({1, true, 1}, ids, inputs);
  fuzzCheck(writer.has_value(), "a writer can be made");
  std::string envelope;
  testsupport::StringOutputStream out(envelope);
  (*writer)->writeHeader(out);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    fuzzCheck(!(*writer)->writeEntry(out).failed(), "any bytes compress");
  fuzzCheck(!(*writer)->writeIndex(out).failed(), "the index is written");
  auto reader = support::IndexedEnvelopeReader::open(envelope, "written");
  fuzzCheck(reader.has_value(), "a written envelope reads");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string back;
    testsupport::StringOutputStream sink(back);
    fuzzCheck(!(*reader)->extract(i, sink).failed() && back == contents[i],
              "a written envelope gives back what was written");
  }

  // The input in three frames of unequal parts, one entry.
  auto compressor = support::FrameCompressor::create({1, true, 1});
  fuzzCheck(compressor.has_value(), "a compressor can be made");
  std::string parts = support::encodeIndexedHeader();
  support::IndexEntry entry;
  entry.id = "parts";
  entry.size = bytes.size();
  entry.hash = XXH3_64bits(bytes.data(), bytes.size());
  entry.frameOffset = parts.size();
  entry.probe = bytes.substr(0, std::min<std::size_t>(bytes.size(), support::probeLimit));
  for (const std::string_view part :
       {bytes.substr(0, bytes.size() / 3), bytes.substr(bytes.size() / 3, bytes.size() / 2),
        bytes.substr(bytes.size() / 3 + bytes.size() / 2)}) {
    auto frame = (*compressor)->compress(part, {});
    fuzzCheck(frame.has_value(), "any bytes compress");
    parts += *frame;
  }
  entry.frameSize = parts.size() - entry.frameOffset;
  parts += support::encodeIndex({entry}, parts.size());
  auto partsReader = support::IndexedEnvelopeReader::open(parts, "parts");
  fuzzCheck(partsReader.has_value(), "an envelope of parts reads");
  std::string back;
  testsupport::StringOutputStream sink(back);
  fuzzCheck(!(*partsReader)->extract(0, sink).failed() && back == bytes,
            "a bundle in several frames gives back its parts in order");
}
