// The table of known GPU processors. New processors are added to the sorted table below;
// the static assertion keeps it sorted so that lookup can stay a binary search.
#include "support/processor.h"

#include <algorithm>
#include <array>

namespace support {
namespace {

constexpr std::array<std::string_view, 72> knownProcessors = {
    "gfx1010", "gfx1011", "gfx1012", "gfx1013", "gfx1030", "gfx1031", "gfx1032", "gfx1033",
    "gfx1034", "gfx1035", "gfx1036", "gfx1100", "gfx1101", "gfx1102", "gfx1103", "gfx1150",
    "gfx1151", "gfx1152", "gfx1153", "gfx1200", "gfx1201", "gfx600",  "gfx601",  "gfx602",
    "gfx700",  "gfx701",  "gfx702",  "gfx703",  "gfx704",  "gfx705",  "gfx801",  "gfx802",
    "gfx803",  "gfx805",  "gfx810",  "gfx900",  "gfx902",  "gfx904",  "gfx906",  "gfx908",
    "gfx909",  "gfx90a",  "gfx90c",  "gfx940",  "gfx941",  "gfx942",  "gfx950",  "sm_100",
    "sm_100a", "sm_101",  "sm_120",  "sm_20",   "sm_21",   "sm_30",   "sm_32",   "sm_35",
    "sm_37",   "sm_50",   "sm_52",   "sm_53",   "sm_60",   "sm_61",   "sm_62",   "sm_70",
    "sm_72",   "sm_75",   "sm_80",   "sm_86",   "sm_87",   "sm_89",   "sm_90",   "sm_90a",
};

static_assert(std::ranges::is_sorted(knownProcessors), "keep the processor table sorted");
static_assert(std::ranges::adjacent_find(knownProcessors) == knownProcessors.end(),
              "a processor is listed twice");

} // namespace

bool isKnownProcessor(std::string_view name) {
  return std::ranges::binary_search(knownProcessors, name);
}

} // namespace support
