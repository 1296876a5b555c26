// Compressed envelopes made whole in memory, of either version, for tests and fuzz targets
// that want one to read back or to damage.
//
// The tool itself streams an envelope into its output (support::EnvelopeCompressor's begin,
// write and finish) and fills in the header's place at the end. Header-only, so that the
// fuzz targets, which do not link the unit tests' library, can use it too.
#pragma once

#include "formats/compressed_envelope.h"
#include "formats/indexed_envelope.h"
#include "platform/memory_buffer.h"
#include "platform/error.h"
#include "platform/output_stream.h"
#include "tests/support/string_output_stream.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The whole envelope of `contents`, made by `compressor`.
inline support::Expected<std::string> compressToEnvelope(support::EnvelopeCompressor& compressor,
                                                         std::string_view contents) {
  std::string envelope;
  testsupport::StringOutputStream sink(envelope);
  if (support::Error error = compressor.begin(sink, contents.size()))
    return support::fail(std::move(error));
  compressor.write(contents);
  support::Expected<std::string> header = compressor.finish();
  if (!header)
    return support::fail(std::move(header.error()));
  envelope.replace(0, header->size(), *header);
  return envelope;
}

// The indexed envelope of `contents`, the i-th the bundle of ids[i], as -compress writes it.
inline support::Expected<std::string> indexedEnvelope(const std::vector<std::string>& ids,
                                                      const std::vector<std::string>& contents) {
  std::vector<std::unique_ptr<support::MemoryBuffer>> buffers;
  std::vector<const support::MemoryBuffer*> inputs;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    buffers.push_back(support::MemoryBuffer::viewOf(contents[i], ids[i]));
    inputs.push_back(buffers.back().get());
  }
  support::Expected<std::unique_ptr<support::IndexedEnvelopeWriter>> writer =
      support::IndexedEnvelopeWriter::create({}, ids, inputs);
  if (!writer)
    return support::fail(std::move(writer.error()));
  std::string envelope;
  testsupport::StringOutputStream sink(envelope);
  (*writer)->writeHeader(sink);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (support::Error error = (*writer)->writeEntry(sink))
      return support::fail(std::move(error));
  if (support::Error error = (*writer)->writeIndex(sink))
    return support::fail(std::move(error));
  return envelope;
}

} // namespace testsupport
