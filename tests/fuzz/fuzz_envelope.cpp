// Fuzz target: the compressed envelope's reader.
//
// The input is taken as an envelope (with the magic put in front when it lacks it, so that
// the fuzzer spends its time past the magic). Decompressing must either succeed, and then
// have produced exactly as many bytes as the header says, hashing to the header's XXH3, or
// fail with one message that names the input as a damaged compressed bundle. The input's
// bytes are also compressed into an envelope, which must decompress to them again.
#include "formats/byte_io.h"
#include "formats/compressed_envelope.h"
#include "formats/content_hash.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/envelope.h"
#include "tests/support/string_output_stream.h"

#include <string>

namespace {

void checkRead(std::string_view envelope) {
  std::string contents;
  testsupport::StringOutputStream sink(contents);
  const support::Error error = support::decompressEnvelope(envelope, "fuzz-input", sink);
  if (error) {
    fuzzCheck(error.items().size() == 1, "a damaged envelope is one error");
    fuzzCheck(error.message().starts_with("'fuzz-input': damaged compressed bundle: "),
              "a damaged envelope is reported as such, naming the input");
    return;
  }
  const support::ByteReader header(envelope, std::endian::little);
  fuzzCheck(header.size() >= support::envelopeHeaderSize, "an intact envelope has its header");
  fuzzCheck(*header.u64(16) == envelope.size(), "an intact envelope is as long as it says");
  fuzzCheck(*header.u64(24) == contents.size(), "the contents are as long as the header says");
  fuzzCheck(*header.u64(32) == XXH3_64bits(contents.data(), contents.size()),
            "the contents hash to the header's hash");
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  if (support::hasEnvelopeMagic(bytes)) {
    checkRead(bytes);
  } else {
    checkRead(std::string(support::envelopeMagic) + std::string(bytes));
  }

  auto compressor = support::EnvelopeCompressor::create({1, false, 1});
  fuzzCheck(compressor.has_value(), "a compressor can be made");
  auto envelope = testsupport::compressToEnvelope(**compressor, bytes);
  fuzzCheck(envelope.has_value(), "any bytes compress");
  std::string back;
  testsupport::StringOutputStream sink(back);
  fuzzCheck(!support::decompressEnvelope(*envelope, "fuzz-input", sink).failed() && back == bytes,
            "an envelope decompresses to the bytes it was made of");
}
