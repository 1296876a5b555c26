// The version text. BUNDLER_VERSION comes from the build so that the tool and its
// object-copy companion always report the same number.
#include "platform/version.h"

#ifndef BUNDLER_VERSION
#define BUNDLER_VERSION "unknown"
#endif

namespace support {

std::string_view versionNumber() {
  return BUNDLER_VERSION;
}

std::string fullVersionText(std::string_view toolName) {
  std::string text(toolName);
  text += " version ";
  text += versionNumber();
  return text;
}

} // namespace support
