// Matching code objects to requested targets under both rules, the reasons given for a
// refusal, and the choice of the most specific code object.
#include "targets/target_match.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Ends in "-", so a processor text can be appended directly to form a full target string.
constexpr std::string_view amd = "hip-amdgcn-amd-amdhsa-";

// Puts each pair through exact matching twice, by codeObjectSuits and by codeObjectMatches, and
// through target-ID matching twice, for the answer and for the question that failed. The pairs
// have a direction: a code object that leaves xnack out suits a request with xnack+, but not the
// other way round.
TEST(TargetMatch, BothRules) {
  const struct {
    const char* label;
    // The rows own their texts, and the specs parsed in the loop view into them, so the table has
    // to outlive each spec.
    std::string codeObject, requested;
    // A row with `exact` true has `targetId` true as well. Equal kinds and equal processor texts
    // pass under both rules, even when the features are malformed, because equal texts return
    // before any feature is read.
    bool exact, targetId;
    // The first failed question under target-ID matching only, and None just where `targetId` is
    // true. Exact matching can stop elsewhere: hipv4 for hip fails there on the kind but is None
    // here.
    Mismatch targetIdMismatch;
  } cases[] = {
      {"same ID", "hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906", true, true,
       Mismatch::None},
      {"empty environment", "hip-amdgcn-amd-amdhsa--gfx906", "hip-amdgcn-amd-amdhsa-gfx906", true,
       true, Mismatch::None},
      {"hip and hipv4", "hipv4-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906", false,
       true, Mismatch::None},
      {"hip and hipv4 reversed", "hip-amdgcn-amd-amdhsa-gfx906", "hipv4-amdgcn-amd-amdhsa-gfx906",
       false, true, Mismatch::None},
      {"hip and openmp", "openmp-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906", false,
       false, Mismatch::Kind},
      {"kind case", "Hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906", false, false,
       Mismatch::Kind},
      {"other OS", "hip-amdgcn-amd-amdpal-gfx906", "hip-amdgcn-amd-amdhsa-gfx906", false, false,
       Mismatch::Triple},
      {"other processor", "hip-amdgcn-amd-amdhsa-gfx908", "hip-amdgcn-amd-amdhsa-gfx906", false,
       false, Mismatch::Processor},
      // Generic processors.
      {"generic for a member", "hip-amdgcn-amd-amdhsa-gfx10-3-generic",
       "hip-amdgcn-amd-amdhsa-gfx1031", false, true, Mismatch::None},
      {"generic for itself", "hip-amdgcn-amd-amdhsa-gfx9-generic",
       "hip-amdgcn-amd-amdhsa-gfx9-generic", true, true, Mismatch::None},
      {"generic for a non-member", "hip-amdgcn-amd-amdhsa-gfx9-generic",
       "hip-amdgcn-amd-amdhsa-gfx90a", false, false, Mismatch::Processor},
      {"concrete for a generic request", "hip-amdgcn-amd-amdhsa-gfx906",
       "hip-amdgcn-amd-amdhsa-gfx9-generic", false, false, Mismatch::Processor},
      {"generic of another triple", "hip-amdgcn-amd-amdpal-gfx9-generic",
       "hip-amdgcn-amd-amdhsa-gfx906", false, false, Mismatch::Triple},
      // Features.
      {"left out suits on", "hip-amdgcn-amd-amdhsa-gfx90a", "hip-amdgcn-amd-amdhsa-gfx90a:xnack+",
       false, true, Mismatch::None},
      {"left out suits off", "hip-amdgcn-amd-amdhsa-gfx90a", "hip-amdgcn-amd-amdhsa-gfx90a:xnack-",
       false, true, Mismatch::None},
      {"given does not suit left out", "hip-amdgcn-amd-amdhsa-gfx90a:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx90a", false, false, Mismatch::Features},
      {"opposite sign", "hip-amdgcn-amd-amdhsa-gfx90a:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx90a:xnack-", false, false, Mismatch::Features},
      {"one of two given", "hip-amdgcn-amd-amdhsa-gfx90a:xnack-",
       "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-", false, true, Mismatch::None},
      {"both given alike", "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-",
       "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-", true, true, Mismatch::None},
      {"order of the request", "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-",
       "hip-amdgcn-amd-amdhsa-gfx90a:xnack-:sramecc+", false, true, Mismatch::None},
      {"second differs", "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-", false, false, Mismatch::Features},
      {"any other feature", "hip-amdgcn-amd-amdhsa-gfx1100:cumode+",
       "hip-amdgcn-amd-amdhsa-gfx1100:cumode+:xnack-", false, true, Mismatch::None},
      {"generic left out", "hip-amdgcn-amd-amdhsa-gfx9-generic",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack+", false, true, Mismatch::None},
      {"generic given", "hip-amdgcn-amd-amdhsa-gfx9-generic:xnack-",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack-", false, true, Mismatch::None},
      {"generic given, request leaves out", "hip-amdgcn-amd-amdhsa-gfx9-generic:xnack-",
       "hip-amdgcn-amd-amdhsa-gfx906", false, false, Mismatch::Features},
      {"hipv4 generic with features", "hipv4-amdgcn-amd-amdhsa--gfx10-3-generic:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx1030:sramecc-:xnack+", false, true, Mismatch::None},
      // Malformed features suit only their own text.
      {"malformed alike", "hip-amdgcn-amd-amdhsa-gfx906:xnack",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack", true, true, Mismatch::None},
      {"malformed code object", "hip-amdgcn-amd-amdhsa-gfx906:xnack",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack+", false, false, Mismatch::Features},
      {"malformed request", "hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906:xnack",
       false, false, Mismatch::Features},
      {"code object gives a feature twice", "hip-amdgcn-amd-amdhsa-gfx906:xnack+:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack+", false, false, Mismatch::Features},
      {"code object contradicts itself", "hip-amdgcn-amd-amdhsa-gfx906:xnack+:xnack-",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack+:sramecc+", false, false, Mismatch::Features},
      {"request gives a feature twice", "hip-amdgcn-amd-amdhsa-gfx906:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack+:xnack-", false, false, Mismatch::Features},
      // SPIR-V and targets without a processor.
      {"SPIR-V", "hip-spirv64-amd-amdhsa--amdgcnspirv", "hip-spirv64-amd-amdhsa-amdgcnspirv", true,
       true, Mismatch::None},
      {"SPIR-V for a chip", "hip-spirv64-amd-amdhsa--amdgcnspirv", "hip-amdgcn-amd-amdhsa-gfx906",
       false, false, Mismatch::Triple},
      {"no processor", "openmp-x86_64-pc-linux-gnu", "openmp-x86_64-pc-linux-gnu", true, true,
       Mismatch::None},
      {"no processor for one", "openmp-x86_64-pc-linux-gnu", "openmp-x86_64-pc-linux-gnu-sm_70",
       false, false, Mismatch::Processor},
      {"one for no processor", "openmp-nvptx64-nvidia-cuda-sm_70", "openmp-nvptx64-nvidia-cuda",
       false, false, Mismatch::Processor},
      {"x86 spellings", "openmp-i386-pc-linux-gnu", "openmp-i686-pc-linux-gnu", true, true,
       Mismatch::None},
  };
  // Two rows that reach the feature walk: "one of two given" has xnack- against sramecc+:xnack-,
  // finds its one feature with the same sign and suits. "code object contradicts itself" passes
  // xnack+ and is refused at xnack-, whose sign differs from the request's.
  for (const auto& c : cases) {
    const TargetSpec codeObject = parseTargetSpec(c.codeObject);
    const TargetSpec requested = parseTargetSpec(c.requested);
    EXPECT_EQ(codeObjectSuits(codeObject, requested, MatchMode::Exact), c.exact) << c.label;
    // TargetSpec has its own copy of the exact rule, apart from matchCodeObject. This check keeps
    // the two in step, so a change to one of them must be made to the other.
    EXPECT_EQ(codeObject.codeObjectMatches(requested), c.exact) << c.label;
    EXPECT_EQ(codeObjectSuits(codeObject, requested, MatchMode::TargetId), c.targetId) << c.label;
    // Checks the order of the questions, not just the refusal. "SPIR-V for a chip" differs in
    // triple and in processor and must report the triple, which is asked first.
    EXPECT_EQ(matchCodeObject(codeObject, requested, MatchMode::TargetId).mismatch,
              c.targetIdMismatch)
        << c.label;
  }
}

// Each row is a refusal, and its clause is compared as a whole, so any change to the wording in
// describeMismatch has to be made here too.
TEST(TargetMatch, WhyNotSuited) {
  const struct {
    const char* label;
    std::string codeObject, requested;
    // Set row by row because some pairs are refused under one rule only: hipv4 for hip, and gfx906
    // for gfx906:xnack+, would both suit under target-ID matching.
    MatchMode mode;
    // An empty side reads "none". A processor refusal shows the names without features, unless the
    // names agree; then the full texts are shown, as in gfx906 against gfx906:xnack+, where the
    // bare names would look the same.
    std::string reason;
  } cases[] = {
      {"kind", "openmp-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906",
       MatchMode::TargetId, "offload kind differs (code object: openmp, requested: hip)"},
      {"hipv4 under exact", "hipv4-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906",
       MatchMode::Exact, "offload kind differs (code object: hipv4, requested: hip)"},
      {"triple", "hip-amdgcn-amd-amdpal-gfx906", "hip-amdgcn-amd-amdhsa-gfx906",
       MatchMode::TargetId,
       "triple differs (code object: amdgcn-amd-amdpal, requested: amdgcn-amd-amdhsa)"},
      {"processor", "hip-amdgcn-amd-amdhsa-gfx9-generic", "hip-amdgcn-amd-amdhsa-gfx1030",
       MatchMode::TargetId, "processor differs (code object: gfx9-generic, requested: gfx1030)"},
      {"no processor", "openmp-x86_64-pc-linux-gnu", "openmp-x86_64-pc-linux-gnu-sm_70",
       MatchMode::TargetId, "processor differs (code object: none, requested: sm_70)"},
      {"features under exact", "hip-amdgcn-amd-amdhsa-gfx906",
       "hip-amdgcn-amd-amdhsa-gfx906:xnack+", MatchMode::Exact,
       "processor differs (code object: gfx906, requested: gfx906:xnack+)"},
      {"opposite feature", "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-", MatchMode::TargetId,
       "features differ (code object: xnack+, requested: xnack-)"},
      {"feature left out by the request", "hip-amdgcn-amd-amdhsa-gfx90a:xnack+",
       "hip-amdgcn-amd-amdhsa-gfx90a", MatchMode::TargetId,
       "features differ (code object: xnack+, requested: none)"},
      {"malformed", "hip-amdgcn-amd-amdhsa-gfx906:xnack", "hip-amdgcn-amd-amdhsa-gfx906:xnack+",
       MatchMode::TargetId,
       "features are malformed (code object: gfx906:xnack, requested: gfx906:xnack+)"},
  };
  for (const auto& c : cases) {
    const TargetSpec codeObject = parseTargetSpec(c.codeObject);
    const TargetSpec requested = parseTargetSpec(c.requested);
    const MatchVerdict verdict = matchCodeObject(codeObject, requested, c.mode);
    // describeMismatch answers "suits" for a verdict without a mismatch, so this tells a wrong
    // match apart from a wrong wording.
    EXPECT_FALSE(verdict.suits()) << c.label;
    // The verdict holds only the failed question and perhaps a feature name, so both targets are
    // passed again to fill in the two sides. For sramecc+:xnack+ against sramecc+:xnack-, the
    // first feature agrees and the signs of xnack are looked up.
    EXPECT_EQ(describeMismatch(verdict, codeObject, requested), c.reason) << c.label;
  }
}

// The same four code objects are measured against one request under both rules, and the closest
// one changes with the rule, since only target-ID matching has a features question.
TEST(TargetMatch, ClosestMissOfAMember) {
  const std::vector<std::string> member = {
      "openmp-amdgcn-amd-amdhsa-gfx906",
      "hip-amdgcn-amd-amdhsa-gfx908",
      "hip-amdgcn-amd-amdhsa-gfx906:xnack+",
      "hip-amdgcn-amd-amdhsa-gfx90a",
  };
  // Filled in the order of `member`, so the index in a miss is also the position in that list. The
  // specs view into those strings.
  std::vector<TargetSpec> specs;
  for (const std::string& id : member)
    specs.push_back(parseTargetSpec(id));
  // The request gives xnack-, so position 2 with xnack+ has the right processor and fails only on
  // the feature.
  const std::string gfx906 = "hip-amdgcn-amd-amdhsa-gfx906:xnack-";
  const std::optional<ClosestMiss> miss =
      closestMiss(specs, parseTargetSpec(gfx906), MatchMode::TargetId);
  // Asserted rather than expected, because the next lines dereference the optional.
  ASSERT_TRUE(miss.has_value());
  // The four fail on kind, processor, features and processor in turn. Features is the last
  // question, so position 2 came furthest.
  EXPECT_EQ(miss->index, 2u);
  EXPECT_EQ(miss->verdict.mismatch, Mismatch::Features);
  // Under exact matching the feature text is part of the processor; the first of the two
  // processor misses is named.
  const std::optional<ClosestMiss> exact =
      closestMiss(specs, parseTargetSpec(gfx906), MatchMode::Exact);
  ASSERT_TRUE(exact.has_value());
  // Positions 1, 2 and 3 all fail on the processor here. closestMiss replaces its pick only for a
  // strictly later question, so the first of them stays.
  EXPECT_EQ(exact->index, 1u);
  EXPECT_EQ(exact->verdict.mismatch, Mismatch::Processor);
  // With no code objects there is nothing to name, and the result is empty rather than a miss at
  // index 0.
  EXPECT_FALSE(closestMiss({}, parseTargetSpec(gfx906), MatchMode::TargetId).has_value());
}

// Specificity compares `concrete` first and the feature count second. gfx9-generic:xnack+ gives
// {false, 1} and gfx906 gives {true, 0}, so the concrete one wins in spite of having fewer
// features.
TEST(TargetMatch, MostSpecificWins) {
  using Ids = std::vector<std::string>;
  const struct {
    const char* label;
    Ids suited;
    // Position in `suited` of the expected winner. For the row with three entries the counts are
    // 1, 2 and 0, which picks position 1; on a tie the earlier entry stays, because only a
    // strictly greater specificity replaces it.
    std::size_t chosen;
  } cases[] = {
      {"one", {"gfx906"}, 0},
      {"concrete before generic", {"gfx9-generic", "gfx906"}, 1},
      {"concrete before generic with features", {"gfx9-generic:xnack+", "gfx906"}, 1},
      {"a feature before none", {"gfx90a", "gfx90a:xnack+"}, 1},
      {"two features before one", {"gfx90a:xnack+", "gfx90a:sramecc+:xnack+", "gfx90a"}, 1},
      {"generic with a feature before generic", {"gfx9-generic", "gfx9-generic:xnack-"}, 1},
      {"ties in bundle order", {"gfx90a:sramecc+", "gfx90a:xnack+"}, 0},
      {"equal IDs in bundle order", {"gfx906", "gfx906"}, 0},
  };
  for (const auto& c : cases) {
    // All texts are built before the first is parsed. The specs view into these strings, and a
    // vector that is still growing may move them.
    std::vector<std::string> texts;
    for (const std::string& processor : c.suited)
      texts.push_back(std::string(amd) + processor);
    std::vector<TargetSpec> specs;
    for (const std::string& text : texts)
      specs.push_back(parseTargetSpec(text));
    EXPECT_EQ(mostSpecific(specs), c.chosen) << c.label;
  }
  // An empty list gives 0 without reading an element. That 0 is not a valid position, so a caller
  // must check for an empty list itself.
  EXPECT_EQ(mostSpecific({}), 0u);
}

// The processor texts differ but the names are equal, so the pair gets as far as the feature walk.
// The request has one feature: the first copy brings the count to 1, which is allowed, and the
// second brings it to 2, which ends the walk.
TEST(TargetMatch, ACodeObjectRepeatingTheRequestedFeature) {
  // A code object with 200,000 copies of the request's one feature: refused as malformed
  // after looking at two of them.
  std::string codeObject = "hip-amdgcn-amd-amdhsa-gfx906";
  // Each copy adds 7 characters, which makes a text of 1,400,028.
  for (int i = 0; i < 200000; ++i)
    codeObject += ":xnack+";
  const std::string requested = "hip-amdgcn-amd-amdhsa-gfx906:xnack+";
  const MatchVerdict verdict =
      matchCodeObject(parseTargetSpec(codeObject), parseTargetSpec(requested), MatchMode::TargetId);
  EXPECT_EQ(verdict.mismatch, Mismatch::Features);
  // An empty feature marks the malformed case. A missing feature or an opposite sign would have
  // put the name xnack here.
  EXPECT_TRUE(verdict.feature.empty());
}

} // namespace
