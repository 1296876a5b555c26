// The device member names of embedded bundles' code objects.
#include "operations/embedded_unbundle.h"

#include <gtest/gtest.h>

namespace {

TEST(EmbeddedMemberName, NamesTheFileTheOffsetAndTheID) {
  const struct {
    const char* file;
    std::uint64_t offset;
    const char* id;
    const char* processor;
    const char* expected;
  } cases[] = {
      {"libk.so", 8192, "hip-amdgcn-amd-amdhsa-gfx90a:xnack+", "gfx90a:xnack+",
       "libk.so@8192-hip-amdgcn-amd-amdhsa-gfx90a_xnack+.bc"},
      {"app", 0, "openmp-nvptx64-nvidia-cuda-sm_70", "sm_70",
       "app@0-openmp-nvptx64-nvidia-cuda-sm_70.cubin"},
      // No extension is guessed for other code.
      {"app", 4096, "openmp-x86_64-pc-linux-gnu", "", "app@4096-openmp-x86_64-pc-linux-gnu"},
      // An ID may hold what no member name may.
      {"a:b", 16, "openmp-x:/../x\n", "", "a_b@16-openmp-x__.._x_"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(embeddedMemberName(c.file, c.offset, c.id, c.processor), c.expected) << c.id;
}

} // namespace
