// Reader choice by -type, the unknown-type error, and the walk's stop at the first error.
#include "handlers/binary_handler.h"
#include "handlers/bundle_types.h"
#include "handlers/text_handler.h"
#include "tests/support/string_output_stream.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string textBundle(std::string_view comment) {
  return "\n" + std::string(comment) + " __BRAMO_OFFLOAD_BUNDLE____START__ T\nx\n" +
         std::string(comment) + " __BRAMO_OFFLOAD_BUNDLE____END__ T\n";
}

TEST(BundleTypes, EachTypeGetsItsFormAndCommentText) {
  const struct {
    const char* type;
    const char* comment; // nullptr: the binary form
  } cases[] = {
      {"i", "//"},      {"ii", "//"},   {"cui", "//"},   {"d", "#"},
      {"qx", ";"},      {"s", "#"},     {"bc", nullptr}, {"gch", nullptr},
      {"ast", nullptr}, {"o", nullptr}, {"a", nullptr},
  };
  // Not an object file, so "o" and "a" fall back to the binary form.
  auto plain = support::MemoryBuffer::viewOf("plain bytes", "plain");
  for (const auto& c : cases) {
    auto handler = makeBundleReader(c.type, *plain);
    ASSERT_TRUE(handler.has_value()) << c.type;
    if (c.comment == nullptr) {
      EXPECT_NE(dynamic_cast<BinaryReader*>(handler->get()), nullptr) << c.type;
      continue;
    }
    ASSERT_NE(dynamic_cast<TextReader*>(handler->get()), nullptr) << c.type;
    // The comment text shows in what the handler finds: its own markers, and no others.
    for (std::string_view comment : {"//", "#", ";"}) {
      const std::string bytes = textBundle(comment);
      auto file = support::MemoryBuffer::viewOf(bytes, "bundle");
      auto reader = makeBundleReader(c.type, *file);
      auto first = (*reader)->scanBundleStart();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->has_value(), comment == c.comment) << c.type << " reading " << comment;
    }
  }
}

TEST(BundleTypes, UnknownTypesAreInvalidArguments) {
  auto plain = support::MemoryBuffer::viewOf("x", "plain");
  for (const char* type : {"x", "I", "oo", "", "bc "}) {
    auto reader = makeBundleReader(type, *plain);
    RunSettings settings;
    settings.type = type;
    auto writer = makeBundleWriter(settings, std::nullopt, *plain);
    const support::Error checked = checkFileType(type);
    ASSERT_FALSE(reader.has_value()) << type;
    ASSERT_FALSE(writer.has_value()) << type;
    for (const support::Error* error :
         std::initializer_list<const support::Error*>{&reader.error(), &writer.error(), &checked}) {
      EXPECT_EQ(error->message(), "'" + std::string(type) + "': invalid file type specified");
      EXPECT_EQ(error->code(), std::error_code(22, std::generic_category()));
    }
  }
}

TEST(WalkBundles, StopsAtTheFirstVisitorErrorOrWhenAsked) {
  const std::string file = textBundle("#") + textBundle("#") + textBundle("#");
  auto input = support::MemoryBuffer::viewOf(file, "bundle");
  for (bool fail : {true, false}) {
    TextReader handler("#", *input);
    int visits = 0;
    support::Error error =
        walkBundles(handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
          EXPECT_EQ(bundle.id(), "T");
          if (++visits < 2)
            return WalkStep::SkipContents;
          if (fail)
            return support::fail(support::makeStringError("stop here"));
          return WalkStep::Stop;
        });
    EXPECT_EQ(error.message(), fail ? "stop here" : "") << fail;
    EXPECT_EQ(error.failed(), fail);
    EXPECT_EQ(visits, 2);
  }
}

// What each step leaves for the next search of a text file whose first bundle holds the
// start of another: stepping over the contents passes it, going on finds it, and an
// extraction moves past the bundle's end as stepping over does.
TEST(WalkBundles, EachStepLeavesTheScanWhereItsCallerExpects) {
  const std::string inner = textBundle("#");
  const std::string file = "\n# __BRAMO_OFFLOAD_BUNDLE____START__ outer\n" + inner +
                           "# __BRAMO_OFFLOAD_BUNDLE____END__ outer\n";
  auto input = support::MemoryBuffer::viewOf(file, "bundle");
  const struct {
    const char* label;
    WalkStep step;
    bool extract;
    std::vector<std::string> ids;
  } rows[] = {
      {"skip contents", WalkStep::SkipContents, false, {"outer"}},
      {"next", WalkStep::Next, false, {"outer", "T"}},
      {"extract", WalkStep::Next, true, {"outer"}},
  };
  for (const auto& row : rows) {
    TextReader handler("#", *input);
    std::vector<std::string> ids;
    std::string contents;
    testsupport::StringOutputStream out(contents);
    ASSERT_FALSE(walkBundles(handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
      ids.emplace_back(bundle.id());
      if (row.extract) {
        if (support::Error error = bundle.extract(out))
          return support::fail(std::move(error));
      }
      return row.step;
    }));
    EXPECT_EQ(ids, row.ids) << row.label;
  }
}

} // namespace
