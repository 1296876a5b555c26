// The index finds exactly the targets that trying every one finds, under both rules.
#include "targets/target_index.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Targets that differ in every way the rules look at: kind, triple, processor name, generic
// processors and their families, features and their signs, and no processor at all.
const std::vector<std::string> ids = {
    "hip-amdgcn-amd-amdhsa-gfx906",
    "hipv4-amdgcn-amd-amdhsa-gfx906",
    "hip-amdgcn-amd-amdhsa-gfx906:xnack+",
    "hip-amdgcn-amd-amdhsa-gfx906:xnack-",
    "hip-amdgcn-amd-amdhsa-gfx906:sramecc+:xnack+",
    "openmp-amdgcn-amd-amdhsa-gfx906",
    "hip-amdgcn-amd-amdpal-gfx906",
    "hip-amdgcn-amd-amdhsa--gfx906",
    "hip-amdgcn-amd-amdhsa-gfx908",
    "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-",
    "hip-amdgcn-amd-amdhsa-gfx1030",
    "hip-amdgcn-amd-amdhsa-gfx1031",
    "hip-amdgcn-amd-amdhsa-gfx10-3-generic",
    "hip-amdgcn-amd-amdhsa-gfx9-generic",
    "hip-amdgcn-amd-amdhsa-gfx9-generic:xnack+",
    "hip-amdgcn-amd-amdhsa-gfx1031:xnack+",
    "openmp-nvptx64-nvidia-cuda-sm_70",
    "openmp-nvptx64-nvidia-cuda-sm_80",
    "openmp-x86_64-pc-linux-gnu",
    "openmp-x86_64-unknown-linux-gnu",
    "host-x86_64-unknown-linux-gnu",
    "hip-spirv64-amd-amdhsa-amdgcnspirv",
};

// Runs a brute-force scan and the index side by side. The 22 texts serve both as the requested
// targets and as the code objects, so every pairing is tried in both directions and under both
// modes. The specs view into `ids`, which lives as long as the program.
TEST(TargetIndex, FindsWhatTryingEveryTargetFinds) {
  std::vector<TargetSpec> specs;
  for (const std::string& id : ids)
    specs.push_back(parseTargetSpec(id));
  for (const MatchMode mode : {MatchMode::Exact, MatchMode::TargetId}) {
    const TargetIndex index(specs, mode);
    // Counts hits over all code objects, so that an index and a scan that both found nothing could
    // not pass by agreeing.
    std::size_t found = 0;
    for (const TargetSpec& codeObject : specs) {
      std::vector<std::size_t> expected;
      // Walks upward, so `expected` is ascending. The vectors are compared element by element, so
      // the index must give its positions in that order too.
      for (std::size_t i = 0; i < specs.size(); ++i)
        if (codeObjectSuits(codeObject, specs[i], mode))
          expected.push_back(i);
      // 99 lies outside the 22 positions. It must be gone after the call, which shows that
      // suitedTargets replaces the contents and does not append.
      std::vector<std::size_t> suited = {99};
      index.suitedTargets(codeObject, suited);
      EXPECT_EQ(suited, expected) << "code object " << &codeObject - specs.data() << ", mode "
                                  << (mode == MatchMode::Exact ? "exact" : "target-id");
      found += suited.size();
    }
    // Every target suits itself at least; target-ID matching finds more.
    EXPECT_GE(found, specs.size());
  }
}

// Of the four requests, 0, 2 and 3 are in the gfx10-3 family and gfx908 at 1 is not. Position 2 is
// found although it gives xnack+, because the code object leaves that feature out, and 3 because
// hip and hipv4 count as one kind.
TEST(TargetIndex, GenericCodeObjectsReachTheirWholeFamily) {
  std::vector<TargetSpec> requested;
  for (const char* id : {"hip-amdgcn-amd-amdhsa-gfx1030", "hip-amdgcn-amd-amdhsa-gfx908",
                         "hip-amdgcn-amd-amdhsa-gfx1031:xnack+", "hipv4-amdgcn-amd-amdhsa-gfx1032"})
    requested.push_back(parseTargetSpec(id));
  const TargetIndex index(requested, MatchMode::TargetId);
  std::vector<std::size_t> suited;
  index.suitedTargets(parseTargetSpec("hip-amdgcn-amd-amdhsa-gfx10-3-generic"), suited);
  EXPECT_EQ(suited, (std::vector<std::size_t>{0, 2, 3}));
  const TargetIndex exact(requested, MatchMode::Exact);
  // `suited` still holds 0, 2 and 3 here, so the empty result also shows that a call without hits
  // clears the vector.
  exact.suitedTargets(parseTargetSpec("hip-amdgcn-amd-amdhsa-gfx10-3-generic"), suited);
  EXPECT_TRUE(suited.empty());
}

} // namespace
