// The one interface every bundle file format implements, and the one walk over a file's
// bundles.
//
// A handler serves exactly one input (unbundling, listing, one archive member) or one
// output (bundling) and is discarded afterwards. A reading handler is made for its input
// and keeps it; a writing handler is made with everything the format needs to know about
// the run (the bundle IDs, the alignment, how to run quox-objcopy). The operations never
// look at a format themselves: they read through walkBundles and write through the fixed
// sequence emitHeader once, then per target emitBundleStart, emitBundle, emitBundleEnd.
// Handlers never print and never exit; every failure is a returned error value.
#pragma once

#include "formats/compressed_envelope.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"
#include "platform/output_stream.h"
#include "platform/verbose_log.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The 24 bytes that open a binary bundle file, begin every bundle section name of an
// object file and form the core of the text markers.
inline constexpr std::string_view offloadBundleMagic = "__BRAMO_OFFLOAD_BUNDLE__";

// The alignment of every bundle of a binary bundle file; at least 1 by construction, so the
// writer never has to ask.
class BundleAlignment {
public:
  // Nothing for 0, which aligns nothing to anything.
  static std::optional<BundleAlignment> of(std::uint32_t bytes) {
    if (bytes == 0)
      return std::nullopt;
    return BundleAlignment(bytes);
  }
  BundleAlignment() = default;
  std::uint32_t bytes() const { return bytes_; }

private:
  explicit BundleAlignment(std::uint32_t bytes) : bytes_(bytes) {}
  std::uint32_t bytes_ = 1;
};

// How an object bundle is assembled: the object-copy program adds one section per target to
// a copy of the host object, so it needs the files by name, not their bytes.
struct ObjectBundleSettings {
  // The object-copy program named on the command line; empty to search for quox-objcopy.
  std::string objcopyPath;
  // The tool's argv[0], and the running executable with links resolved (empty when
  // unknown). quox-objcopy is looked for in the directory of argv[0] when it names one, then
  // beside the executable, then on PATH.
  std::string toolPath;
  std::string executablePath;
  // Every input's file name, in target order; the host's is the object that is copied.
  std::span<const std::string> inputNames;
  std::string outputName;
  // Print the object-copy command on standard error instead of running it.
  bool printCommandsOnly = false;
  // Where the command run and how it ended are reported (-v).
  support::VerboseLog log;
};

// What a writing handler learns about the run when it is made.
struct WriteSettings {
  // The bundle IDs, in target order: the i-th input belongs to the i-th ID.
  std::span<const std::string> bundleIDs;
  // Position of the host target among them, if any.
  std::optional<std::size_t> hostIndex;
  BundleAlignment alignment;
  ObjectBundleSettings object;
  // -compress: the binary form is written as one compressed envelope, and each device
  // section of an object bundle holds one (formats/compressed_envelope.h).
  std::optional<support::CompressionSettings> compression;
};

// The three on-disk forms of a bundle file.
enum class BundleForm { Binary, Text, Object };

// Where one bundle keeps its contents in the input, for inspection.
struct StoredBundle {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // The host section of an object bundle holds one placeholder byte that stands for the
  // whole object carrying it: unbundling the host target yields the input itself.
  bool hostPlaceholder = false;
};

// One structural fault of an input, for -verify: where it lies, in the form's own terms
// ("header entry 2 at byte 88", "byte 4096"), and what is wrong there.
struct StructureProblem {
  std::string place;
  std::string what;
};

class FileHandler {
public:
  // The next bundle's ID, or std::nullopt when there are no more bundles.
  using ScanResult = support::Expected<std::optional<std::string_view>>;

  virtual ~FileHandler() = default;

  virtual BundleForm form() const = 0;

  // Reading. scanHeader once, then scanBundleStart until it yields no more bundles; after
  // an ID, extractBundle and scanBundleEnd when the bundle is wanted, skipBundle to step over
  // its contents, or nothing (the next scan then starts right after the ID). IDs are views
  // valid while the handler and its input live. walkBundles runs this sequence.
  virtual support::Error scanHeader() = 0;
  virtual ScanResult scanBundleStart() = 0;
  virtual support::Error extractBundle(support::OutputStream& out) = 0;
  virtual support::Error scanBundleEnd() = 0;
  virtual support::Error skipBundle() { return support::Error::success(); }
  // The walk is over: no more bundles, or the caller stopped. A reader that can vouch for its
  // input only once it has read all of it (a compressed bundle, whose hash covers every byte)
  // reads and checks the rest here, so that the run fails instead of passing off outputs
  // made from damaged bytes.
  virtual support::Error endScan() { return support::Error::success(); }
  // Whether the walk so far has met a compressed bundle, whose bytes are vouched for only by
  // a hash: what was read of an input that then failed is trusted only without one.
  virtual bool metCompressedBundle() const { return false; }
  // How many bytes extracting the bundle that scanBundleStart yielded last would write, found
  // without moving the scan (for -v); nothing when the format cannot say.
  virtual std::optional<std::uint64_t> bundleSize() const { return std::nullopt; }

  // Inspection. Where the bundle found last keeps its contents; the read position stays.
  virtual support::Expected<StoredBundle> locateBundle() = 0;
  // The faults of the input that the walk passes over in silence (header entries it drops,
  // markers without their partner, bundles that overlap), in file order. Independent of the
  // walk: it may be called at any time on a reading handler (on a compressed binary input,
  // once scanHeader has run).
  virtual std::vector<StructureProblem> checkStructure() = 0;

  // Whether this writer has a regular output written by its name by another program (the
  // object form: quox-objcopy writes it, atomically), so the operation must not create it.
  // Such a writer gets a stream that is not open for a regular output, and an open one to
  // copy its result into for any other output (standard output, a device, a pipe).
  virtual bool writesOutputByName() const { return false; }

  // Writing, in this order: emitHeader with every input in target order, then per target
  // emitBundleStart, emitBundle with that target's input, emitBundleEnd.
  virtual support::Error emitHeader(support::FileOutputStream& out,
                                    std::span<const support::MemoryBuffer* const> inputs) = 0;
  virtual support::Error emitBundleStart(support::FileOutputStream& out,
                                         std::string_view bundleID) = 0;
  virtual support::Error emitBundle(support::FileOutputStream& out,
                                    const support::MemoryBuffer& input) = 0;
  virtual support::Error emitBundleEnd(support::FileOutputStream& out,
                                       std::string_view bundleID) = 0;
  // Whether the emit calls put the bundles into the output; not so for an object bundle
  // whose object-copy command was only printed (-###).
  virtual bool writesBundles() const { return true; }
};

// What the caller of walkBundles wants after a bundle: go on with the next (the search
// starts after what has been read of this one, so a bundle left unread may still hold the
// next one), step over this bundle's contents first, or stop the walk.
enum class WalkStep { Next, SkipContents, Stop };

// One bundle met by walkBundles; extract copies its contents (then moves past its end), at
// most once.
class BundleInWalk {
public:
  BundleInWalk(FileHandler& handler, std::string_view id) : handler_(handler), id_(id) {}
  std::string_view id() const { return id_; }
  // The bundle's size before it is extracted (FileHandler::bundleSize).
  std::optional<std::uint64_t> size() const { return handler_.bundleSize(); }
  // Where the bundle's contents lie in the input.
  support::Expected<StoredBundle> stored() const { return handler_.locateBundle(); }
  support::Error extract(support::OutputStream& out);
  bool extracted() const { return extracted_; }

private:
  FileHandler& handler_;
  std::string_view id_;
  bool extracted_ = false;
};

using BundleVisitor = std::function<support::Expected<WalkStep>(BundleInWalk&)>;

// The one walk over an input's bundles, for listing, unbundling and archive unbundling:
// scanHeader, then `visit` for each bundle in file order until there are no more, `visit`
// says stop, or something fails, then endScan; the first failure is returned unchanged.
support::Error walkBundles(FileHandler& handler, const BundleVisitor& visit);

// The handler that reads `input` as a file of type `type` ("-type"); for types "o" and "a"
// the input decides between the object and the binary form. `input` must outlive the
// handler. Fails for an unknown type (invalid-argument code).
support::Expected<std::unique_ptr<FileHandler>>
makeBundleReader(std::string_view type, const support::MemoryBuffer& input);

// The handler that writes a bundle file of type `type`; for types "o" and "a" the host
// input `decidingInput` chooses the form. Fails for an unknown type.
support::Expected<std::unique_ptr<FileHandler>>
makeBundleWriter(std::string_view type, const support::MemoryBuffer& decidingInput,
                 const WriteSettings& settings);
