// The quox-objcopy built with this tool, as the object handler recognises it.
//
// An object bundle is a copy of the host object with sections added, which quox-objcopy
// makes. When the program the tool would run for that is the quox-objcopy of its own build,
// the tool does the same work in its own process instead (formats/object_copy.h), sparing a
// second process on every translation unit of a build. "Its own" means the program's build
// ID (formats/build_id.h), a hash that GNU ld computes over the whole linked program, is the
// one recorded here when this tool was linked: another version, another build, a wrapper
// script or GNU objcopy under that name all differ, and run as a child as before.
#pragma once

#include <string_view>

// The build ID of the quox-objcopy linked with this tool, in lowercase hex; empty when that
// link recorded none, so that no program is taken for it. The build generates its definition
// (handlers/own_objcopy.cpp.in) once quox-objcopy is linked.
std::string_view ownObjcopyBuildID();
