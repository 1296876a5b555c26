// Opening an input of -embedded and finding its bundles.
#include "operations/embedded_input.h"

#include "formats/object_formats.h"
#include "formats/utf8.h"

// Maps the input, opens an object file over the mapped bytes and scans it for bundles, each step
// using what the one before it stored in the result. Listing and unbundling then pass that result
// to refuseDamaged before they use its bundles. Error messages name a bundle's place through
// embeddedPlace.
support::Expected<EmbeddedInput> openEmbeddedInput(const std::string& name) {
  EmbeddedInput input;
  support::Expected<std::unique_ptr<support::MemoryBuffer>> buffer =
      support::MemoryBuffer::mapFile(name, /*nullTerminate=*/false);
  if (!buffer)
    return support::fail(std::move(buffer.error()));
  // Stored before it is read, so the object and the scan are made from the buffer the result owns;
  // returning the result moves the pointer, not the buffer.
  input.buffer = std::move(*buffer);
  const auto named = [&](const support::Error& error) {
    return support::makeStringError("'" + name + "': " + error.message());
  };
  support::Expected<std::unique_ptr<support::ObjectFile>> object =
      support::openObjectFile(input.buffer->bytes());
  if (!object)
    return support::fail(named(object.error()));
  input.object = std::move(*object);
  support::Expected<embedded::EmbeddedScan> scan = embedded::findEmbeddedBundles(*input.object, input.buffer.get());
  if (!scan)
    return support::fail(named(scan.error()));
  input.scan = std::move(*scan);
  return input;
}

std::string embeddedPlace(std::string_view file, std::string_view section,
                          std::uint64_t fileOffset) {
  return std::string(file) + "(" + support::escapeForReport(section) + " at byte " +
         std::to_string(fileOffset) + ")";
}

support::Error refuseDamaged(std::string_view name, const EmbeddedInput& input) {
  // Candidates without looksLikeHeader are passed over and do not fail the input.
  for (const embedded::DamagedCandidate& candidate : input.scan.damaged)
    if (candidate.looksLikeHeader)
      return support::makeStringError(
          "'" + embeddedPlace(name, candidate.sectionName, candidate.fileOffset) +
          "': damaged bundle: " + candidate.what);
  return support::Error::success();
}
