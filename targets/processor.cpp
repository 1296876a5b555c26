// The table of known GPU processors and the families of the generic ones. New processors
// are added to the sorted table below; the static assertions keep it sorted (so that lookup
// can stay a binary search) and keep every family made of known concrete processors.
#include "targets/processor.h"

#include <algorithm>
#include <array>

namespace {

// Order is by character, not by number: gfx1010 comes before gfx600, "-" sorts before the digits,
// and sm_90 comes before the longer sm_90a. The size is part of the type and has to change with
// the entries: too many do not compile, and too few leave empty names at the end, which break the
// sorted order asserted below.
constexpr std::array<std::string_view, 79> knownProcessors = {
    "amdgcnspirv",    "gfx10-1-generic", "gfx10-3-generic", "gfx1010",       "gfx1011",
    "gfx1012",        "gfx1013",         "gfx1030",         "gfx1031",       "gfx1032",
    "gfx1033",        "gfx1034",         "gfx1035",         "gfx1036",       "gfx11-generic",
    "gfx1100",        "gfx1101",         "gfx1102",         "gfx1103",       "gfx1150",
    "gfx1151",        "gfx1152",         "gfx1153",         "gfx12-generic", "gfx1200",
    "gfx1201",        "gfx600",          "gfx601",          "gfx602",        "gfx700",
    "gfx701",         "gfx702",          "gfx703",          "gfx704",        "gfx705",
    "gfx801",         "gfx802",          "gfx803",          "gfx805",        "gfx810",
    "gfx9-4-generic", "gfx9-generic",    "gfx900",          "gfx902",        "gfx904",
    "gfx906",         "gfx908",          "gfx909",          "gfx90a",        "gfx90c",
    "gfx940",         "gfx941",          "gfx942",          "gfx950",        "sm_100",
    "sm_100a",        "sm_101",          "sm_120",          "sm_20",         "sm_21",
    "sm_30",          "sm_32",           "sm_35",           "sm_37",         "sm_50",
    "sm_52",          "sm_53",           "sm_60",           "sm_61",         "sm_62",
    "sm_70",          "sm_72",           "sm_75",           "sm_80",         "sm_86",
    "sm_87",          "sm_89",           "sm_90",           "sm_90a",
};

// A binary search gives wrong answers on an unsorted range, so a misplaced entry stops the build
// instead of making a processor unknown.
static_assert(std::ranges::is_sorted(knownProcessors), "keep the processor table sorted");
// Being sorted allows equal neighbours, so repeats need their own check. Looking at neighbours is
// enough because sorting puts equal names side by side.
static_assert(std::ranges::adjacent_find(knownProcessors) == knownProcessors.end(),
              "a processor is listed twice");

// Members are written in table order, which processorsCoveredBy hands on to its callers. The
// assertions below check that they are listed and concrete, not their order, so keep it by hand
// here and in the lists that follow.
constexpr std::string_view gfx9[] = {"gfx900", "gfx902", "gfx904", "gfx906", "gfx909", "gfx90c"};
constexpr std::string_view gfx9_4[] = {"gfx940", "gfx941", "gfx942", "gfx950"};
constexpr std::string_view gfx10_1[] = {"gfx1010", "gfx1011", "gfx1012", "gfx1013"};
constexpr std::string_view gfx10_3[] = {"gfx1030", "gfx1031", "gfx1032", "gfx1033",
                                        "gfx1034", "gfx1035", "gfx1036"};
constexpr std::string_view gfx11[] = {"gfx1100", "gfx1101", "gfx1102", "gfx1103",
                                      "gfx1150", "gfx1151", "gfx1152", "gfx1153"};
constexpr std::string_view gfx12[] = {"gfx1200", "gfx1201"};

// The span owns nothing. It views one of the arrays above, which last as long as the program.
struct Family {
  std::string_view generic;
  std::span<const std::string_view> members;
};

// gfx908 and gfx90a belong to no family: their code runs only on themselves.
constexpr Family families[] = {
    {"gfx9-generic", gfx9},       {"gfx9-4-generic", gfx9_4}, {"gfx10-1-generic", gfx10_1},
    {"gfx10-3-generic", gfx10_3}, {"gfx11-generic", gfx11},   {"gfx12-generic", gfx12},
};

// Being constexpr, the same lookup serves the assertions at compile time and isKnownProcessor at
// run time.
constexpr bool listed(std::string_view name) {
  return std::ranges::binary_search(knownProcessors, name);
}

constexpr bool isFamilyName(std::string_view name) {
  return std::ranges::any_of(families, [&](const Family& f) { return f.generic == name; });
}

static_assert(std::ranges::all_of(families,
                                  [](const Family& f) {
                                    return listed(f.generic) &&
                                           std::ranges::all_of(f.members, [](std::string_view m) {
                                             // No family may contain another generic processor,
                                             // since processorRunsOn looks one level deep and
                                             // would not follow a nested family.
                                             return listed(m) && !isFamilyName(m);
                                           });
                                  }),
              "a family is a listed generic processor over listed concrete processors");

} // namespace

bool isKnownProcessor(std::string_view name) {
  return listed(name);
}

// The returned span views a static array, so it stays valid for the whole run and callers may keep
// it. Unknown and concrete names alike give an empty span.
std::span<const std::string_view> processorsCoveredBy(std::string_view name) {
  for (const Family& family : families)
    if (family.generic == name)
      return family.members;
  return {};
}

// Works in one direction: gfx9-generic code runs on gfx906, but gfx906 code does not run on
// gfx9-generic. Names are compared whole, so features such as ":xnack+" have to be removed
// beforehand if they are not meant to count.
bool processorRunsOn(std::string_view codeObject, std::string_view requested) {
  // Needed ahead of the family search, because a generic processor is not a member of its own
  // family. It also makes two equal unknown or empty names match.
  if (codeObject == requested)
    return true;
  const std::span<const std::string_view> family = processorsCoveredBy(codeObject);
  return std::ranges::find(family, requested) != family.end();
}

// Goes through the whole table, as a search by suffix cannot use its order. In
// hip-amdgcn-amd-amdhsa-gfx10-3-generic, 37 characters long, the 15-character name leaves index 37
// - 15 - 1 = 21, which is the "-" before it. The text must be longer than the name before that
// index is computed, or the unsigned subtraction would wrap around; so a bare gfx9-generic finds
// nothing.
std::string_view dashedProcessorAtEnd(std::string_view text) {
  std::string_view found;
  for (const std::string_view name : knownProcessors)
    if (name.find('-') != std::string_view::npos && name.size() > found.size() &&
        text.size() > name.size() && text.ends_with(name) &&
        text[text.size() - name.size() - 1] == '-')
      found = name;
  // Views the table and not the text, so the result outlives the text passed in.
  return found;
}

