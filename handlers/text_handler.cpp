// Reading and writing text bundle files.
//
// Reading is a forward scan over the input with one position, scanPos: find the next start
// marker, take the ID up to the end of its line, then (when the bundle is wanted) copy up to
// the end marker and step over the end-marker line. Every search starts at scanPos, so no
// byte before it is looked at again. A damaged file whose last start marker has no end
// marker yields the rest of the input as that bundle's contents and then ends the scan.
//
// The walk reads a mapped input from its file, piece by piece through one bounded buffer,
// never through the mapping: its memory stays the same at any input size. Extracting a
// bundle searches its contents for the end marker and writes each piece on as it goes, so
// each byte is read once and written once, as dd would. Checking the structure (-verify)
// searches the mapping.
#include "handlers/text_handler.h"

#include "formats/utf8.h"
#include "handlers/binary_format.h"
#include "platform/range_reader.h"

#include <algorithm>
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

// Pieces read from the input's file: small enough to stay in a core's second-level cache,
// as the file writer's staging buffer does, large enough for few reads.
constexpr std::size_t pieceSize = 256 * 1024;

// The occurrences of one marker, found for positions that mostly only grow: the last answer
// holds for every later position up to it, so a file is searched once over, not once per
// question (a file of many end markers and no start marker asks for the next start marker
// after each of them).
class MarkerSearch {
public:
  MarkerSearch(std::string_view bytes, std::string_view marker) : bytes_(bytes), marker_(marker) {}

  std::uint64_t from(std::uint64_t pos) {
    if (pos < searchedFrom_ || (found_ != TextReader::exhausted && found_ < pos)) {
      found_ = findFrom(bytes_, marker_, pos);
      searchedFrom_ = pos;
    }
    return found_;
  }

private:
  std::string_view bytes_;
  std::string_view marker_;
  // The first occurrence at or after searchedFrom_; unsearched at first.
  std::uint64_t searchedFrom_ = TextReader::exhausted;
  std::uint64_t found_ = TextReader::exhausted;
};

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

support::Expected<std::uint64_t> TextReader::scanFor(std::string_view needle, std::uint64_t from,
                                                     support::OutputStream* consume) const {
  const std::string_view bytes = input_->bytes();
  if (from >= bytes.size())
    return exhausted;
  const std::string_view range = bytes.substr(from);
  if (!support::RangeReader::readsFile(*input_, range)) {
    // Bytes in memory are searched where they lie and passed on as views of the input.
    const std::uint64_t found = findFrom(bytes, needle, from);
    if (consume != nullptr)
      consume->writeFrom(*input_,
                         range.substr(0, found == exhausted ? range.size() : found - from));
    return found;
  }
  if (!buffer_)
    buffer_ = std::make_unique_for_overwrite<char[]>(pieceSize);
  support::RangeReader reader(*input_, range, {buffer_.get(), pieceSize});
  auto pass = [&](std::string_view passed) {
    if (consume != nullptr)
      consume->write(passed);
  };
  // The last bytes read, too few to hold the needle but perhaps its beginning, not yet passed
  // on; `at` is the position of its first byte (of the next piece's, when it is empty).
  std::string carry;
  std::uint64_t at = from;
  const std::size_t overlap = needle.size() - 1;
  for (;;) {
    support::Expected<std::string_view> piece = reader.next();
    if (!piece)
      return support::fail(std::move(piece.error()));
    if (piece->empty()) {
      pass(carry);
      return exhausted;
    }
    if (!carry.empty()) {
      // A needle that begins in the carry ends within the next `overlap` bytes.
      const std::size_t head = std::min(piece->size(), overlap);
      std::string joined = carry;
      joined.append(piece->substr(0, head));
      const std::size_t found = joined.find(needle);
      if (found != std::string::npos) {
        pass(std::string_view(joined).substr(0, found));
        return at + found;
      }
      if (head == piece->size()) {
        // A short piece: what may still begin a needle is carried on.
        const std::size_t settled = joined.size() - std::min(joined.size(), overlap);
        pass(std::string_view(joined).substr(0, settled));
        at += settled;
        carry = joined.substr(settled);
        continue;
      }
      pass(carry);
      at += carry.size();
      carry.clear();
    }
    const std::uint64_t found = findFrom(*piece, needle, 0);
    if (found != exhausted) {
      pass(piece->substr(0, found));
      return at + found;
    }
    const std::size_t kept = std::min(piece->size(), overlap);
    pass(piece->substr(0, piece->size() - kept));
    at += piece->size() - kept;
    carry.assign(piece->substr(piece->size() - kept));
  }
}

support::Error TextReader::skipLineFrom(std::uint64_t from) {
  support::Expected<std::uint64_t> newline = scanFor("\n", from, nullptr);
  if (!newline)
    return std::move(newline.error());
  scanPos_ = *newline == exhausted ? exhausted : *newline + 1;
  return support::Error::success();
}

support::Error TextReader::scanHeader() {
  return support::Error::success();
}

BundleReader::ScanResult TextReader::scanBundleStart() {
  support::Expected<std::uint64_t> marker = scanFor(startMarker_, scanPos_, nullptr);
  if (!marker)
    return support::fail(std::move(marker.error()));
  if (*marker == exhausted) {
    scanPos_ = exhausted;
    return std::optional<std::string_view>();
  }
  const std::uint64_t idStart = *marker + startMarker_.size();
  support::Expected<std::uint64_t> newline = scanFor("\n", idStart, nullptr);
  if (!newline)
    return support::fail(std::move(newline.error()));
  if (*newline == exhausted) {
    scanPos_ = exhausted;
    return std::optional<std::string_view>();
  }
  scanPos_ = *newline + 1;
  // A view into the input: only the pages of the ID are touched.
  return std::optional<std::string_view>(input_->bytes().substr(idStart, *newline - idStart));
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
  if (endFoundFrom_ == start) {
    // Its end is known (its size was asked for): the range is copied as one.
    const std::uint64_t end = endFound_ == exhausted ? bytes.size() : endFound_;
    out.writeFrom(input, bytes.substr(start, end - start));
    scanPos_ = endFound_;
    return support::Error::success();
  }
  // Otherwise the contents pass into the output as they are searched: each byte is read once.
  support::Expected<std::uint64_t> end = scanFor(endMarker_, start, &out);
  if (!end)
    return std::move(end.error());
  scanPos_ = *end;
  return support::Error::success();
}

support::Expected<std::uint64_t> TextReader::contentsEnd() const {
  if (endFoundFrom_ != scanPos_) {
    support::Expected<std::uint64_t> end = scanFor(endMarker_, scanPos_, nullptr);
    if (!end)
      return end;
    endFound_ = *end;
    endFoundFrom_ = scanPos_;
  }
  return endFound_;
}

std::optional<std::uint64_t> TextReader::bundleSize() const {
  // What extractBundle would copy: from here up to the end marker, or to the end of the input.
  const std::uint64_t size = input_->size();
  if (scanPos_ >= size)
    return 0;
  support::Expected<std::uint64_t> end = contentsEnd();
  if (!end)
    return std::nullopt;
  return (*end == exhausted ? size : *end) - scanPos_;
}

std::optional<std::uint64_t> TextReader::bundleSizeAhead() const {
  const std::string_view bytes = input_->bytes();
  if (scanPos_ < bytes.size() && endFoundFrom_ != scanPos_ &&
      support::RangeReader::readsFile(*input_, bytes.substr(scanPos_)))
    return std::nullopt;
  return bundleSize();
}

support::Error TextReader::scanBundleEnd() {
  // scanPos is on the end marker's leading newline; the line to skip starts after it.
  if (scanPos_ == exhausted)
    return support::Error::success();
  return skipLineFrom(scanPos_ + 1);
}

support::Error TextReader::skipBundle() {
  support::Expected<std::uint64_t> end = contentsEnd();
  if (!end)
    return std::move(end.error());
  if (*end == exhausted) {
    scanPos_ = exhausted;
    return support::Error::success();
  }
  return skipLineFrom(*end + 1);
}

support::Expected<StoredBundle> TextReader::locateBundle() {
  const std::uint64_t size = input_->size();
  if (scanPos_ >= size)
    return StoredBundle{size, 0};
  support::Expected<std::uint64_t> end = contentsEnd();
  if (!end)
    return support::fail(std::move(end.error()));
  return StoredBundle{scanPos_, (*end == exhausted ? size : *end) - scanPos_};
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
  MarkerSearch starts(bytes, startMarker_);
  MarkerSearch ends(bytes, endMarker_);
  std::uint64_t pos = 0;
  for (;;) {
    const std::uint64_t start = starts.from(pos);
    const std::uint64_t end = ends.from(pos);
    if (start == exhausted && end == exhausted)
      break;
    if (end < start) {
      problems.push_back(
          {place(end), "end marker of '" +
                           support::escapeForReport(idAfter(end + endMarker_.size())) +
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
    const std::string shownID = support::escapeForReport(id);
    if (idEnd == exhausted) {
      problems.push_back(
          {place(start), "start marker of '" + shownID + "' is cut off by the end of the file"});
      break;
    }
    const std::uint64_t close = ends.from(idEnd + 1);
    // Start markers before the end marker are swallowed by this bundle's contents.
    for (std::uint64_t inner = starts.from(idEnd + 1); inner < close; inner = starts.from(inner + 1))
      problems.push_back(
          {place(inner),
           "start marker of '" + support::escapeForReport(idAfter(inner + startMarker_.size())) +
               "' lies inside bundle '" + shownID + "' (start marker at " + place(start) + ")"});
    if (close == exhausted) {
      problems.push_back({place(start), "start marker of '" + shownID + "' has no end marker"});
      break;
    }
    const std::string_view closedID = idAfter(close + endMarker_.size());
    if (closedID != id)
      problems.push_back({place(close), "end marker of '" + support::escapeForReport(closedID) +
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
  const std::size_t count = std::min(inputs.size(), bundleIDs_.size());
  // The whole file's size is known before its first byte: its blocks are asked for first.
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < count; ++i)
    size += startMarker_.size() + endMarker_.size() + 2 * (bundleIDs_[i].size() + 1) +
            inputs[i]->size();
  out.reserve(size);
  for (std::size_t i = 0; i < count; ++i) {
    out.write(startMarker_);
    out.write(bundleIDs_[i]);
    out.write("\n");
    out.writeWhole(*inputs[i]);
    out.write(endMarker_);
    out.write(bundleIDs_[i]);
    out.write("\n");
  }
  return support::Error::success();
}
