// Listing: each ID in the order the format's walk yields it (for the binary form, the order
// of first appearance in the header; for the text and object forms, file order), followed by
// a newline, and nothing else. An input without bundles lists nothing and succeeds.
#include "operations/list.h"

#include "handlers/bundle_types.h"
#include "operations/embedded_input.h"
#include "operations/inspect.h"
#include "operations/listing_format.h"
#include "platform/memory_buffer.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>

namespace {

// Standard output's own failure (a full disk, a closed pipe) joins `result`: a listing that
// did not arrive is no empty success.
void flushListing(support::Error& result) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    support::Error writeError = support::makeFileError("standard output", support::errnoCode());
    if (result)
      result.append(std::move(writeError));
    else
      result = std::move(writeError);
  }
}

// The details are gathered whole before the first byte is printed, so a failure leaves
// standard output empty rather than holding half a table or a JSON document that does not
// parse; the listing then goes out as it is made, through the standard output's buffer.
support::Error printDetails(const RunRequest& request, support::Expected<InputDetail> detail,
                            const support::MemoryBuffer& input) {
  if (!detail)
    return std::move(detail.error());
  if (support::Error error = input.checkUnchanged())
    return error;
  const ListingSink toStandardOutput = [](std::string_view piece) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
  };
  if (request.settings().listFormat == ListFormat::Json)
    writeListingJson(*detail, toStandardOutput);
  else
    writeListingTable(*detail, toStandardOutput);
  support::Error result;
  flushListing(result);
  return result;
}

// The IDs of one bundle file, in walk order, each followed by a newline, into `listing`;
// with `seen`, only those not met before. -v reports each as found in `where`. Once the walk
// has met a compressed bundle, `trusted` turns false: what it listed before a failure is
// vouched for by nothing.
support::Error collectIDs(const RunRequest& request, const support::MemoryBuffer& file,
                          std::string_view where, std::unordered_set<std::string>* seen,
                          std::string& listing, bool& trusted) {
  support::Expected<std::unique_ptr<BundleReader>> handler = makeBundleReader(request.settings().type, file);
  if (!handler)
    return std::move(handler.error());
  const support::VerboseLog& log = request.settings().log;
  support::Error result =
      walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        if (seen == nullptr || seen->emplace(bundle.id()).second) {
          listing.append(bundle.id());
          listing.push_back('\n');
        }
        if (log.enabled()) {
          const std::optional<std::uint64_t> size = bundle.size();
          log.write("listed bundle " + support::quoted(bundle.id()) +
                    (size ? " (" + support::byteCount(*size) + ")" : std::string()) + " in " +
                    support::quoted(where));
        }
        return WalkStep::SkipContents;
      });
  if ((*handler)->metCompressedBundle())
    trusted = false;
  return result;
}

// The IDs listed from `input`, unless the walk failed (`result`) after `trusted` turned false;
// a listing of an input that changed under us is a failure too.
support::Error printListing(support::Error result, const std::string& listing, bool trusted,
                            const support::MemoryBuffer& input) {
  if (!result)
    result = input.checkUnchanged();
  if (!result || trusted)
    std::fwrite(listing.data(), 1, listing.size(), stdout);
  flushListing(result);
  return result;
}

// Each bundle ID of the embedded bundles once, in order of first appearance: which targets
// the program or library carries code for.
support::Error listEmbedded(const RunRequest& request) {
  const std::string& name = request.settings().inputs.front();
  support::Expected<EmbeddedInput> input = openEmbeddedInput(name);
  if (!input)
    return std::move(input.error());
  if (support::Error error = refuseDamaged(name, *input))
    return error;
  if (request.settings().listFormat != ListFormat::Plain)
    return printDetails(request,
                        inspectEmbedded(name, request.settings().type, input->buffer->size(), input->scan),
                        *input->buffer);
  support::Error result;
  std::string listing;
  std::unordered_set<std::string> seen;
  bool trustPartialListing = true;
  for (const embedded::EmbeddedBundle& bundle : input->scan.bundles) {
    const std::string place = embeddedPlace(name, bundle.sectionName, bundle.fileOffset);
    const std::unique_ptr<support::MemoryBuffer> contents =
        support::MemoryBuffer::viewOf(bundle.bytes, place);
    result = collectIDs(request, *contents, place, &seen, listing, trustPartialListing);
    if (result)
      break;
  }
  return printListing(std::move(result), listing, trustPartialListing, *input->buffer);
}

} // namespace

support::Error runList(const RunRequest& request) {
  if (request.settings().embedded)
    return listEmbedded(request);
  const std::string& name = request.settings().inputs.front();
  support::Expected<std::unique_ptr<support::MemoryBuffer>> buffer =
      support::MemoryBuffer::mapFile(name);
  if (!buffer)
    return std::move(buffer.error());
  if (request.settings().listFormat != ListFormat::Plain)
    return printDetails(request, inspectInput(name, request.settings().type, **buffer), **buffer);
  // The IDs are printed once the walk is over: when it failed after meeting a compressed
  // bundle, whose bytes only its hash vouches for, nothing is printed; after any other
  // failure the IDs found before it are.
  std::string listing;
  bool trustPartialListing = true;
  support::Error result =
      collectIDs(request, **buffer, name, nullptr, listing, trustPartialListing);
  return printListing(std::move(result), listing, trustPartialListing, **buffer);
}
