// Listing: each ID in the order the format's walk yields it (for the binary form, the order
// of first appearance in the header; for the text and object forms, file order), followed by
// a newline, and nothing else. An input without bundles lists nothing and succeeds.
#include "operations/list.h"

#include "handlers/bundle_types.h"
#include "operations/inspect.h"
#include "operations/listing_format.h"
#include "platform/memory_buffer.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

// The details are gathered whole before the first byte is printed, so a failure leaves
// standard output empty rather than holding half a table or a JSON document that does not
// parse.
support::Error listDetails(const RunRequest& request, const support::MemoryBuffer& input) {
  const RunRequest::Settings& settings = request.settings();
  support::Expected<InputDetail> detail =
      inspectInput(settings.inputs.front(), settings.type, input);
  if (!detail)
    return std::move(detail.error());
  if (support::Error error = input.checkUnchanged())
    return error;
  const std::string text = settings.listFormat == ListFormat::Json ? formatListingJson(*detail)
                                                                   : formatListingTable(*detail);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return support::makeFileError("standard output", support::errnoCode());
  return support::Error::success();
}

} // namespace

support::Error runList(const RunRequest& request) {
  const RunRequest::Settings& settings = request.settings();
  const std::string& name = settings.inputs.front();
  support::Expected<std::unique_ptr<support::MemoryBuffer>> buffer =
      support::MemoryBuffer::mapFile(name);
  if (!buffer)
    return std::move(buffer.error());
  if (settings.listFormat != ListFormat::Plain)
    return listDetails(request, **buffer);
  // The IDs are printed once the walk is over: when it failed after meeting a compressed
  // bundle, whose bytes only its hash vouches for, nothing is printed; after any other
  // failure the IDs found before it are.
  support::Error result;
  std::string listing;
  bool trustPartialListing = true;
  {
    support::Expected<std::unique_ptr<BundleReader>> handler =
        makeBundleReader(settings.type, **buffer);
    if (!handler)
      return std::move(handler.error());
    const support::VerboseLog& log = settings.log;
    result = walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
      listing.append(bundle.id());
      listing.push_back('\n');
      if (log.enabled()) {
        const std::optional<std::uint64_t> size = bundle.size();
        log.write("listed bundle " + support::quoted(bundle.id()) +
                  (size ? " (" + support::byteCount(*size) + ")" : std::string()) + " in " +
                  support::quoted(name));
      }
      return WalkStep::SkipContents;
    });
    trustPartialListing = !(*handler)->metCompressedBundle();
  }
  if (!result)
    result = (*buffer)->checkUnchanged();
  if (!result || trustPartialListing)
    std::fwrite(listing.data(), 1, listing.size(), stdout);
  // A listing that did not reach standard output (a full disk, a closed pipe) is a failure,
  // not an empty success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    support::Error writeError = support::makeFileError("standard output", support::errnoCode());
    if (result)
      result.append(std::move(writeError));
    else
      result = std::move(writeError);
  }
  return result;
}
