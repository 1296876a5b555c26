// The processor table: every name the tool promises, and near misses that must stay out.
#include "targets/processor.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Repeats the names by hand instead of reading the table, so that an entry dropped or misspelt
// there fails here. A name added to the table goes unnoticed by this test until it is added here
// as well.
TEST(Processor, KnownNames) {
  for (std::string_view name :
       {"gfx600",          "gfx601",        "gfx602",        "gfx700",         "gfx701",
        "gfx702",          "gfx703",        "gfx704",        "gfx705",         "gfx801",
        "gfx802",          "gfx803",        "gfx805",        "gfx810",         "gfx900",
        "gfx902",          "gfx904",        "gfx906",        "gfx908",         "gfx909",
        "gfx90a",          "gfx90c",        "gfx940",        "gfx941",         "gfx942",
        "gfx950",          "gfx1010",       "gfx1011",       "gfx1012",        "gfx1013",
        "gfx1030",         "gfx1031",       "gfx1032",       "gfx1033",        "gfx1034",
        "gfx1035",         "gfx1036",       "gfx1100",       "gfx1101",        "gfx1102",
        "gfx1103",         "gfx1150",       "gfx1151",       "gfx1152",        "gfx1153",
        "gfx1200",         "gfx1201",       "sm_20",         "sm_21",          "sm_30",
        "sm_32",           "sm_35",         "sm_37",         "sm_50",          "sm_52",
        "sm_53",           "sm_60",         "sm_61",         "sm_62",          "sm_70",
        "sm_72",           "sm_75",         "sm_80",         "sm_86",          "sm_87",
        "sm_89",           "sm_90",         "sm_90a",        "sm_100",         "sm_100a",
        "sm_101",          "sm_120",        "gfx9-generic",  "gfx9-4-generic", "gfx10-1-generic",
        "gfx10-3-generic", "gfx11-generic", "gfx12-generic", "amdgcnspirv"})
    EXPECT_TRUE(isKnownProcessor(name)) << name;
}

// The lookup takes whole names exactly as spelt. Shorter pieces (gfx9, sm_7), longer ones
// (gfx9060, sm_700), other letter case and surrounding blanks must all miss. A name with features
// attached, such as gfx906:xnack+, misses too, so callers split the features off first.
TEST(Processor, UnknownNames) {
  for (std::string_view name : {"",
                                "gfx",
                                "gfx9",
                                "gfx9060",
                                "GFX906",
                                "gfx906:xnack+",
                                " gfx906",
                                "gfx906 ",
                                "sm_",
                                "sm_7",
                                "sm_700",
                                "SM_70",
                                "sm70",
                                "gnu",
                                "amdhsa",
                                "x86_64",
                                "gfx1000",
                                "sm_90b",
                                "generic",
                                "gfx10-generic",
                                "gfx10-2-generic",
                                "gfx9-generic:xnack+",
                                "gfx9_generic",
                                "amdgcn",
                                "spirv64",
                                "amdgcnspirv64"})
    EXPECT_FALSE(isKnownProcessor(name)) << "'" << name << "'";
}

// Families are written out again here, so a member lost from a family or moved to another one
// shows as a difference.
TEST(Processor, GenericFamilies) {
  using Names = std::vector<std::string_view>;
  const struct {
    std::string_view generic;
    Names covered;
  } families[] = {
      {"gfx9-generic", {"gfx900", "gfx902", "gfx904", "gfx906", "gfx909", "gfx90c"}},
      {"gfx9-4-generic", {"gfx940", "gfx941", "gfx942", "gfx950"}},
      {"gfx10-1-generic", {"gfx1010", "gfx1011", "gfx1012", "gfx1013"}},
      {"gfx10-3-generic",
       {"gfx1030", "gfx1031", "gfx1032", "gfx1033", "gfx1034", "gfx1035", "gfx1036"}},
      {"gfx11-generic",
       {"gfx1100", "gfx1101", "gfx1102", "gfx1103", "gfx1150", "gfx1151", "gfx1152", "gfx1153"}},
      {"gfx12-generic", {"gfx1200", "gfx1201"}},
  };
  for (const auto& family : families) {
    const auto covered = processorsCoveredBy(family.generic);
    // Copied into a vector because std::span has no operator==. Comparing vectors also checks the
    // order of the members, which the static assertions in the table's source do not.
    EXPECT_EQ(Names(covered.begin(), covered.end()), family.covered) << family.generic;
    EXPECT_TRUE(isGenericProcessor(family.generic)) << family.generic;
    // Every member is tried in both directions, as the relation is not symmetric: the generic code
    // runs on the member, but the member's code does not run on the generic name. A member must
    // not be generic itself either, or the one-level family lookup would no longer be enough.
    for (std::string_view member : family.covered) {
      EXPECT_TRUE(processorRunsOn(family.generic, member)) << family.generic;
      EXPECT_FALSE(processorRunsOn(member, family.generic)) << member;
      EXPECT_FALSE(isGenericProcessor(member)) << member;
    }
  }
}

// Covers the two ways to a yes, equal names and family membership, and the near cases that must
// stay a no. gfx90a and gfx908 look like members of gfx9-generic by name but are not in its list.
// Two empty names match through the equality test alone, though the empty name is not a known
// processor.
TEST(Processor, WhereCodeRuns) {
  const struct {
    const char* label;
    std::string_view codeObject, requested;
    bool runs;
  } cases[] = {
      {"same concrete", "gfx906", "gfx906", true},
      {"other concrete", "gfx906", "gfx908", false},
      {"same generic", "gfx9-generic", "gfx9-generic", true},
      {"generic on a family member", "gfx10-3-generic", "gfx1032", true},
      {"generic outside its family", "gfx10-3-generic", "gfx1010", false},
      {"gfx90a is in no family", "gfx9-generic", "gfx90a", false},
      {"gfx908 is in no family", "gfx9-generic", "gfx908", false},
      {"one generic on another", "gfx9-generic", "gfx9-4-generic", false},
      {"SPIR-V is no family", "amdgcnspirv", "gfx906", false},
      {"empty on empty", "", "", true},
      {"empty on a processor", "", "gfx906", false},
  };
  // The label identifies the case when a check fails, since the comparison itself shows just two
  // truth values.
  for (const auto& c : cases)
    EXPECT_EQ(processorRunsOn(c.codeObject, c.requested), c.runs) << c.label;
  // Looks at the families directly, because a false from processorRunsOn does not tell an empty
  // family from one that merely lacks the requested processor.
  EXPECT_TRUE(processorsCoveredBy("gfx906").empty());
  EXPECT_TRUE(processorsCoveredBy("amdgcnspirv").empty());
}

// A name counts when it stands at the very end with a "-" right before it. "-gfx9-generic" is the
// shortest text that finds this name: 13 characters against 12, with the "-" at index 0. The bare
// name has nothing before it, "xgfx9-generic" has the wrong character there, and a trailing "-"
// keeps the name from being at the end.
TEST(Processor, DashedNameAtTheEnd) {
  // For the text with gfx9-4-generic, gfx9-generic is no rival: the text ends in "-4-generic", so
  // the shorter name is not a suffix of it.
  const struct {
    std::string_view text, found;
  } cases[] = {
      {"hip-amdgcn-amd-amdhsa-gfx10-3-generic", "gfx10-3-generic"},
      {"hip-amdgcn-amd-amdhsa--gfx9-4-generic", "gfx9-4-generic"},
      {"-gfx9-generic", "gfx9-generic"},
      {"hip-amdgcn-amd-amdhsa-gfx9-generic", "gfx9-generic"},
      {"gfx9-generic", ""},
      {"xgfx9-generic", ""},
      {"hip-amdgcn-amd-amdhsa-gfx906", ""},
      {"hip-amdgcn-amd-amdhsa-generic", ""},
      {"hip-amdgcn-amd-amdhsa-gfx9-generic-", ""},
      {"", ""},
  };
  // The text itself serves as the label in a failure message.
  for (const auto& c : cases)
    EXPECT_EQ(dashedProcessorAtEnd(c.text), c.found) << c.text;
}

} // namespace
