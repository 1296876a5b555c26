// Handler choice by -type, the unknown-type error, and the walk's stop at the first error.
#include "handlers/binary_handler.h"
#include "handlers/file_handler.h"
#include "handlers/text_handler.h"
#include "tool/options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The type reaches makeFileHandler through the global options::type, not as an argument, so
// options are reset on both sides of each test to keep one test's type out of the next.
class FileHandlerChoice : public ::testing::Test {
protected:
  void SetUp() override { options::resetAll(); }
  void TearDown() override { options::resetAll(); }
};

std::string textBundle(std::string_view comment) {
  return "\n" + std::string(comment) + " __BRAMO_OFFLOAD_BUNDLE____START__ T\nx\n" +
         std::string(comment) + " __BRAMO_OFFLOAD_BUNDLE____END__ T\n";
}

TEST_F(FileHandlerChoice, EachTypeGetsItsFormAndCommentText) {
  const struct {
    const char* type;
    const char* comment; // nullptr: the binary form
  } cases[] = {
      {"i", "//"},      {"ii", "//"},   {"cui", "//"},   {"d", "#"},
      {"qx", ";"},      {"s", "#"},     {"bc", nullptr}, {"gch", nullptr},
      {"ast", nullptr}, {"o", nullptr}, {"a", nullptr},
  };
  // Not an object file, so "o" and "a" fall back to the binary form.
  auto plain = support::MemoryBuffer::copyOf("plain bytes", "plain");
  for (const auto& c : cases) {
    options::type.setValue(c.type);
    auto handler = makeFileHandler(*plain);
    ASSERT_TRUE(handler.has_value()) << c.type;
    // Leaving here also keeps the null comment away from the string_view comparison below, which
    // must not be given a null pointer.
    if (c.comment == nullptr) {
      EXPECT_NE(dynamic_cast<BinaryFileHandler*>(handler->get()), nullptr) << c.type;
      continue;
    }
    ASSERT_NE(dynamic_cast<TextFileHandler*>(handler->get()), nullptr) << c.type;
    // The comment text shows in what the handler finds: its own markers, and no others.
    for (std::string_view comment : {"//", "#", ";"}) {
      options::type.setValue(c.type);
      // A fresh reader for each comment text, so no scan position carries over from the previous
      // one.
      auto reader = makeFileHandler(*plain);
      auto file = support::MemoryBuffer::copyOf(textBundle(comment), "bundle");
      auto first = (*reader)->scanBundleStart(*file);
      ASSERT_TRUE(first.has_value());
      // The outer value says the scan did not fail, the inner one whether a bundle was found: type
      // "d" finds one after "#" and none after "//" or ";".
      EXPECT_EQ(first->has_value(), comment == c.comment) << c.type << " reading " << comment;
    }
  }
}

TEST_F(FileHandlerChoice, UnknownTypesAreInvalidArguments) {
  auto plain = support::MemoryBuffer::copyOf("x", "plain");
  // Near misses of valid types: wrong case, a doubled letter, nothing, a trailing blank.
  for (const char* type : {"x", "I", "oo", "", "bc "}) {
    options::type.setValue(type);
    auto handler = makeFileHandler(*plain);
    ASSERT_FALSE(handler.has_value()) << type;
    EXPECT_EQ(handler.error().message(),
              "'" + std::string(type) + "': invalid file type specified");
    EXPECT_EQ(handler.error().code(), std::error_code(22, std::generic_category()));
  }
}

TEST(VisitBundles, StopsAtTheFirstVisitorError) {
  const std::string file = textBundle("#") + textBundle("#") + textBundle("#");
  auto input = support::MemoryBuffer::copyOf(file, "bundle");
  TextFileHandler handler("#");
  int visits = 0;
  support::Error error = handler.visitBundles(*input, [&](const FileHandler::BundleInfo& info) {
    EXPECT_EQ(info.bundleID, "T");
    ++visits;
    // The first visit succeeds and the second fails; with three bundles in the input, a walk that
    // ignored the error would count 3.
    if (visits == 2)
      return support::makeStringError("stop here");
    return handler.onBundleListed(*input, info);
  });
  EXPECT_EQ(error.message(), "stop here");
  EXPECT_EQ(visits, 2);
}

} // namespace
