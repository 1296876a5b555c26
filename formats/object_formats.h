// Opening an object file by the format its first bytes name: the one place that knows every
// object format the tool reads and writes.
#pragma once

#include "formats/object_file.h"

#include <memory>
#include <string_view>

namespace support {

// Opens `bytes`, which must outlive the object, by the format its first bytes name. Fails for
// anything that is no object file ("not an object file") and for a malformed one.
Expected<std::unique_ptr<ObjectFile>> openObjectFile(std::string_view bytes);

} // namespace support
