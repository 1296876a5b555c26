// An output stream into a string, for tests and fuzz targets that look at what a handler or
// a compressor wrote.
//
// The tool itself always writes to files (support::FileOutputStream) or gathers views of its
// inputs. Header-only, so that the fuzz targets, which do not link the unit tests' library,
// can use it too.
#pragma once

#include "platform/output_stream.h"

#include <string>
#include <string_view>

namespace testsupport {

// Appends every write to `target`; a range of an input is copied like any other bytes.
class StringOutputStream final : public support::OutputStream {
public:
  explicit StringOutputStream(std::string& target) : target_(target) {}
  void write(std::string_view bytes) override { target_.append(bytes); }

private:
  std::string& target_;
};

} // namespace testsupport
