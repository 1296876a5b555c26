// Target strings: how each text splits and what the tool concludes from it, as one table,
// and which bundled code objects suit which requested targets.
#include "targets/target_spec.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Rows cover the three ways a text can split: a generic processor name at the end, a known
// processor after the last "-", or no processor at all. Only the part before the first ":" is
// searched for the split, so "host-x86_64:-gfx906" has no processor and its suffix is dropped.
TEST(TargetSpec, Parsing) {
  struct Case {
    // `processor` includes the features and runs to the end of the text. In
    // "hip-gfx906-amd-amdhsa-gfx906" it starts at the first gfx906, so it overlaps the triple; a
    // generic name is taken from its own place at the end instead.
    std::string_view text, kind, triple, processor;
    // Kind and triple are judged apart: "host" has a known kind and no triple,
    // "foo-x86_64-unknown-linux-gnu" the reverse. `host` follows the kind alone, so it is true for
    // "host-foo" as well.
    bool kindKnown, tripleKnown, host;
  };
  const Case cases[] = {
      {"host-x86_64-unknown-linux-gnu", "host", "x86_64-unknown-linux-gnu", "", true, true, true},
      {"hip-amdgcn-amd-amdhsa-gfx906", "hip", "amdgcn-amd-amdhsa", "gfx906", true, true, false},
      {"hip-amdgcn-amd-amdhsa-gfx906:xnack+", "hip", "amdgcn-amd-amdhsa", "gfx906:xnack+", true,
       true, false},
      {"hipv4-amdgcn-amd-amdhsa--gfx90a:sramecc+:xnack-", "hipv4", "amdgcn-amd-amdhsa-",
       "gfx90a:sramecc+:xnack-", true, true, false},
      {"openmp-nvptx64-nvidia-cuda-sm_70", "openmp", "nvptx64-nvidia-cuda", "sm_70", true, true,
       false},
      {"openmp-x86_64-pc-linux-gnu:abc", "openmp", "x86_64-pc-linux-gnu", "", true, true, false},
      {"openmp-x86_64-pc-linux-gnu", "openmp", "x86_64-pc-linux-gnu", "", true, true, false},
      {"host", "host", "", "", true, false, true},
      {"bar", "bar", "", "", false, false, false},
      {"host-foo", "host", "foo", "", true, false, true},
      {"foo-x86_64-unknown-linux-gnu", "foo", "x86_64-unknown-linux-gnu", "", false, true, false},
      {"Host-x86_64-unknown-linux-gnu", "Host", "x86_64-unknown-linux-gnu", "", false, true, false},
      {"hip-gfx906-amd-amdhsa-gfx906", "hip", "gfx906-amd-amdhsa", "gfx906-amd-amdhsa-gfx906", true,
       false, false},
      {"hip-gfx906", "hip", "", "gfx906", true, false, false},
      {"gfx906", "gfx906", "", "", false, false, false},
      {"hip-amdgcn-amd-amdhsa-gfx906-", "hip", "amdgcn-amd-amdhsa-gfx906-", "", true, true, false},
      {"hip-amdgcn-amd-amdhsa-gfx9060", "hip", "amdgcn-amd-amdhsa-gfx9060", "", true, true, false},
      {"host-x86_64:-gfx906", "host", "x86_64", "", true, true, true},
      {"", "", "", "", false, false, false},
      {"-", "", "", "", false, false, false},
      {":", "", "", "", false, false, false},
      {"host-", "host", "", "", true, false, true},
      // Generic processors hold a "-" themselves; the whole name is the processor.
      {"hip-amdgcn-amd-amdhsa-gfx9-generic", "hip", "amdgcn-amd-amdhsa", "gfx9-generic", true, true,
       false},
      {"hip-amdgcn-amd-amdhsa-gfx9-4-generic", "hip", "amdgcn-amd-amdhsa", "gfx9-4-generic", true,
       true, false},
      {"hip-amdgcn-amd-amdhsa-gfx10-1-generic", "hip", "amdgcn-amd-amdhsa", "gfx10-1-generic", true,
       true, false},
      {"hip-amdgcn-amd-amdhsa-gfx10-3-generic", "hip", "amdgcn-amd-amdhsa", "gfx10-3-generic", true,
       true, false},
      {"hip-amdgcn-amd-amdhsa-gfx11-generic", "hip", "amdgcn-amd-amdhsa", "gfx11-generic", true,
       true, false},
      {"hip-amdgcn-amd-amdhsa-gfx12-generic", "hip", "amdgcn-amd-amdhsa", "gfx12-generic", true,
       true, false},
      {"hipv4-amdgcn-amd-amdhsa--gfx10-3-generic:xnack+", "hipv4", "amdgcn-amd-amdhsa-",
       "gfx10-3-generic:xnack+", true, true, false},
      {"hip-gfx9-generic", "hip", "", "gfx9-generic", true, false, false},
      {"-gfx9-generic", "", "", "gfx9-generic", false, false, false},
      // Its own place, not an earlier copy of the name.
      {"hip-gfx9-generic-amd-gfx9-generic", "hip", "gfx9-generic-amd", "gfx9-generic", true, false,
       false},
      // Near misses: no "-" before the name, a family that does not exist, a name cut short.
      {"gfx9-generic", "gfx9", "generic", "", false, false, false},
      {"hip-amdgcn-amd-amdhsa-gfx10-2-generic", "hip", "amdgcn-amd-amdhsa-gfx10-2-generic", "",
       true, true, false},
      {"hip-amdgcn-amd-amdhsa-gfx9-generic-", "hip", "amdgcn-amd-amdhsa-gfx9-generic-", "", true,
       true, false},
      {"hip-amdgcn-amd-amdhsa-xgfx9-generic", "hip", "amdgcn-amd-amdhsa-xgfx9-generic", "", true,
       true, false},
      {"hip-amdgcn-amd-amdhsa-generic", "hip", "amdgcn-amd-amdhsa-generic", "", true, true, false},
      // AMD-flavoured SPIR-V, with an empty environment.
      {"hip-spirv64-amd-amdhsa--amdgcnspirv", "hip", "spirv64-amd-amdhsa-", "amdgcnspirv", true,
       true, false},
      {"hip-spirv64-amd-amdhsa-amdgcnspirv", "hip", "spirv64-amd-amdhsa", "amdgcnspirv", true, true,
       false},
      {"openmp-spirv32-unknown-unknown", "openmp", "spirv32-unknown-unknown", "", true, true,
       false},
      {"openmp-spirv-unknown-unknown", "openmp", "spirv-unknown-unknown", "", true, true, false},
  };
  for (const Case& c : cases) {
    // The spec views into this string, so it has to live until the last check of the row.
    const std::string text(c.text);
    const TargetSpec spec = parseTargetSpec(text);
    EXPECT_EQ(spec.offloadKind, c.kind) << c.text;
    // The triple keeps its text as written, including the trailing "-" that a double dash before
    // the processor leaves: "amdgcn-amd-amdhsa--gfx90a" gives "amdgcn-amd-amdhsa-".
    EXPECT_EQ(spec.triple.str(), c.triple) << c.text;
    EXPECT_EQ(spec.processor, c.processor) << c.text;
    // Kinds are compared with case, so "Host" is unknown.
    EXPECT_EQ(spec.kindIsKnown(), c.kindKnown) << c.text;
    EXPECT_EQ(spec.tripleIsKnown(), c.tripleKnown) << c.text;
    EXPECT_EQ(spec.isHostTarget(), c.host) << c.text;
  }
}

// Compares addresses, not contents: equal text in a copy would fail. Callers rely on this when
// they keep the parsed string alive in place of the spec's parts.
TEST(TargetSpec, ViewsPointIntoTheParsedText) {
  const std::string text = "hip-amdgcn-amd-amdhsa-gfx906:xnack+";
  const TargetSpec spec = parseTargetSpec(text);
  EXPECT_EQ(spec.offloadKind.data(), text.data());
  // 22 is the length of "hip-amdgcn-amd-amdhsa-": 4 + 7 + 4 + 7.
  EXPECT_EQ(spec.processor.data(), text.data() + 22);
  // The view must end where the text ends, so the ":xnack+" after the name belongs to it.
  EXPECT_EQ(spec.processor.data() + spec.processor.size(), text.data() + text.size());

  // A generic name takes another branch of the parser, which counts back from the end of the head:
  // 37 characters less the 15 of gfx10-3-generic gives 22 again.
  const std::string generic = "hip-amdgcn-amd-amdhsa-gfx10-3-generic:xnack-";
  const TargetSpec genericSpec = parseTargetSpec(generic);
  EXPECT_EQ(genericSpec.offloadKind.data(), generic.data());
  EXPECT_EQ(genericSpec.processor.data(), generic.data() + 22);
  EXPECT_EQ(genericSpec.processor.data() + genericSpec.processor.size(),
            generic.data() + generic.size());
}

// The exact rule: kind and processor text must be equal, while triples need only be compatible.
// That is why an empty environment and i386 against i686 match, but xnack+ against no feature does
// not.
TEST(TargetSpec, CodeObjectMatching) {
  struct Case {
    std::string_view codeObject, requested;
    bool matches;
  };
  const Case cases[] = {
      {"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906", true},
      {"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa--gfx906", true},
      {"hip-amdgcn-amd-amdhsa-gfx906", "hipv4-amdgcn-amd-amdhsa-gfx906", false},
      {"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx908", false},
      {"hip-amdgcn-amd-amdhsa-gfx906:xnack+", "hip-amdgcn-amd-amdhsa-gfx906", false},
      {"hip-amdgcn-amd-amdhsa-gfx906:xnack+", "hip-amdgcn-amd-amdhsa-gfx906:xnack+", true},
      {"hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdpal-gfx906", false},
      {"openmp-x86_64-pc-linux-gnu", "openmp-x86_64-pc-linux-gnu-sm_70", false},
      {"openmp-nvptx64-nvidia-cuda-sm_70", "openmp-nvptx64-nvidia-cuda", false},
      {"openmp-i386-pc-linux-gnu", "openmp-i686-pc-linux-gnu", true},
      {"host-x86_64-unknown-linux-gnu", "host-x86_64-unknown-linux-gnu", true},
      {"Hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906", false},
  };
  for (const Case& c : cases) {
    const std::string codeObject(c.codeObject), requested(c.requested);
    // The code object is the receiver and the request the argument; each row is tried in that
    // direction only.
    EXPECT_EQ(parseTargetSpec(codeObject).codeObjectMatches(parseTargetSpec(requested)), c.matches)
        << c.codeObject << " for " << c.requested;
  }
}

} // namespace
