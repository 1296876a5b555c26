// Embedded bundles into device archives: the finder's bundles, one after the other, as the
// bundle files that archive unbundling gathers code objects from.
#include "operations/embedded_unbundle.h"

#include "operations/archive_unbundle.h"
#include "operations/embedded_input.h"
#include "platform/path.h"
#include "platform/replace_file.h"

namespace {

// Feeds the bundles of one scan to archive unbundling as a sequence of bundle files.
// runEmbeddedUnbundle opens the input, refuses damaged headers and passes this source on; each
// file it yields carries a callback that names members through embeddedMemberName. The source
// keeps references to the input name and the scan, so both must outlive it.
class EmbeddedBundles final : public BundleFileSource {
public:
  EmbeddedBundles(const std::string& inputName, const embedded::EmbeddedScan& scan)
      : inputName_(inputName), fileName_(support::fileName(inputName)), scan_(scan) {}

  support::Expected<std::optional<BundleFileInInput>> next() override {
    // The empty optional marks the end; next_ stays put, so further calls return it again.
    if (next_ == scan_.bundles.size())
      return std::optional<BundleFileInInput>();
    const embedded::EmbeddedBundle& bundle = scan_.bundles[next_++];
    BundleFileInInput file;
    file.path = embeddedPlace(inputName_, bundle.sectionName, bundle.fileOffset);
    file.contents = bundle.bytes;
    file.noun = "embedded bundle";
    // Captures this for fileName_, so the callback must not be called after the source is gone.
    file.memberName = [this, offset = bundle.fileOffset](std::string_view id,
                                                           std::string_view processor) {
      return embeddedMemberName(fileName_, offset, id, processor);
    };
    return std::optional<BundleFileInInput>(std::move(file));
  }
  std::string whereNothingFound() const override {
    return "in the bundles embedded in " + inputName_;
  }

private:
  const std::string& inputName_;
  std::string fileName_;
  const embedded::EmbeddedScan& scan_;
  std::size_t next_ = 0;
};

} // namespace

std::string embeddedMemberName(std::string_view inputFileName, std::uint64_t fileOffset,
                               std::string_view bundleID, std::string_view processor) {
  std::string name(inputFileName);
  name += '@';
  // The offset keeps equal IDs from different bundles apart, as in app@4096-ID and app@8192-ID.
  name += std::to_string(fileOffset);
  name += '-';
  name += bundleID;
  name += codeObjectExtension(processor, {});
  // Runs last to cover the file name as well as the ID: "a:b" at 16 begins "a_b@16-".
  makeMemberNameSafe(name);
  return name;
}

support::Error runEmbeddedUnbundle(const RunRequest& request) {
  // Checked first, so clashing outputs fail before the input is opened.
  if (support::Error error = support::OutputFiles::checkDistinct(request.settings().outputs))
    return error;
  const std::string& inputName = request.settings().inputs.front();
  support::Expected<EmbeddedInput> input = openEmbeddedInput(inputName);
  if (!input)
    return std::move(input.error());
  if (support::Error error = refuseDamaged(inputName, *input))
    return error;
  EmbeddedBundles bundles(inputName, input->scan);
  return unbundleIntoDeviceArchives(request, *input->buffer, bundles);
}
