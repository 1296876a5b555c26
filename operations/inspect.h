// Inspection: what a bundle file holds, bundle by bundle, for the detailed listings.
//
// Users of a GPU toolchain want to know more of a bundle than its IDs: where each bundle lies
// and how big it is, whether it is compressed, what kind of code it holds (is the gfx90a
// bundle really an AMDGPU object?) and a hash to compare it with a build's other outputs.
// inspectInput gathers exactly that in one pass over the input; formatting it as a table or
// a JSON document is operations/listing_format.h's business.
#pragma once

#include "formats/payload_kind.h"
#include "handlers/bundle_reader.h"
#include "handlers/embedded_bundles.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sizes of a compressed envelope.
struct EnvelopeSizes {
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
};

struct BundleDetail {
  // The ID's bytes as stored.
  std::string id;
  // Where the stored bytes lie, in the bundle file that holds the bundle (for a compressed
  // bundle file: in its uncompressed bytes).
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // An object bundle's host section, the one placeholder byte that stands for the object:
  // the payload is then the whole object.
  bool hostPlaceholder = false;
  // When the stored bytes are a compressed envelope.
  std::optional<EnvelopeSizes> compressed;
  // What unbundling this target yields: its kind and its XXH3-64 hash.
  support::PayloadInfo payload;
  std::uint64_t hash = 0;
};

// One bundle file: the input itself, or one member of an archive.
struct BundleFileDetail {
  BundleForm form = BundleForm::Binary;
  std::uint64_t size = 0;
  // When the whole bundle file is a compressed envelope; the bundles' offsets then lie in
  // its uncompressed bytes.
  std::optional<EnvelopeSizes> envelope;
  std::vector<BundleDetail> bundles;
};

struct MemberDetail {
  std::string name;
  // Where the member's header starts in the archive.
  std::uint64_t headerOffset = 0;
  BundleFileDetail file;
};

// A bundle file embedded in a section of a program, library or object file.
struct EmbeddedDetail {
  std::string section;
  // Where the bundle file begins in the input.
  std::uint64_t fileOffset = 0;
  BundleFileDetail file;
};

struct InputDetail {
  std::string name;
  std::string type;
  std::uint64_t size = 0;
  // For -type=a on an archive: its members, and `file` says nothing.
  bool archive = false;
  BundleFileDetail file;
  std::vector<MemberDetail> members;
  // For -embedded: the bundle files found in its sections, in file order, and `file` says
  // nothing.
  bool embedded = false;
  std::vector<EmbeddedDetail> embeddedBundles;
};

// The details of `input`, named `name`, read as a file of type `type` ("a": an archive whose
// members are bundle files, when it is one). Fails for an unknown type, a damaged compressed
// envelope, a malformed archive or a walk that fails, naming the input.
support::Expected<InputDetail> inspectInput(std::string_view name, std::string_view type,
                                            const support::MemoryBuffer& input);

// The details of the bundles `scan` found in the input `name` (read as -type=`type`).
// Fails for a damaged compressed bundle or a walk that fails, naming the bundle by its place.
support::Expected<InputDetail> inspectEmbedded(std::string_view name, std::string_view type,
                                               std::uint64_t size,
                                               const embedded::EmbeddedScan& scan);

// "binary", "text" or "object".
std::string_view formName(BundleForm form);
