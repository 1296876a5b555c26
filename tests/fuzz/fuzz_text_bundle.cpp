// Fuzz target: the text bundle scan, extraction and listing.
//
// The first byte picks the file type (and with it the comment text of the marker lines); the
// rest is the file. It is read the three ways the tool reads it: listed, unbundled with every
// bundle extracted, and unbundled with some bundles skipped, each of which must end. Every ID
// must stand on a start-marker line right after the marker; a bundle's contents must be the
// bytes from the end of its ID line to the first end marker after it (or to the end of a
// damaged file), written as a view into the input. Listing and unbundling every bundle must
// meet the same IDs.
//
// The rest of the input, cut into pieces, is also bundled and read back: every piece that does
// not itself hold an end-marker line must come back unchanged.
#include "handlers/binary_format.h"
#include "handlers/bundle_types.h"
#include "tests/fuzz/fuzz_target.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct TextType {
  std::string_view type;
  std::string_view comment;
};

constexpr std::array<TextType, 6> textTypes{{
    {"i", "//"},
    {"ii", "//"},
    {"cui", "//"},
    {"d", "#"},
    {"qx", ";"},
    {"s", "#"},
}};

constexpr std::array<std::string_view, 3> roundTripTargets{"host-x86_64-unknown-linux-gnu",
                                                           "hip-amdgcn-amd-amdhsa-gfx906",
                                                           "openmp-x86_64-pc-linux-gnu:a=b c"};

std::string marker(std::string_view comment, std::string_view kind) {
  std::string text = "\n";
  text += comment;
  text += ' ';
  text += offloadBundleMagic;
  text += kind;
  return text;
}

// The -type of the input being fuzzed.
std::string_view fuzzType;

std::unique_ptr<BundleReader> newHandler(const support::MemoryBuffer& input) {
  support::Expected<std::unique_ptr<BundleReader>> handler = makeBundleReader(fuzzType, input);
  fuzzCheck(handler.has_value(), "every text type has a handler");
  fuzzCheck(!(*handler)->scanHeader().failed(), "the text scanHeader never fails");
  return std::move(*handler);
}

std::optional<std::string_view> nextID(BundleReader& handler, const support::MemoryBuffer&) {
  BundleReader::ScanResult next = handler.scanBundleStart();
  fuzzCheck(next.has_value(), "the text scanBundleStart never fails");
  return *next;
}

// An ID is a view of the rest of a start-marker line.
void checkIDLine(std::string_view bytes, std::string_view id, const std::string& startMarker) {
  fuzzCheck(viewInside(id, bytes), "an ID is a view into the input");
  const std::size_t at = static_cast<std::size_t>(id.data() - bytes.data());
  fuzzCheck(at >= startMarker.size() &&
                bytes.substr(at - startMarker.size(), startMarker.size()) == startMarker,
            "an ID follows a start marker");
  fuzzCheck(at + id.size() < bytes.size() && bytes[at + id.size()] == '\n' &&
                id.find('\n') == std::string_view::npos,
            "an ID runs to the end of its line");
}

void checkRoundTrip(std::string_view bytes, std::string_view comment) {
  const std::size_t count = 1 + bytes.size() % roundTripTargets.size();
  std::vector<std::unique_ptr<support::MemoryBuffer>> buffers;
  std::vector<const support::MemoryBuffer*> inputs;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = bytes.size() * i / count;
    buffers.push_back(support::MemoryBuffer::viewOf(
        bytes.substr(begin, bytes.size() * (i + 1) / count - begin), "piece"));
    inputs.push_back(buffers.back().get());
  }
  const std::string endMarker = marker(comment, "__END__ ");
  for (const support::MemoryBuffer* piece : inputs)
    if (piece->bytes().find(endMarker) != std::string_view::npos)
      return; // Nothing is escaped: such a piece cannot survive, by design.

  const std::string file = writeToMemoryFile([&](support::FileOutputStream& out) {
    RunSettings settings;
    settings.type = fuzzType;
    const std::vector<std::string> ids(roundTripTargets.begin(), roundTripTargets.begin() + count);
    settings.targets = ids;
    support::Expected<std::unique_ptr<BundleWriter>> made =
        makeBundleWriter(settings, std::nullopt, *inputs[0]);
    fuzzCheck(made.has_value(), "every text type has a writer");
    const std::unique_ptr<BundleWriter>& writer = *made;
    fuzzCheck(!writer->write(out, inputs).failed(), "writing succeeds");
  });
  const std::unique_ptr<support::MemoryBuffer> bundled =
      support::MemoryBuffer::viewOf(file, "bundled");
  std::unique_ptr<BundleReader> reader = newHandler(*bundled);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> id = nextID(*reader, *bundled);
    fuzzCheck(id == roundTripTargets[i], "bundles come back in target order");
    InputViewStream out(file);
    fuzzCheck(!reader->extractBundle(out).failed(), "extractBundle succeeds");
    fuzzCheck(out.written() == inputs[i]->bytes(), "every bundled piece comes back unchanged");
    fuzzCheck(!reader->scanBundleEnd().failed(), "scanBundleEnd succeeds");
  }
  fuzzCheck(!nextID(*reader, *bundled).has_value(), "nothing follows the last bundle");
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  if (bytes.empty())
    return;
  const TextType& type = textTypes[static_cast<unsigned char>(bytes[0]) % textTypes.size()];
  fuzzType = type.type;
  bytes.remove_prefix(1);
  const std::unique_ptr<support::MemoryBuffer> input =
      support::MemoryBuffer::viewOf(bytes, "fuzz-input");
  const std::string startMarker = marker(type.comment, "__START__ ");
  const std::string endMarker = marker(type.comment, "__END__ ");

  std::vector<std::string_view> listed;
  {
    std::unique_ptr<BundleReader> lister = newHandler(*input);
    support::Error walked =
        walkBundles(*lister, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
          checkIDLine(bytes, bundle.id(), startMarker);
          listed.push_back(bundle.id());
          return WalkStep::SkipContents;
        });
    fuzzCheck(!walked.failed(), "listing a text bundle never fails");
    fuzzCheck(!nextID(*lister, *input).has_value(), "an ended listing stays ended");
  }

  for (const bool skipSome : {false, true}) {
    std::unique_ptr<BundleReader> reader = newHandler(*input);
    std::size_t index = 0;
    while (std::optional<std::string_view> id = nextID(*reader, *input)) {
      checkIDLine(bytes, *id, startMarker);
      if (!skipSome) {
        fuzzCheck(index < listed.size() && id->data() == listed[index].data() &&
                      id->size() == listed[index].size(),
                  "unbundling every bundle meets the listing's IDs");
      }
      if (!skipSome || index % 2 == 0) {
        const std::size_t contentsStart =
            static_cast<std::size_t>(id->data() - bytes.data()) + id->size() + 1;
        InputViewStream out(bytes);
        fuzzCheck(!reader->extractBundle(out).failed(), "extractBundle succeeds");
        const std::size_t end = bytes.find(endMarker, contentsStart);
        fuzzCheck(out.written() == bytes.substr(contentsStart, end == std::string_view::npos
                                                                   ? std::string_view::npos
                                                                   : end - contentsStart),
                  "a bundle's contents run from its ID line to the next end marker");
        fuzzCheck(!reader->scanBundleEnd().failed(), "scanBundleEnd succeeds");
      }
      ++index;
    }
    if (!skipSome)
      fuzzCheck(index == listed.size(), "unbundling meets as many bundles as listing");
    fuzzCheck(!nextID(*reader, *input).has_value(), "an ended walk stays ended");
  }

  checkRoundTrip(bytes, type.comment);
}
