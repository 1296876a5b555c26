// Listing: each ID in the order the format's walk yields it (for the binary form, the order
// of first appearance in the header; for the text and object forms, file order), followed by
// a newline, and nothing else. An input without bundles lists nothing and succeeds.
#include "operations/list.h"

#include "handlers/file_handler.h"
#include "support/compressed_envelope.h"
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
  support::Error result;
  // A compressed bundle is known to be intact only at its end, so its listing is held back
  // until then and a damaged one lists nothing. Any other input lists as it is walked: the
  // IDs found before a failure stay printed.
  const bool holdBack = support::hasEnvelopeMagic((*buffer)->bytes());
  std::string listing;
  {
    support::Expected<std::unique_ptr<FileHandler>> handler =
        makeBundleReader(request.type(), **buffer);
    if (!handler)
      return std::move(handler.error());
    result = walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
      if (holdBack) {
        listing.append(bundle.id());
        listing.push_back('\n');
      } else {
        std::fwrite(bundle.id().data(), 1, bundle.id().size(), stdout);
        std::fputc('\n', stdout);
      }
      return WalkStep::SkipContents;
    });
  }
  if (!result)
    result = (*buffer)->checkUnchanged();
  if (!result)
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
