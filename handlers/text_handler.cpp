// Reading and writing text bundle files.
//
// Reading is a forward scan over the input with one position, scanPos: find the next start
// marker, take the ID up to the end of its line, then (when the bundle is wanted) copy up to
// the end marker and step over the end-marker line. Every search starts at scanPos, so no
// byte before it is looked at again. A damaged file whose last start marker has no end
// marker yields the rest of the input as that bundle's contents and then ends the scan.
#include "handlers/text_handler.h"

#include "formats/utf8.h"
#include "handlers/binary_format.h"

#include <cstring>

namespace {

// What follows the magic on a marker line, up to the ID.
constexpr std::string_view startMarkerText = "__START__ ";
constexpr std::string_view endMarkerText = "__END__ ";

// The first position at or after `from` where `needle` lies wholly inside `bytes`, or
// TextReader::exhausted.
std::uint64_t findFrom(std::string_view bytes, std::string_view needle, std::uint64_t from) {
  if (from >= bytes.size() || needle.size() > bytes.size() - from)
    return TextReader::exhausted;
  const void* found =
      ::memmem(bytes.data() + from, bytes.size() - from, needle.data(), needle.size());
  if (found == nullptr)
    return TextReader::exhausted;
  return static_cast<std::uint64_t>(static_cast<const char*>(found) - bytes.data());
}

std::uint64_t findNewline(std::string_view bytes, std::uint64_t from) {
  if (from >= bytes.size())
    return TextReader::exhausted;
  const void* found = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
  if (found == nullptr)
    return TextReader::exhausted;
  return static_cast<std::uint64_t>(static_cast<const char*>(found) - bytes.data());
}

std::string buildMarker(std::string_view commentPrefix, std::string_view kind) {
  std::string marker;
  marker.reserve(1 + commentPrefix.size() + 1 + offloadBundleMagic.size() + kind.size());
  marker += '\n';
  marker += commentPrefix;
  marker += ' ';
  marker += offloadBundleMagic;
  marker += kind;
  return marker;
}

} // namespace

TextReader::TextReader(std::string_view commentPrefix, const support::MemoryBuffer& input)
    : input_(&input), commentPrefix_(commentPrefix),
      startMarker_(buildMarker(commentPrefix, startMarkerText)),
      endMarker_(buildMarker(commentPrefix, endMarkerText)) {}

void TextReader::skipLineFrom(std::string_view bytes, std::uint64_t from) {
  const std::uint64_t newline = findNewline(bytes, from);
  scanPos_ = newline == exhausted ? exhausted : newline + 1;
}

support::Error TextReader::scanHeader() {
  return support::Error::success();
}

BundleReader::ScanResult TextReader::scanBundleStart() {
  const std::string_view bytes = input_->bytes();
  const std::uint64_t marker = findFrom(bytes, startMarker_, scanPos_);
  if (marker == exhausted) {
    scanPos_ = exhausted;
    return std::optional<std::string_view>();
  }
  const std::uint64_t idStart = marker + startMarker_.size();
  const std::uint64_t newline = findNewline(bytes, idStart);
  if (newline == exhausted) {
    scanPos_ = exhausted;
    return std::optional<std::string_view>();
  }
  scanPos_ = newline + 1;
  return std::optional<std::string_view>(bytes.substr(idStart, newline - idStart));
}

support::Error TextReader::extractBundle(support::OutputStream& out) {
  const support::MemoryBuffer& input = *input_;
  const std::string_view bytes = input.bytes();
  if (scanPos_ >= bytes.size()) {
    // Nothing follows the ID line: the bundle is empty and the scan is over.
    scanPos_ = exhausted;
    return support::Error::success();
  }
  const std::uint64_t start = scanPos_;
  const std::uint64_t end = findFrom(bytes, endMarker_, start);
  if (end == exhausted) {
    out.writeFrom(input, bytes.substr(start));
    scanPos_ = exhausted;
    return support::Error::success();
  }
  out.writeFrom(input, bytes.substr(start, end - start));
  scanPos_ = end;
  return support::Error::success();
}

std::optional<std::uint64_t> TextReader::bundleSize() const {
  // What extractBundle would copy: from here up to the end marker, or to the end of the input.
  const std::string_view bytes = input_->bytes();
  if (scanPos_ >= bytes.size())
    return 0;
  const std::uint64_t end = findFrom(bytes, endMarker_, scanPos_);
  return (end == exhausted ? bytes.size() : end) - scanPos_;
}

support::Error TextReader::scanBundleEnd() {
  // scanPos is on the end marker's leading newline; the line to skip starts after it.
  if (scanPos_ != exhausted)
    skipLineFrom(input_->bytes(), scanPos_ + 1);
  return support::Error::success();
}

std::uint64_t TextReader::contentsEnd() {
  if (endFoundFrom_ != scanPos_) {
    endFound_ = findFrom(input_->bytes(), endMarker_, scanPos_);
    endFoundFrom_ = scanPos_;
  }
  return endFound_;
}

support::Error TextReader::skipBundle() {
  const std::string_view bytes = input_->bytes();
  const std::uint64_t end = contentsEnd();
  if (end == exhausted)
    scanPos_ = exhausted;
  else
    skipLineFrom(bytes, end + 1);
  return support::Error::success();
}

support::Expected<StoredBundle> TextReader::locateBundle() {
  const std::uint64_t size = input_->size();
  if (scanPos_ >= size)
    return StoredBundle{size, 0};
  const std::uint64_t end = contentsEnd();
  return StoredBundle{scanPos_, (end == exhausted ? size : end) - scanPos_};
}

std::vector<StructureProblem> TextReader::checkStructure() {
  // The same searches from the same positions as the reader's walk, so that what is reported
  // is what a reader meets.
  const std::string_view bytes = input_->bytes();
  std::vector<StructureProblem> problems;
  // A marker's place is its comment text, after the newline that begins the marker.
  auto place = [](std::uint64_t marker) { return "byte " + std::to_string(marker + 1); };
  auto idAfter = [&](std::uint64_t idStart) {
    const std::uint64_t newline = findNewline(bytes, idStart);
    return bytes.substr(idStart, newline == exhausted ? std::string_view::npos : newline - idStart);
  };
  std::uint64_t pos = 0;
  for (;;) {
    const std::uint64_t start = findFrom(bytes, startMarker_, pos);
    const std::uint64_t end = findFrom(bytes, endMarker_, pos);
    if (start == exhausted && end == exhausted)
      break;
    if (end < start) {
      problems.push_back(
          {place(end), "end marker of '" +
                           support::escapeForDisplay(idAfter(end + endMarker_.size())) +
                           "' has no start marker"});
      const std::uint64_t newline = findNewline(bytes, end + 1);
      if (newline == exhausted)
        break;
      pos = newline + 1;
      continue;
    }
    const std::uint64_t idStart = start + startMarker_.size();
    const std::uint64_t idEnd = findNewline(bytes, idStart);
    const std::string_view id = idAfter(idStart);
    const std::string shownID = support::escapeForDisplay(id);
    if (idEnd == exhausted) {
      problems.push_back(
          {place(start), "start marker of '" + shownID + "' is cut off by the end of the file"});
      break;
    }
    const std::uint64_t close = findFrom(bytes, endMarker_, idEnd + 1);
    // Start markers before the end marker are swallowed by this bundle's contents.
    for (std::uint64_t inner = findFrom(bytes, startMarker_, idEnd + 1); inner < close;
         inner = findFrom(bytes, startMarker_, inner + 1))
      problems.push_back(
          {place(inner),
           "start marker of '" + support::escapeForDisplay(idAfter(inner + startMarker_.size())) +
               "' lies inside bundle '" + shownID + "' (start marker at " + place(start) + ")"});
    if (close == exhausted) {
      problems.push_back({place(start), "start marker of '" + shownID + "' has no end marker"});
      break;
    }
    const std::string_view closedID = idAfter(close + endMarker_.size());
    if (closedID != id)
      problems.push_back({place(close), "end marker of '" + support::escapeForDisplay(closedID) +
                                            "' closes bundle '" + shownID + "' (start marker at " +
                                            place(start) + ")"});
    const std::uint64_t newline = findNewline(bytes, close + 1);
    if (newline == exhausted)
      break;
    pos = newline + 1;
  }
  return problems;
}

support::Error TextWriter::checkStorable(std::span<const std::string> bundleIDs) {
  for (const std::string& id : bundleIDs) {
    const bool lineBreak = id.find('\n') != std::string::npos;
    if (!lineBreak && id.find(offloadBundleMagic) == std::string::npos)
      continue;
    // The report is one line: the line break is shown as \n.
    std::string shown;
    for (char c : id) {
      if (c == '\n')
        shown += "\\n";
      else
        shown += c;
    }
    return support::makeStringError(
        "target '" + shown + "' cannot be stored in a text bundle: it holds " +
        (lineBreak ? std::string("a line break")
                   : "the marker text '" + std::string(offloadBundleMagic) + "'"));
  }
  return support::Error::success();
}

TextWriter::TextWriter(std::string_view commentPrefix, std::span<const std::string> bundleIDs)
    : bundleIDs_(bundleIDs), startMarker_(buildMarker(commentPrefix, startMarkerText)),
      endMarker_(buildMarker(commentPrefix, endMarkerText)) {}

support::Error TextWriter::write(support::FileOutputStream& out,
                                 std::span<const support::MemoryBuffer* const> inputs) {
  for (std::size_t i = 0; i < inputs.size() && i < bundleIDs_.size(); ++i) {
    out.write(startMarker_);
    out.write(bundleIDs_[i]);
    out.write("\n");
    out.writeFrom(*inputs[i], inputs[i]->bytes());
    out.write(endMarker_);
    out.write(bundleIDs_[i]);
    out.write("\n");
  }
  return support::Error::success();
}
