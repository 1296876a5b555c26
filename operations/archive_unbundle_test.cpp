// Tests of device member naming and of the host archive format.
#include "operations/archive_unbundle.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(DeviceMemberName, FollowsTheNamingRule) {
  struct Case {
    std::string memberFileName;
    std::string bundleID;
    std::string processor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a.o", "hip-amdgcn-amd-amdhsa-gfx906:xnack+", "gfx906:xnack+",
       "a-hip-amdgcn-amd-amdhsa-gfx906_xnack+a.bc"},
      {"lib.o", "openmp-nvptx64-nvidia-cuda-sm_70", "sm_70",
       "lib-openmp-nvptx64-nvidia-cuda-sm_70lib.cubin"},
      // "gfx" wins over "sm_" wherever it appears in the processor.
      {"k.o", "hip-x-sm_70gfx", "sm_70gfx", "k-hip-x-sm_70gfxk.bc"},
      {"k.o", "openmp-x86_64-pc-linux-gnu", "", "k-openmp-x86_64-pc-linux-gnuk.o"},
      {"k.tar.gz", "openmp-x86_64-pc-linux-gnu", "", "k.tar-openmp-x86_64-pc-linux-gnuk.tar.gz"},
      {"noext", "openmp-x86_64-pc-linux-gnu:abc", "", "noext-openmp-x86_64-pc-linux-gnu_abcnoext"},
      {".hidden", "openmp-x", "", ".hidden-openmp-x.hidden"},
      {"", "openmp-x", "", "-openmp-x"},
      // Bytes that no archive name may hold safely become "_" as well.
      {"k.o", "openmp-x86_64-pc-linux-gnu:/../../etc/x", "",
       "k-openmp-x86_64-pc-linux-gnu__.._.._etc_xk.o"},
      {"k.o", std::string("openmp-x:a\nb\0c", 14), "", "k-openmp-x_a_b_ck.o"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(deviceMemberName(c.memberFileName, c.bundleID, c.processor), c.expected)
        << c.memberFileName << " " << c.bundleID;
}

TEST(HostArchiveFormat, IsGnuOffDarwin) {
#if defined(__APPLE__)
  EXPECT_EQ(hostArchiveFormat(), support::ArchiveFormat::Darwin);
#else
  EXPECT_EQ(hostArchiveFormat(), support::ArchiveFormat::Gnu);
#endif
}

} // namespace
