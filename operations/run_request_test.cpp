// What a request concludes from its targets (host position, host count, only-hip), and which
// target decides a failed validation. The messages as users see them are checked end to end
// in tests/test_cli.py.
#include "operations/run_request.h"
#include "targets/target_list.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A bundling request of `targets` and nothing else.
RunRequest::Settings settingsWithTargets(const std::vector<std::string>& targets) {
  RunRequest::Settings settings;
  // Copied, so the request built from these settings owns its strings and its parsed views do not
  // depend on the case table.
  settings.targets = targets;
  return settings;
}

// Each row must first pass validation, then its three summaries are compared. Hosts at positions 0
// and 2 give index 2 and count 2, and an empty list gives no index, count 0 and onlyHip true.
TEST(RunRequestTargets, TargetSummaries) {
  struct Case {
    std::vector<std::string> targets;
    std::optional<std::size_t> hostIndex;
    std::size_t hostCount;
    bool onlyHip;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0, true},
      {{"host-x86_64-unknown-linux-gnu", "hip-amdgcn-amd-amdhsa-gfx906"}, 0, 1, false},
      {{"hip-amdgcn-amd-amdhsa-gfx906", "host-x86_64-unknown-linux-gnu"}, 1, 1, false},
      {{"hip-amdgcn-amd-amdhsa-gfx906", "hipv4-amdgcn-amd-amdhsa-gfx908"}, std::nullopt, 0, true},
      {{"hip-amdgcn-amd-amdhsa-gfx906", "openmp-nvptx64-nvidia-cuda-sm_70"},
       std::nullopt,
       0,
       false},
      {{"host-x86_64-unknown-linux-gnu", "openmp-x86_64-pc-linux-gnu", "host-i686-pc-linux-gnu"},
       2,
       2,
       false},
      // Distinct texts, equal after the dropped ":" suffix.
      {{"openmp-x86_64-pc-linux-gnu:abc", "openmp-x86_64-pc-linux-gnu"}, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    const RunRequest request(settingsWithTargets(c.targets));
    // An Error converts to true when it holds a failure, so this expects the list to be accepted.
    EXPECT_FALSE(validateTargets(request.settings().targets, request.parsedTargets()));
    EXPECT_EQ(request.hostIndex(), c.hostIndex) << c.targets.size();
    EXPECT_EQ(request.hostCount(), c.hostCount) << c.targets.size();
    EXPECT_EQ(request.onlyHipTargets(), c.onlyHip) << c.targets.size();
  }
}

// Targets are judged in list order and the first bad one ends the validation. In the second row
// "foo" at position 0 is reported although a duplicate follows at position 2; in the third the
// duplicate at position 1 is reported before "bar".
TEST(RunRequestTargets, FirstOffendingTargetDecides) {
  struct Case {
    std::vector<std::string> targets;
    std::string message;
  };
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
    // Building a request validates nothing: even "bar" is only parsed here, and the separate call
    // below rejects it.
    const RunRequest request(settingsWithTargets(c.targets));
    const support::Error error =
        validateTargets(request.settings().targets, request.parsedTargets());
    // ASSERT rather than EXPECT, since the checks below read the message and code of an actual
    // failure.
    ASSERT_TRUE(error.failed()) << c.message;
    EXPECT_EQ(error.message(), c.message);
    // "bar" has both an unknown kind and an unknown triple, yet the two reasons share one item,
    // joined by a comma.
    EXPECT_EQ(error.items().size(), 1u);
    EXPECT_EQ(error.code(), support::invalidArgumentCode());
  }
}

} // namespace
