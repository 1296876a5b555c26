// Target strings: the names of bundles, such as host-x86_64-unknown-linux-gnu or
// hip-amdgcn-amd-amdhsa-gfx906:xnack+.
//
// A target string is an offload kind ("host", "openmp", "hip", "hipv4"), a "-", a target
// triple and, for GPU code, another "-" and a processor name that may carry a ":" and a
// features text. The same texts name the -targets of a command line and the bundles
// stored in a bundled file. A TargetSpec splits one of them; the kind and the processor
// are views into the parsed text, which the caller keeps alive, and only the triple owns
// a copy.
#pragma once

#include "targets/triple.h"

#include <string_view>

struct TargetSpec {
  std::string_view offloadKind;
  Triple triple;
  // From the processor name to the end of the target string (features included), or empty.
  std::string_view processor;

  bool kindIsKnown() const;
  // The triple is not empty and names a known architecture.
  bool tripleIsKnown() const;
  bool isHostTarget() const { return offloadKind == "host"; }
  // Whether a code object with this target suits the `requested` one: the same kind, a
  // compatible triple and the same processor with the same features.
  bool codeObjectMatches(const TargetSpec& requested) const;
};

// Never fails: what is wrong with a text shows in kindIsKnown and tripleIsKnown.
TargetSpec parseTargetSpec(std::string_view text);
