// The text bundle file: the marker scan as listing and unbundling drive it, damaged files
// that must still end every scan inside the buffer, the exact bytes the writer produces,
// and positions beyond 4 GiB.
#include "handlers/text_handler.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/string_output_stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace {

using Bundles = std::vector<std::pair<std::string, std::string>>;
using IDs = std::vector<std::string>;

// Spells out one complete start line without using buildMarker, so a change to the marker text in
// the reader or writer fails these tests instead of moving both sides at once. The leading newline
// belongs to the marker: in start("A") + "one" + end("A") the contents are exactly "one".
std::string start(std::string_view id, std::string_view comment = "#") {
  return "\n" + std::string(comment) + " __BRAMO_OFFLOAD_BUNDLE____START__ " + std::string(id) +
         "\n";
}
// Two bytes shorter than a start line of the same ID: 37 bytes against 39 for a one-character ID.
// The byte positions expected further down depend on both lengths.
std::string end(std::string_view id, std::string_view comment = "#") {
  return "\n" + std::string(comment) + " __BRAMO_OFFLOAD_BUNDLE____END__ " + std::string(id) + "\n";
}

// The listing sequence: scanBundleStart, then skipBundle after each ID.
IDs listAll(const support::MemoryBuffer& input, std::string_view comment = "#") {
  TextReader handler(comment, input);
  IDs ids;
  // Bounds the walk, so that a scan that stops advancing is reported as a failure instead of
  // hanging. One pass is spent on seeing that nothing is left, so an input may hold at most 99
  // bundles.
  for (int guard = 0; guard < 100; ++guard) {
    auto next = handler.scanBundleStart();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value())
      return ids;
    // The ID is a view into the input, so it is copied into a string that can outlive the buffer.
    ids.emplace_back(**next);
    // Moves from the start of the contents past the end-marker line. Without an end marker it
    // exhausts the scan, and the next scanBundleStart then returns no ID, which ends the loop.
    EXPECT_FALSE(handler.skipBundle().failed());
  }
  ADD_FAILURE() << "the listing walk did not end";
  return ids;
}

// The unbundling sequence for every bundle: scanBundleStart, extractBundle, scanBundleEnd.
Bundles extractAll(const support::MemoryBuffer& input, std::string_view comment = "#") {
  TextReader handler(comment, input);
  Bundles bundles;
  for (int guard = 0; guard < 100; ++guard) {
    auto next = handler.scanBundleStart();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value())
      return bundles;
    std::string contents;
    testsupport::StringOutputStream out(contents);
    // Leaves the scan on the newline that begins the end marker. scanBundleEnd relies on that
    // position, so the two calls must keep this order. Without an end marker the rest of the input
    // is copied, and scanBundleEnd succeeds without moving.
    EXPECT_FALSE(handler.extractBundle(out).failed());
    EXPECT_FALSE(handler.scanBundleEnd().failed());
    bundles.emplace_back(std::string(**next), contents);
  }
  ADD_FAILURE() << "the unbundling walk did not end";
  return bundles;
}

IDs listAll(std::string_view file, std::string_view comment = "#") {
  // The temporary buffer lives until the end of the full expression, which covers the whole walk;
  // the IDs returned are copies.
  return listAll(*support::MemoryBuffer::viewOf(file, "input"), comment);
}
Bundles extractAll(std::string_view file, std::string_view comment = "#") {
  return extractAll(*support::MemoryBuffer::viewOf(file, "input"), comment);
}

// Keeps order and duplicates, so that one expected list serves both walks: listing must report the
// same IDs that extraction finds.
IDs idsOf(const Bundles& bundles) {
  IDs ids;
  for (const auto& [id, contents] : bundles)
    ids.push_back(id);
  return ids;
}

TEST(TextReader, FindsBundlesAndTheirContentsExactly) {
  // The contents of B end in a newline and the end marker adds its own, so only the marker's
  // newline may be dropped. Between the bundles, A's end line and B's start marker each bring a
  // newline; scanBundleEnd must consume just the first, or B is not found.
  const std::string two = start("A") + "one" + end("A") + start("B") + "two\n" + end("B");
  // The reader does not compare IDs: the next end marker closes the bundle whatever ID it names.
  // In "marker at the very end", cutting 2 of the 39 bytes leaves exactly the 37-byte start
  // marker, so the search for the ID's newline begins at the end of the input and must find
  // nothing.
  const struct {
    const char* label;
    std::string file;
    Bundles expected;
  } cases[] = {
      {"no markers at all", "plain text\n", {}},
      {"empty input", "", {}},
      {"two bundles", two, {{"A", "one"}, {"B", "two\n"}}},
      {"empty contents", start("A") + end("A"), {{"A", ""}}},
      {"empty ID", start("") + "x" + end(""), {{"", "x"}}},
      {"carriage return stays in the ID", start("A\r") + "x" + end("A"), {{"A\r", "x"}}},
      {"end marker names another ID", start("A") + "x" + end("Z"), {{"A", "x"}}},
      {"duplicate IDs both found",
       start("A") + "1" + end("A") + start("A") + "2" + end("A"),
       {{"A", "1"}, {"A", "2"}}},
      {"marker at the very first byte is no marker", start("A").substr(1) + "x" + end("A"), {}},
      {"marker after other text on its line",
       "text # __BRAMO_OFFLOAD_BUNDLE____START__ A\nx" + end("A"),
       {}},
      {"another comment text", start("A", "//") + "x" + end("A", "//"), {}},
      {"text before, between and after",
       "lead" + start("A") + "a" + end("A") + "mid" + start("B") + "b" + end("B") + "trail",
       {{"A", "a"}, {"B", "b"}}},
      // Damaged files: every scan ends, nothing is read past the buffer.
      {"marker at the very end", "x" + start("A").substr(0, start("A").size() - 2), {}},
      {"no newline after the ID", "\n# __BRAMO_OFFLOAD_BUNDLE____START__ A", {}},
      {"ID line ends the file", start("A"), {{"A", ""}}},
      {"no end marker: the rest is the contents",
       start("A") + "rest\nof it",
       {{"A", "rest\nof it"}}},
      {"end marker without its newline",
       start("A") + "x\n# __BRAMO_OFFLOAD_BUNDLE____END__ A",
       {{"A", "x"}}},
      {"truncated end marker",
       start("A") + "x\n# __BRAMO_OFFLOAD_BUNDLE____EN",
       {{"A", "x\n# __BRAMO_OFFLOAD_BUNDLE____EN"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractAll(c.file), c.expected) << c.label;
    EXPECT_EQ(listAll(c.file), idsOf(c.expected)) << c.label;
  }
}

class TextReaderOfFiles : public testsupport::ScratchDirTest {};

// A mapped input is read from its file 256 KiB at a time: markers, ID lines and the starts of
// would-be markers that lie across two pieces are found as they are in memory, wherever
// they are cut.
TEST_F(TextReaderOfFiles, MarkersCutBetweenPiecesOfTheFile) {
  constexpr std::size_t piece = 256 * 1024;
  // The first 31 bytes of the 35-byte end marker. scanFor has to hold such a tail back across a
  // cut, then pass it on as contents once the match fails.
  const std::string notQuite = "\n# __BRAMO_OFFLOAD_BUNDLE____EN";
  // Slides the markers over the cut one byte at a time. In the first case the bundle takes 39 + 1
  // + 37 = 77 bytes: with the shortest lead it ends 3 bytes before offset 262144, with the longest
  // it begins 2 bytes after it.
  for (std::size_t k = piece - 80; k <= piece + 2; ++k) {
    const std::string lead(k, 'l');
    const std::string body = std::string(k - notQuite.size(), 'x') + notQuite;
    // Text after the bundles, so that every file is large enough to be mapped.
    const std::string tail(300, 't');
    const struct {
      const char* label;
      std::string file;
      Bundles expected;
    } cases[] = {
        {"a start marker or its ID line cut",
         lead + start("A") + "a" + end("A") + tail,
         {{"A", "a"}}},
        {"an end marker cut",
         start("A") + body + end("A") + start("B") + "b" + end("B") + tail,
         {{"A", body}, {"B", "b"}}},
        {"no end marker", start("A") + body + tail, {{"A", body + tail}}},
    };
    for (const auto& c : cases) {
      // The same file name is written again on each pass; the previous mapping is already gone by
      // then, because input is local to the loop body.
      auto input = support::MemoryBuffer::mapFile(writeFile("bundle", c.file));
      ASSERT_TRUE(input.has_value());
      // For bytes held in memory scanFor makes a single search over the whole range, and the code
      // that joins pieces would go untested.
      ASSERT_GE((*input)->fileDescriptor(), 0) << "the input is read from its file";
      EXPECT_EQ(extractAll(**input), c.expected) << c.label << ", " << k << " bytes";
      EXPECT_EQ(listAll(**input), idsOf(c.expected)) << c.label << ", " << k << " bytes";
    }
  }
}

TEST(TextReader, EachTypeFindsOnlyItsOwnCommentText) {
  for (std::string_view comment : {"//", "#", ";"}) {
    // The comment text is part of the marker searched for, so a marker line with another comment
    // text is ordinary text to the reader.
    const std::string file = start("A", comment) + "x" + end("A", comment);
    for (std::string_view reader : {"//", "#", ";"})
      EXPECT_EQ(listAll(file, reader).size(), comment == reader ? 1u : 0u)
          << comment << " read as " << reader;
  }
}

// Unbundling calls scanBundleStart again without extracting an unwanted bundle; the search
// goes on from its ID line.
TEST(TextReader, UnwantedBundlesAreSkippedBySearchingOn) {
  const std::string file =
      start("A") + "a" + end("A") + start("B") + "b" + end("B") + start("C") + "c" + end("C");
  auto input = support::MemoryBuffer::viewOf(file, "input");
  TextReader handler("#", *input);
  auto first = handler.scanBundleStart();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, "A");
  // The scan still stands after A's ID line, so this search runs through A's contents and end
  // marker. It reaches B because neither holds a start marker; skipBundle would look for the end
  // marker first.
  auto second = handler.scanBundleStart();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, "B");
  std::string contents;
  testsupport::StringOutputStream out(contents);
  EXPECT_FALSE(handler.extractBundle(out).failed());
  EXPECT_FALSE(handler.scanBundleEnd().failed());
  EXPECT_EQ(contents, "b");
  auto third = handler.scanBundleStart();
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ(**third, "C");
}

class TextWriting : public testsupport::ScratchDirTest {};

TEST_F(TextWriting, WritesMarkerLinesAroundUnchangedContents) {
  const std::string file = path("bundle");
  const std::vector<std::string> targets = {"host-x86_64-unknown-linux-gnu",
                                            "hip-amdgcn-amd-amdhsa"};
  // One input ends in a newline and one does not. The writer must treat both alike, so the first
  // leaves an empty line before its end marker and the second does not.
  const std::vector<std::string> contents = {"mov\n", "no newline"};
  {
    auto out = support::FileOutputStream::open(file);
    ASSERT_TRUE(out.has_value());
    TextWriter writer(";", targets);
    auto a = support::MemoryBuffer::viewOf(contents[0], "a");
    auto b = support::MemoryBuffer::viewOf(contents[1], "b");
    // The order must match targets, since the writer pairs the i-th input with the i-th ID. The
    // array holds plain pointers, so a and b must stay alive until write returns.
    const support::MemoryBuffer* inputs[] = {a.get(), b.get()};
    EXPECT_FALSE(writer.write(**out, inputs).failed());
    EXPECT_FALSE((*out)->close().failed());
  }
  const std::string written = readFile(file);
  EXPECT_EQ(written, "\n; __BRAMO_OFFLOAD_BUNDLE____START__ host-x86_64-unknown-linux-gnu\n"
                     "mov\n"
                     "\n; __BRAMO_OFFLOAD_BUNDLE____END__ host-x86_64-unknown-linux-gnu\n"
                     "\n; __BRAMO_OFFLOAD_BUNDLE____START__ hip-amdgcn-amd-amdhsa\n"
                     "no newline"
                     "\n; __BRAMO_OFFLOAD_BUNDLE____END__ hip-amdgcn-amd-amdhsa\n");
  EXPECT_EQ(extractAll(written, ";"),
            (Bundles{{targets[0], contents[0]}, {targets[1], contents[1]}}));
}

// Positions past 4 GiB must not wrap: a bundle placed there is found with its contents. The
// zero pages of a sparse anonymous mapping cost no memory.
TEST(TextReader, FindsBundlesBeyondFourGiB) {
  // This is 4294971392, whose low 32 bits are 4096: a position cut to 32 bits would point into the
  // zero pages near the start and miss the bundle.
  const std::uint64_t placeAt = (std::uint64_t(1) << 32) + 4096;
  const std::string bundle = start("far") + "contents" + end("far");
  const std::uint64_t length = placeAt + bundle.size();
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Failing to reserve the address space says nothing about the reader, so the test is skipped,
  // not failed.
  if (mapped == MAP_FAILED)
    GTEST_SKIP() << "cannot map 4 GiB of address space";
  char* bytes = static_cast<char*>(mapped);
  std::copy(bundle.begin(), bundle.end(), bytes + placeAt);
  const std::string_view file(bytes, length);
  // Both walks read the mapping itself, so it must not be unmapped before they are done.
  EXPECT_EQ(extractAll(file), (Bundles{{"far", "contents"}}));
  EXPECT_EQ(listAll(file), IDs{"far"});
  ::munmap(mapped, length);
}

} // namespace

namespace {

std::vector<std::string> structureOf(std::string_view file) {
  auto input = support::MemoryBuffer::viewOf(file, "input");
  // checkStructure searches from byte 0 and does not use the scan position, so no scanBundleStart
  // is needed first.
  TextReader handler("#", *input);
  std::vector<std::string> lines;
  for (const StructureProblem& problem : handler.checkStructure())
    lines.push_back(problem.place + ": " + problem.what);
  return lines;
}

TEST(TextStructure, MarkersWithoutTheirPartner) {
  // A marker line of ID "a" takes 39 bytes with its leading newline; places count from the
  // comment text after that newline.
  const std::string sound = "lead" + start("a") + "A" + end("a") + start("b") + end("b");
  // In "end closes another ID" the start line fills bytes 0 to 38, "A" is byte 39 and the end
  // marker's newline byte 40, so its place is byte 41. In "end without start" the missing start
  // marker is the largest 64-bit value, so the end marker compares as coming first.
  const struct {
    const char* label;
    std::string file;
    std::vector<std::string> expected;
  } cases[] = {
      {"sound", sound, {}},
      {"no markers", "int x;\n", {}},
      {"start without end",
       "x" + start("a") + "A",
       {"byte 2: start marker of 'a' has no end marker"}},
      {"end without start",
       "x" + end("a") + "y",
       {"byte 2: end marker of 'a' has no start marker"}},
      {"end closes another ID",
       start("a") + "A" + end("b"),
       {"byte 41: end marker of 'b' closes bundle 'a' (start marker at byte 1)"}},
      {"start inside a bundle",
       start("a") + start("b") + end("a"),
       {"byte 40: start marker of 'b' lies inside bundle 'a' (start marker at byte 1)"}},
      {"start line cut off",
       "x\n# __BRAMO_OFFLOAD_BUNDLE____START__ a",
       {"byte 2: start marker of 'a' is cut off by the end of the file"}},
      {"ID escaped",
       start("a") + end("\x1b"),
       {"byte 40: end marker of '\\x1b' closes bundle 'a' (start marker at byte 1)"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(structureOf(c.file), c.expected) << c.label;
}

TEST(TextStructure, LocatesContentsBetweenTheMarkers) {
  const std::string file = "lead" + start("a") + "AA" + end("a") + start("b") + "B";
  auto input = support::MemoryBuffer::viewOf(file, "input");
  TextReader handler("#", *input);
  std::vector<std::string> contents;
  ASSERT_FALSE(walkBundles(handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
    auto stored = bundle.stored();
    EXPECT_TRUE(stored);
    // The offset counts from the start of the input, not from the marker, so it can index the
    // file's text directly.
    contents.push_back(file.substr(stored->offset, stored->size));
    return WalkStep::SkipContents;
  }));
  // The last bundle has no end marker: its contents run to the end of the file.
  EXPECT_EQ(contents, (std::vector<std::string>{"AA", "B"}));
}

} // namespace
