// Unbundling the bundles embedded in a program or library (-unbundle -embedded): one device
// archive per requested target, as archive unbundling makes them.
//
// A fat binary carries one bundle file per translation unit, so a target's code is spread
// over many of them; each embedded bundle that holds code for the target (by the request's
// match rule, host bundles never) gives its device archive one member, in file order, named
// after the input and the bundle's file offset: "app@8192-hip-amdgcn-amd-amdhsa-gfx906.bc".
#pragma once

#include "operations/run_request.h"
#include "platform/error.h"

#include <cstdint>
#include <string>
#include <string_view>

// The first input is the program or library; the i-th output receives the i-th target's
// device archive.
support::Error runEmbeddedUnbundle(const RunRequest& request);

// The device member name of the code object with bundle ID `bundleID` (processor
// `processor`) of the bundle at `fileOffset` in the file `inputFileName`: the file name,
// "@", the offset, "-", the ID and the extension of the archive naming rule (".bc", ".cubin",
// none otherwise), made safe as archive member names are.
std::string embeddedMemberName(std::string_view inputFileName, std::uint64_t fileOffset,
                               std::string_view bundleID, std::string_view processor);
