// Reading and writing the binary bundle file.
#include "handlers/binary_handler.h"

#include "handlers/binary_format.h"

#include <unordered_map>

support::Error BinaryFileHandler::scanHeader() {
  const std::vector<binary_format::Entry> entries = binary_format::readEntries(input_->bytes());
  // ID to position in bundles_; the views point into the input, which outlives the table.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(entries.size());
  bundles_.clear();
  bundles_.reserve(entries.size());
  for (const binary_format::Entry& entry : entries) {
    auto [found, added] = index.emplace(entry.id, bundles_.size());
    if (added)
      bundles_.push_back({entry.id, entry.offset, entry.size});
    else
      bundles_[found->second] = {entry.id, entry.offset, entry.size};
  }
  current_ = bundles_.size();
  next_ = 0;
  return support::Error::success();
}

FileHandler::ScanResult BinaryFileHandler::scanBundleStart() {
  if (next_ >= bundles_.size())
    return std::optional<std::string_view>();
  current_ = next_++;
  return std::optional<std::string_view>(bundles_[current_].id);
}

support::Error BinaryFileHandler::extractBundle(support::OutputStream& out) {
  if (current_ >= bundles_.size())
    return support::makeStringError("no bundle to extract");
  const Bundle& bundle = bundles_[current_];
  // The header's reader has checked that the range lies inside the input.
  out.writeFrom(*input_, input_->bytes().substr(bundle.offset, bundle.size));
  return support::Error::success();
}

support::Error BinaryFileHandler::scanBundleEnd() {
  return support::Error::success();
}

support::Error BinaryFileHandler::emitHeader(support::FileOutputStream& out,
                                             std::span<const support::MemoryBuffer* const> inputs) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(inputs.size());
  for (const support::MemoryBuffer* input : inputs)
    sizes.push_back(input->size());
  support::Expected<std::string> header =
      binary_format::layOut(settings_.bundleIDs, sizes, settings_.alignment.bytes(), offsets_);
  if (!header)
    return std::move(header.error());
  out.write(*header);
  writing_ = 0;
  return support::Error::success();
}

support::Error BinaryFileHandler::emitBundleStart(support::FileOutputStream&, std::string_view) {
  return support::Error::success();
}

support::Error BinaryFileHandler::emitBundle(support::FileOutputStream& out,
                                             const support::MemoryBuffer& input) {
  if (writing_ >= offsets_.size())
    return support::makeStringError("more bundles than header entries");
  // Seeking past the end is fine: an empty last bundle lengthens the file with zeros to its
  // offset, so the reader still finds it inside the file.
  out.seek(offsets_[writing_++]);
  out.writeFrom(input, input.bytes());
  return support::Error::success();
}

support::Error BinaryFileHandler::emitBundleEnd(support::FileOutputStream&, std::string_view) {
  return support::Error::success();
}
