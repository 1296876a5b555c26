// A compressed envelope made whole in memory, for tests and fuzz targets that want one to
// read back or to damage.
//
// The tool itself streams an envelope into its output (support::EnvelopeCompressor's begin,
// write and finish) and fills in the header's place at the end. Header-only, so that the
// fuzz targets, which do not link the unit tests' library, can use it too.
#pragma once

#include "formats/compressed_envelope.h"
#include "platform/error.h"
#include "platform/output_stream.h"
#include "tests/support/string_output_stream.h"

#include <string>
#include <string_view>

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

} // namespace testsupport
