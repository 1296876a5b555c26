// Listing: each ID in the order the format's walk yields it (for the binary form, the order
// of first appearance in the header; for the text and object forms, file order), followed by
// a newline, and nothing else. An input without bundles lists nothing and succeeds.
#include "operations/list.h"

#include "handlers/file_handler.h"
#include "support/memory_buffer.h"

#include <cstdio>
#include <memory>
#include <string>

support::Error runList(const RunRequest& request) {
  const std::string& name = request.inputs().front();
  support::Expected<std::unique_ptr<support::MemoryBuffer>> buffer =
      support::MemoryBuffer::mapFile(name);
  if (!buffer)
    return std::move(buffer.error());
  // The IDs are printed once the walk is over: when it failed after meeting a compressed
  // bundle, whose bytes only its hash vouches for, nothing is printed; after any other
  // failure the IDs found before it are.
  support::Error result;
  std::string listing;
  bool trustPartialListing = true;
  {
    support::Expected<std::unique_ptr<FileHandler>> handler =
        makeBundleReader(request.type(), **buffer);
    if (!handler)
      return std::move(handler.error());
    const support::VerboseLog& log = request.log();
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
