// Placeholder until the handlers land.
#include "handlers/file_handler.h"

support::Error FileHandler::listBundleIDs(const Input&) { return support::Error::success(); }
support::Error FileHandler::onBundleListed(const Input&, const BundleInfo&) {
  return support::Error::success();
}
support::Error FileHandler::visitBundles(const Input&,
                                         const std::function<support::Error(const BundleInfo&)>&) {
  return support::Error::success();
}
support::Expected<std::unique_ptr<FileHandler>> makeFileHandler(const support::MemoryBuffer&) {
  return support::fail(support::makeStringError("no handlers yet"));
}
std::unique_ptr<FileHandler> makeObjectOrBinaryHandler(const support::MemoryBuffer&) {
  return nullptr;
}
support::Error runList() { return support::makeStringError("this operation is not available yet"); }
