// Archive unbundling: a static library of bundled objects into one device archive per
// requested target.
//
// Each member of the input archive is a bundle file, typically a host object carrying one
// bundle section per target. Every bundle whose ID suits a requested target (by the request's
// match rule, targets/target_match.h) becomes a member of that target's device archive, named
// after the input member and the bundle ID; host bundles are never extracted. Under
// target-ID matching a member gives each target at most one code object, its most specific.
// When asked, every member's bundle IDs are checked against the rules of a well-formed bundle
// file, and any violation refuses the whole input. The device archives are written, in
// -targets order, only after the whole input has been read.
#pragma once

#include "operations/run_request.h"
#include "formats/archive_writer.h"
#include "platform/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The first input is the archive; the i-th output receives the i-th target's device archive.
support::Error runArchiveUnbundle(const RunRequest& request);

// One bundle file of an input that device archives are made from: an archive member, or a
// bundle file embedded in a program or library.
struct BundleFileInInput {
  // How messages and -v name it: "lib.a(kernels.o)".
  std::string path;
  // Its bytes, a range of the input's buffer.
  std::string_view contents;
  // What -v calls it: "member".
  std::string_view noun;
  // The device member name of its code object with bundle ID `id` and processor `processor`.
  std::function<std::string(std::string_view id, std::string_view processor)> memberName;
};

// The bundle files of one input, in the order their code objects join the device archives.
class BundleFileSource {
public:
  virtual ~BundleFileSource() = default;
  // The next bundle file; nothing after the last.
  virtual support::Expected<std::optional<BundleFileInInput>> next() = 0;
  // Where a target that got no code object found none: "in heterogeneous archive library:
  // lib.a".
  virtual std::string whereNothingFound() const = 0;
};

// Every code object of `source`'s bundle files (read as the request's type) that suits a
// requested target, by the request's match rule, goes into that target's device archive, in
// order; host bundles never do. The archives are written only after the whole input has been
// read, all or none. `input` is the buffer every bundle file lies in.
support::Error unbundleIntoDeviceArchives(const RunRequest& request,
                                          support::MemoryBuffer& input,
                                          BundleFileSource& source);

// The archive format of the host: the Darwin variant of BSD archives on Darwin, iOS, macOS,
// tvOS and watchOS; GNU everywhere else.
support::ArchiveFormat hostArchiveFormat();

// The name under which a code object of `memberFileName` with bundle ID `bundleID` (whose
// processor is `processor`) is stored in a device archive: stem, "-", ID, stem again and an
// extension (".bc" for a processor containing "gfx", ".cubin" for "sm_", the member's own
// otherwise), with every ":" made "_". A name built from the ID could also hold "/" (which
// would let `ar x` write outside the current directory), a newline or a NUL byte (which no
// archive name can hold); each of those becomes "_" too.
std::string deviceMemberName(std::string_view memberFileName, std::string_view bundleID,
                             std::string_view processor);

// The extension of a code object for `processor` by the naming rule above: ".bc", ".cubin",
// or `otherwise`.
std::string_view codeObjectExtension(std::string_view processor, std::string_view otherwise);
// Every byte of `name` that an archive member name must not hold, as above, made "_".
void makeMemberNameSafe(std::string& name);
