// The checks a run's list of target strings must pass before anything is read or written.
//
// A bundle file holds one bundle per target, found by its ID, so the targets of one run must
// be distinct texts; and each must name an offload kind and a triple the tool knows, since
// those decide how its code object is matched later.
#pragma once

#include "platform/error.h"
#include "targets/target_spec.h"

#include <span>
#include <string>

// The first duplicate text or target with an unknown kind or triple among `texts` (parsed
// as `targets`, in the same order) fails, with an invalid-argument error.
support::Error validateTargets(std::span<const std::string> texts,
                               std::span<const TargetSpec> targets);
