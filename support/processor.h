// GPU processor names: the last piece of a target string such as
// hip-amdgcn-amd-amdhsa-gfx906 names the device's processor when it is one of these.
#pragma once

#include <string_view>

namespace support {

// Whether `name` is a known AMD GPU (gfx...) or NVIDIA GPU (sm_...) processor name,
// compared exactly; the empty name is none.
bool isKnownProcessor(std::string_view name);

} // namespace support
