// Target IDs: the processor name and each feature as written, and which feature lists are
// well formed.
#include "targets/target_id.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The features as "name" + sign, a malformed piece as "!" + the piece.
std::vector<std::string> written(const TargetId& id) {
  std::vector<std::string> out;
  // Reading a feature yields views into the ID's text, so the pieces are copied into strings that
  // the comparison can keep.
  for (const Feature f : id.features())
    out.push_back(f.wellFormed() ? std::string(f.name) + f.sign : "!" + std::string(f.name));
  return out;
}

// The last character of a piece decides its sign, so "a+b-" is the feature "a+b" with "-", and a
// "+" further in belongs to the name. Two colons in a row enclose an empty piece, which counts as
// a malformed feature and is not skipped.
TEST(TargetId, NameAndFeatures) {
  using Pieces = std::vector<std::string>;
  const struct {
    const char* label;
    std::string_view processor, name;
    Pieces features;
    bool wellFormed;
  } cases[] = {
      {"no processor", "", "", {}, true},
      {"plain", "gfx906", "gfx906", {}, true},
      {"one feature", "gfx906:xnack+", "gfx906", {"xnack+"}, true},
      {"two features", "gfx90a:sramecc+:xnack-", "gfx90a", {"sramecc+", "xnack-"}, true},
      {"order is not judged", "gfx90a:xnack-:sramecc+", "gfx90a", {"xnack-", "sramecc+"}, true},
      {"generic", "gfx10-3-generic:xnack+", "gfx10-3-generic", {"xnack+"}, true},
      {"any other name", "gfx1100:cumode+", "gfx1100", {"cumode+"}, true},
      {"signs inside a name", "gfx906:a+b-", "gfx906", {"a+b-"}, true},
      {"no sign", "gfx906:xnack", "gfx906", {"!xnack"}, false},
      {"only a sign", "gfx906:+", "gfx906", {"!+"}, false},
      {"empty feature", "gfx906:", "gfx906", {"!"}, false},
      {"empty between", "gfx906:xnack+::sramecc-", "gfx906", {"xnack+", "!", "sramecc-"}, false},
      {"given twice alike", "gfx906:xnack+:xnack+", "gfx906", {"xnack+", "xnack+"}, false},
      {"given twice apart",
       "gfx90a:xnack+:sramecc-:xnack-",
       "gfx90a",
       {"xnack+", "sramecc-", "xnack-"},
       false},
  };
  for (const auto& c : cases) {
    // The ID views the case's text, a string literal, so nothing has to be kept alive for it.
    const TargetId id(c.processor);
    EXPECT_EQ(id.name(), c.name) << c.label;
    EXPECT_EQ(written(id), c.features) << c.label;
    // Malformed pieces count too: "gfx906:" has size 1 and is not empty, whereas "gfx906" has size
    // 0 and is. The check of empty() below relies on the same distinction.
    EXPECT_EQ(id.features().size(), c.features.size()) << c.label;
    EXPECT_EQ(id.features().empty(), c.features.empty()) << c.label;
    EXPECT_EQ(id.wellFormed(), c.wellFormed) << c.label;
  }
}

TEST(TargetId, SignOfAFeature) {
  // Holds one malformed piece and two mentions of xnack with opposite signs, so the ID is not well
  // formed. sign() still answers, passing over the malformed piece and stopping at the first
  // match.
  const TargetId id("gfx90a:sramecc-:xnack+:bad:xnack-");
  EXPECT_EQ(id.sign("xnack"), '+'); // the first mention
  EXPECT_EQ(id.sign("sramecc"), '-');
  EXPECT_EQ(id.sign("bad"), std::nullopt);
  EXPECT_EQ(id.sign("cumode"), std::nullopt);
  // The processor name is split off before the features are read, so it is never taken for one.
  EXPECT_EQ(id.sign("gfx90a"), std::nullopt);
  EXPECT_EQ(TargetId("gfx90a").sign("xnack"), std::nullopt);
}

TEST(TargetId, ARepeatFarFromItsFirstMention) {
  // A damaged ID can hold any number of features: 200,000 distinct ones, then one repeat.
  std::string processor = "gfx906";
  for (int i = 0; i < 200000; ++i)
    processor += ":f" + std::to_string(i) + "+";
  // The temporary TargetId is gone when this statement ends. That matters because appending to the
  // string below may move its characters and would leave an older ID with dangling views.
  EXPECT_TRUE(TargetId(processor).wellFormed());
  // The repeat has the opposite sign of the first mention, f17+. It must still be found, because
  // names are compared without their signs.
  processor += ":f17-";
  EXPECT_FALSE(TargetId(processor).wellFormed());
}

} // namespace
