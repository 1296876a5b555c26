// The bundle-ID rules of one bundle file: each rule alone, how they combine, and the
// sentences a violation is reported with.
#include "targets/bundle_id_check.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Ids = std::vector<std::string_view>;
using Lines = std::vector<std::string>;

// Turns the violations into their sentences, so one comparison of two vectors covers their number,
// their order and their wording together. The sentences own their text, so they stay usable after
// the violations and the views in them are gone.
Lines check(const Ids& ids) {
  Lines lines;
  for (const IdViolation& v : checkBundleIds(ids))
    lines.push_back(describeViolation(v));
  return lines;
}

// Expected sentences follow the order of the IDs and, within one ID, the order of the rules. In
// the case of an ID three times, the first occurrence is reported as malformed and the two later
// ones as repeats, without the malformed feature being reported again for them.
TEST(BundleIdCheck, Rules) {
  // Whether a faulty ID still counts as giving its features depends on the fault. In "a malformed
  // ID gives nothing", gfx906 is not blamed for leaving out xnack, because the other ID's piece
  // has no sign. In "rules in order within an ID", the ID with cumode after xnack still counts as
  // giving both. There the first ID lacks cumode and xnack but gets one sentence, for cumode,
  // which comes first alphabetically.
  const struct {
    const char* label;
    Ids ids;
    Lines violations;
  } cases[] = {
      {"empty file", {}, {}},
      {"a well-formed file",
       {"host-x86_64-unknown-linux-gnu", "hip-amdgcn-amd-amdhsa-gfx906",
        "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-",
        "hip-amdgcn-amd-amdhsa-gfx90a:sramecc-:xnack+", "hip-amdgcn-amd-amdhsa-gfx10-3-generic"},
       {}},
      {"an ID twice",
       {"hip-amdgcn-amd-amdhsa-gfx906", "host-x86_64-unknown-linux-gnu",
        "hip-amdgcn-amd-amdhsa-gfx906"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx906' occurs more than once"}},
      {"the host twice",
       {"host-x86_64-unknown-linux-gnu", "host-x86_64-unknown-linux-gnu"},
       {"bundle ID 'host-x86_64-unknown-linux-gnu' occurs more than once"}},
      {"an ID three times",
       {"hip-amdgcn-amd-amdhsa-gfx906:xnack", "hip-amdgcn-amd-amdhsa-gfx906:xnack",
        "hip-amdgcn-amd-amdhsa-gfx906:xnack"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx906:xnack' has the malformed feature 'xnack' (a "
        "name and '+' or '-')",
        "bundle ID 'hip-amdgcn-amd-amdhsa-gfx906:xnack' occurs more than once",
        "bundle ID 'hip-amdgcn-amd-amdhsa-gfx906:xnack' occurs more than once"}},
      {"out of order",
       {"hip-amdgcn-amd-amdhsa-gfx90a:xnack+:sramecc+"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:xnack+:sramecc+' lists feature 'sramecc' out of "
        "alphabetical order"}},
      {"a feature twice",
       {"hip-amdgcn-amd-amdhsa-gfx90a:xnack+:xnack-"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:xnack+:xnack-' gives feature 'xnack' more than "
        "once"}},
      {"an empty feature",
       {"hip-amdgcn-amd-amdhsa-gfx906:"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx906:' has the malformed feature '' (a name and '+' "
        "or '-')"}},
      {"left out beside given",
       {"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906:xnack+"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx906' leaves out feature 'xnack', which "
        "'hip-amdgcn-amd-amdhsa-gfx906:xnack+' gives"}},
      {"left out after given",
       {"hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack+", "hip-amdgcn-amd-amdhsa-gfx90a:xnack-"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:xnack-' leaves out feature 'sramecc', which "
        "'hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack+' gives"}},
      {"each ID once, its first feature left out",
       {"hip-amdgcn-amd-amdhsa-gfx90a:sramecc+", "hip-amdgcn-amd-amdhsa-gfx90a:xnack+"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:sramecc+' leaves out feature 'xnack', which "
        "'hip-amdgcn-amd-amdhsa-gfx90a:xnack+' gives",
        "bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:xnack+' leaves out feature 'sramecc', which "
        "'hip-amdgcn-amd-amdhsa-gfx90a:sramecc+' gives"}},
      {"across kinds of one processor",
       {"hip-amdgcn-amd-amdhsa-gfx906:xnack-", "openmp-amdgcn-amd-amdhsa-gfx906"},
       {"bundle ID 'openmp-amdgcn-amd-amdhsa-gfx906' leaves out feature 'xnack', which "
        "'hip-amdgcn-amd-amdhsa-gfx906:xnack-' gives"}},
      {"other processors are apart",
       {"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx908:xnack+",
        "hip-amdgcn-amd-amdhsa-gfx9-generic:xnack-"},
       {}},
      {"a malformed ID gives nothing",
       {"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906:xnack"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx906:xnack' has the malformed feature 'xnack' (a "
        "name and '+' or '-')"}},
      {"rules in order within an ID",
       {"hip-amdgcn-amd-amdhsa-gfx90a:sramecc+", "hip-amdgcn-amd-amdhsa-gfx90a:xnack+:cumode-"},
       {"bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:sramecc+' leaves out feature 'cumode', which "
        "'hip-amdgcn-amd-amdhsa-gfx90a:xnack+:cumode-' gives",
        "bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:xnack+:cumode-' lists feature 'cumode' out of "
        "alphabetical order",
        "bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:xnack+:cumode-' leaves out feature 'sramecc', "
        "which 'hip-amdgcn-amd-amdhsa-gfx90a:sramecc+' gives"}},
      {"a dropped suffix is no feature", {"openmp-x86_64-pc-linux-gnu:abc"}, {}},
  };
  // The label goes into the failure message, since the vectors alone would not tell which case
  // went wrong.
  for (const auto& c : cases)
    EXPECT_EQ(check(c.ids), c.violations) << c.label;
}

// A violation's views must point into the caller's ID text and not into storage of the checker,
// which would be gone once the call returns.
TEST(BundleIdCheck, ViolationsViewTheCheckedIds) {
  // Named strings keep the characters alive to the end of the test and give each ID an address
  // that the pointer checks below can compare with.
  const std::string a = "hip-amdgcn-amd-amdhsa-gfx906", b = "hip-amdgcn-amd-amdhsa-gfx906:xnack+";
  // The vector of views is a temporary that is destroyed when this statement ends, while the
  // violations are read afterwards. They may therefore refer to the characters of a and b, but not
  // to the elements of the span.
  const std::vector<IdViolation> violations = checkBundleIds(Ids{a, b});
  // An ASSERT rather than an EXPECT, because the lines below index the first element, which must
  // not happen on an empty vector.
  ASSERT_EQ(violations.size(), 1u);
  // Comparing violations compares the characters of their views, so this line would also accept a
  // copy of the text. The two pointer checks that follow rule that out.
  EXPECT_EQ(violations[0], (IdViolation{IdRule::FeatureLeftOut, a, "xnack", b}));
  EXPECT_EQ(violations[0].id.data(), a.data());
  EXPECT_EQ(violations[0].otherId.data(), b.data());
}

} // namespace
