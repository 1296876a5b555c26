// zstd, loaded the first time a run compresses or decompresses.
//
// Most runs (bundling, unbundling, listing and verifying plain bundles) never touch zstd, yet
// a program linked against libzstd maps and relocates it at every start: a quarter of the time
// of a run on tiny inputs. So the programs do not link it. zstd_library.cpp defines every zstd
// function the code calls, with zstd.h's own prototypes; each looks up the library's function
// on its first call and forwards to it, as an import library would. The code calls zstd as if
// it were linked; a zstd function that has no definition there fails the link, and is added
// there beside the others.
//
// Whatever starts compressing or decompressing calls loadZstd first, so that a library that
// cannot be loaded is reported as such rather than as the failure of the first call.
#pragma once

#include "platform/error.h"

namespace support {

// The soname loaded: the library of zstd's stable interface, version 1.
inline constexpr const char* zstdLibraryName = "libzstd.so.1";

// Loads zstd unless it is loaded already (once per process, from any thread); fails, the same
// way every time, when the library cannot be loaded or is older than the zstd this program was
// built with.
Error loadZstd();

} // namespace support
