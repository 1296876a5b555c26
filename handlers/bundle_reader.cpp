// The one walk over a file's bundles.
#include "handlers/bundle_reader.h"

support::Error BundleInWalk::extract(support::OutputStream& out) {
  if (extracted_)
    return support::Error::success();
  // Set before the attempt, so extraction is tried once even if it fails; later calls write
  // nothing.
  extracted_ = true;
  if (support::Error error = reader_.extractBundle(out))
    return error;
  return reader_.scanBundleEnd();
}

support::Error walkBundles(BundleReader& reader, const BundleVisitor& visit) {
  if (support::Error error = reader.scanHeader())
    return error;
  for (;;) {
    BundleReader::ScanResult next = reader.scanBundleStart();
    if (!next)
      return std::move(next.error());
    if (!next->has_value())
      return reader.endScan();
    BundleInWalk bundle(reader, **next);
    support::Expected<WalkStep> step = visit(bundle);
    if (!step)
      return std::move(step.error());
    // Stopping early still goes through endScan, where a compressed input's hash is checked.
    if (*step == WalkStep::Stop)
      return reader.endScan();
    // Extracting has already moved past the bundle's end, so skipping again could step over the
    // next one.
    if (*step == WalkStep::SkipContents && !bundle.extracted()) {
      if (support::Error error = reader.skipBundle())
        return error;
    }
  }
}
