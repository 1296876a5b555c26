// The tool's version text, the one place a version line is composed.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The version number the build was configured with (BUNDLER_VERSION), e.g. "0.1.0".
std::string_view versionNumber();

// The full version text for a program, e.g. "bramo-offload-bundler version 0.1.0"; no line
// break at the end.
std::string fullVersionText(std::string_view toolName);

} // namespace support
