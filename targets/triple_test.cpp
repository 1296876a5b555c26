// Triples: components as written, architecture recognition, compatibility and the
// host's own triple.
#include "targets/triple.h"

#include <gtest/gtest.h>

namespace {

using Arch = Triple::Arch;

// Beyond the ordinary four-part name, the rows pin down the edges of the split: a missing
// component and an empty one both read as "", surplus dashes stay in the environment, and a
// leading dash leaves the architecture empty.
TEST(Triple, Components) {
  struct Case {
    std::string_view text, arch, vendor, os, environment;
  };
  const Case cases[] = {
      {"x86_64-unknown-linux-gnu", "x86_64", "unknown", "linux", "gnu"},
      {"amdgcn-amd-amdhsa", "amdgcn", "amd", "amdhsa", ""},
      {"amdgcn-amd-amdhsa-", "amdgcn", "amd", "amdhsa", ""},
      {"a-b-c-d-e", "a", "b", "c", "d-e"},
      {"nvptx64", "nvptx64", "", "", ""},
      {"", "", "", "", ""},
      {"--", "", "", "", ""},
      {"-x", "", "x", "", ""},
  };
  for (const Case& c : cases) {
    const Triple triple(c.text);
    // The text must survive even where the components cannot tell two inputs apart:
    // "amdgcn-amd-amdhsa" with and without its final dash splits the same way but keeps a
    // different str().
    EXPECT_EQ(triple.str(), c.text);
    EXPECT_EQ(triple.archName(), c.arch) << c.text;
    EXPECT_EQ(triple.vendorName(), c.vendor) << c.text;
    EXPECT_EQ(triple.osName(), c.os) << c.text;
    EXPECT_EQ(triple.environmentName(), c.environment) << c.text;
  }
}

TEST(Triple, Architectures) {
  struct Case {
    std::string_view name;
    Arch arch;
  };
  // The rows up to "spirv64" are recognised, through the table or, for versioned ARM names,
  // through the prefix search. The rest must be unknown, each for its own reason: wrong case, a
  // dash for an underscore, a "v" without a digit, a character no version may hold, or a trailing
  // space that is not trimmed.
  const Case cases[] = {
      {"x86_64", Arch::X86_64},
      {"amd64", Arch::X86_64},
      {"i386", Arch::X86},
      {"i486", Arch::X86},
      {"i586", Arch::X86},
      {"i686", Arch::X86},
      {"aarch64", Arch::AArch64},
      {"arm64", Arch::AArch64},
      {"aarch64_be", Arch::AArch64BE},
      {"arm", Arch::Arm},
      {"armv7", Arch::Arm},
      {"armv7a", Arch::Arm},
      {"armv8.1a", Arch::Arm},
      {"armv6k", Arch::Arm},
      {"armeb", Arch::ArmBE},
      {"armebv7", Arch::ArmBE},
      {"thumb", Arch::Thumb},
      {"thumbv7em", Arch::Thumb},
      {"thumbeb", Arch::ThumbBE},
      {"powerpc", Arch::PowerPC},
      {"powerpc64", Arch::PowerPC64},
      {"powerpc64le", Arch::PowerPC64LE},
      {"ppc64le", Arch::PowerPC64LE},
      {"riscv32", Arch::RiscV32},
      {"riscv64", Arch::RiscV64},
      {"mips", Arch::Mips},
      {"mipsel", Arch::MipsEL},
      {"mips64", Arch::Mips64},
      {"mips64el", Arch::Mips64EL},
      {"s390x", Arch::SystemZ},
      {"sparc", Arch::Sparc},
      {"sparcv9", Arch::SparcV9},
      {"loongarch64", Arch::LoongArch64},
      {"wasm32", Arch::Wasm32},
      {"wasm64", Arch::Wasm64},
      {"amdgcn", Arch::AmdGcn},
      {"r600", Arch::R600},
      {"nvptx", Arch::Nvptx},
      {"nvptx64", Arch::Nvptx64},
      {"spirv", Arch::SpirV},
      {"spirv32", Arch::SpirV32},
      {"spirv64", Arch::SpirV64},
      {"", Arch::Unknown},
      {"foo", Arch::Unknown},
      {"X86_64", Arch::Unknown},
      {"x86-64", Arch::Unknown},
      {"i786x", Arch::Unknown},
      {"armv", Arch::Unknown},
      {"armx", Arch::Unknown},
      {"armv7_a", Arch::Unknown},
      {"amdgcn ", Arch::Unknown},
      {"gfx906", Arch::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseArch(c.name), c.arch) << "'" << c.name << "'";
    // The constructor is checked as well as parseArch, since it cuts the name out of a longer text
    // first. For "x86-64" the two see different names: parseArch gets it whole, while the triple's
    // architecture is only "x86". Both are unknown, so one expectation serves.
    const Triple triple(std::string(c.name) + "-unknown-linux");
    EXPECT_EQ(triple.isArchKnown(), c.arch != Arch::Unknown) << "'" << c.name << "'";
  }
}

TEST(Triple, Compatibility) {
  struct Case {
    std::string_view a, b;
    bool compatible;
  };
  // Aliases such as i386 and i686 are compatible, but armv7 and armv6 are not, although both parse
  // to Arch::Arm. The "foo" and "bar" rows cover the same spelling rule for unknown architectures,
  // and two empty triples match because all their parts are equal.
  const Case cases[] = {
      {"amdgcn-amd-amdhsa", "amdgcn-amd-amdhsa", true},
      {"amdgcn-amd-amdhsa", "amdgcn-amd-amdhsa-", true},
      {"i386-pc-linux-gnu", "i686-pc-linux-gnu", true},
      {"x86_64-unknown-linux-gnu", "amd64-unknown-linux-gnu", true},
      {"x86_64-unknown-linux-gnu", "x86_64-pc-linux-gnu", false},
      {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux", false},
      {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-musl", false},
      {"x86_64-unknown-linux-gnu", "i686-unknown-linux-gnu", false},
      {"amdgcn-amd-amdhsa", "amdgcn-amd-amdpal", false},
      {"nvptx64-nvidia-cuda", "nvptx-nvidia-cuda", false},
      {"armv7-none-eabi", "armv7-none-eabi", true},
      {"armv7-none-eabi", "armv6-none-eabi", false},
      {"foo-a-b", "foo-a-b", true},
      {"foo-a-b", "bar-a-b", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    const Triple a(c.a), b(c.b);
    EXPECT_EQ(a.isCompatibleWith(b), c.compatible) << c.a << " with " << c.b;
    // Compatibility is built from equality tests alone, so swapping the two triples must not
    // change the answer; each row is checked both ways.
    EXPECT_EQ(b.isCompatibleWith(a), c.compatible) << c.b << " with " << c.a;
  }
}

TEST(Triple, DarwinFamily) {
  struct Case {
    std::string_view text;
    bool darwin;
  };
  // Versions may follow the OS name, as in "macosx10.15", because only its beginning is compared.
  // An Apple vendor without an OS is not enough, and a lone "darwin" is read as the architecture,
  // which leaves the OS empty.
  const Case cases[] = {
      {"x86_64-apple-darwin", true},
      {"arm64-apple-macosx10.15", true},
      {"arm64-apple-macos11", true},
      {"arm64-apple-ios13.0", true},
      {"arm64-apple-tvos", true},
      {"armv7k-apple-watchos", true},
      {"x86_64-unknown-linux-gnu", false},
      {"x86_64-apple", false},
      {"darwin", false},
      {"x86_64-unknown-freebsd", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Triple(c.text).isDarwinFamilyOS(), c.darwin) << c.text;
}

TEST(Triple, DefaultTripleDescribesTheBuildMachine) {
  const Triple host = defaultTargetTriple();
  // This fails on a machine for which hostArch falls through to "unknown", a sign that its
  // architecture needs a branch there.
  EXPECT_TRUE(host.isArchKnown()) << host.str();
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
  // The full text is compared just for this one common platform; elsewhere the test checks only
  // the architecture and the Darwin answer.
  EXPECT_EQ(host.str(), "x86_64-unknown-linux-gnu");
#endif
#if defined(__APPLE__)
  EXPECT_TRUE(host.isDarwinFamilyOS());
#else
  // None of the non-Apple endings in hostVendorOsEnvironment has an OS that begins with a
  // Darwin-family name, including the "unknown" fallback.
  EXPECT_FALSE(host.isDarwinFamilyOS());
#endif
}

} // namespace
