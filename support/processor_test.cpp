// The processor table: every name the tool promises, and near misses that must stay out.
#include "support/processor.h"

#include <gtest/gtest.h>

namespace {

// Checks isKnownProcessor from both sides, with names it must accept and strings it must reject.
// Both tests loop over a literal list and use EXPECT checks, so one wrong name is reported and the
// rest are still tried.
TEST(Processor, KnownNames) {
  for (std::string_view name :
       {"gfx600",  "gfx601",  "gfx602",  "gfx700",  "gfx701",  "gfx702",  "gfx703",  "gfx704",
        "gfx705",  "gfx801",  "gfx802",  "gfx803",  "gfx805",  "gfx810",  "gfx900",  "gfx902",
        "gfx904",  "gfx906",  "gfx908",  "gfx909",  "gfx90a",  "gfx90c",  "gfx940",  "gfx941",
        "gfx942",  "gfx950",  "gfx1010", "gfx1011", "gfx1012", "gfx1013", "gfx1030", "gfx1031",
        "gfx1032", "gfx1033", "gfx1034", "gfx1035", "gfx1036", "gfx1100", "gfx1101", "gfx1102",
        "gfx1103", "gfx1150", "gfx1151", "gfx1152", "gfx1153", "gfx1200", "gfx1201", "sm_20",
        "sm_21",   "sm_30",   "sm_32",   "sm_35",   "sm_37",   "sm_50",   "sm_52",   "sm_53",
        "sm_60",   "sm_61",   "sm_62",   "sm_70",   "sm_72",   "sm_75",   "sm_80",   "sm_86",
        "sm_87",   "sm_89",   "sm_90",   "sm_90a",  "sm_100",  "sm_100a", "sm_101",  "sm_120"})
    EXPECT_TRUE(support::isKnownProcessor(name)) << name;
}

// A lookup that matched prefixes (gfx9), folded case (GFX906), trimmed spaces or ignored an
// appended feature (gfx906:xnack+) would fail here. The quotes in the message make the empty name
// and stray spaces visible.
TEST(Processor, UnknownNames) {
  for (std::string_view name :
       {"", "gfx", "gfx9", "gfx9060", "GFX906", "gfx906:xnack+", " gfx906", "gfx906 ", "sm_",
        "sm_7", "sm_700", "SM_70", "sm70", "gnu", "amdhsa", "x86_64", "gfx1000", "sm_90b"})
    EXPECT_FALSE(support::isKnownProcessor(name)) << "'" << name << "'";
}

} // namespace
