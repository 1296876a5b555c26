// Target validation on its own: what the walk over the -targets values concludes (host
// position, host count, only-hip) and which target decides the failure. The messages as
// users see them are checked end to end in tests/test_cli.py.
#include "tool/driver.h"
#include "tool/options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs validateTargets on literal target lists and compares what it returns with hand-written
// expectations, touching neither parser nor files. One table holds lists that pass and checks the
// resulting summary; the other holds lists that fail and checks the error's text, item count and
// code. The tables share no state, and each row is an independent call, so a new case needs only a
// new row.
TEST(Driver, TargetSummaries) {
  struct Case {
    std::vector<std::string> targets;
    std::uint32_t hostIndex;
    std::size_t hostCount;
    bool onlyHip;
  };
  // An empty list passes and counts as only-hip, since no target contradicts it. In the row with
  // hosts at positions 0 and 2 the expected index is 2, the last host, and a count of 2 is still a
  // success here.
  const std::vector<Case> cases = {
      {{}, noHostTarget, 0, true},
      {{"host-x86_64-unknown-linux-gnu", "hip-amdgcn-amd-amdhsa-gfx906"}, 0, 1, false},
      {{"hip-amdgcn-amd-amdhsa-gfx906", "host-x86_64-unknown-linux-gnu"}, 1, 1, false},
      {{"hip-amdgcn-amd-amdhsa-gfx906", "hipv4-amdgcn-amd-amdhsa-gfx908"}, noHostTarget, 0, true},
      {{"hip-amdgcn-amd-amdhsa-gfx906", "openmp-nvptx64-nvidia-cuda-sm_70"},
       noHostTarget,
       0,
       false},
      {{"host-x86_64-unknown-linux-gnu", "openmp-x86_64-pc-linux-gnu", "host-i686-pc-linux-gnu"},
       2,
       2,
       false},
      // Distinct texts, equal after the dropped ":" suffix.
      {{"openmp-x86_64-pc-linux-gnu:abc", "openmp-x86_64-pc-linux-gnu"}, noHostTarget, 0, false},
  };
  for (const Case& c : cases) {
    const support::Expected<TargetSummary> summary = validateTargets(c.targets);
    // ASSERT leaves the test at once, so the dereferences below never touch a result that holds an
    // error.
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(summary->hostTargetIndex, c.hostIndex) << c.targets.size();
    EXPECT_EQ(summary->hostCount, c.hostCount) << c.targets.size();
    EXPECT_EQ(summary->onlyHipTargets, c.onlyHip) << c.targets.size();
  }
}

TEST(Driver, FirstOffendingTargetDecides) {
  struct Case {
    std::vector<std::string> targets;
    std::string message;
  };
  // List order decides: foo at position 0 is reported before the duplicate at 1 and 2, while the
  // duplicate at 1 is reported before bar at 2. A lone "host" has a known kind, so only its empty
  // triple is named; "bar" fails on both counts within one message.
  const std::vector<Case> cases = {
      {{"host-x86_64-unknown-linux-gnu", "host-x86_64-unknown-linux-gnu"},
       "Duplicate targets are not allowed"},
      {{"foo-x86_64-unknown-linux-gnu", "host-x86_64-unknown-linux-gnu",
        "host-x86_64-unknown-linux-gnu"},
       "invalid target 'foo-x86_64-unknown-linux-gnu', unknown offloading kind 'foo'"},
      {{"host-x86_64-unknown-linux-gnu", "host-x86_64-unknown-linux-gnu", "bar"},
       "Duplicate targets are not allowed"},
      {{"host"}, "invalid target 'host', unknown target triple ''"},
      {{"bar"}, "invalid target 'bar', unknown offloading kind 'bar', unknown target triple ''"},
      {{"Host-x86_64-unknown-linux-gnu"},
       "invalid target 'Host-x86_64-unknown-linux-gnu', unknown offloading kind 'Host'"},
      {{"hip-amdgcn-amd-amdhsa-gfx906", "hip-foo-amd-amdhsa-gfx906:xnack+"},
       "invalid target 'hip-foo-amd-amdhsa-gfx906:xnack+', unknown target triple "
       "'foo-amd-amdhsa'"},
  };
  for (const Case& c : cases) {
    const support::Expected<TargetSummary> summary = validateTargets(c.targets);
    ASSERT_FALSE(summary.has_value()) << c.message;
    EXPECT_EQ(summary.error().message(), c.message);
    // One item even when several targets are bad shows that the walk stops at the first offender.
    EXPECT_EQ(summary.error().items().size(), 1u);
    EXPECT_EQ(summary.error().code(), support::invalidArgumentCode());
  }
}

} // namespace
