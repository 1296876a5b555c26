// Reading a bundle file: the interface every form's reader implements, and the one walk over
// a file's bundles.
//
// A reader serves exactly one input (unbundling, listing, verifying, one archive member) and
// is discarded afterwards; it is made for its input and keeps it. The operations never look
// at a form themselves: they read through walkBundles, ask a bundle where its bytes lie
// (locateBundle) and the reader what its walk passes over (checkStructure). Readers never
// print and never exit; every failure is a returned error value.
#pragma once

#include "platform/error.h"
#include "platform/output_stream.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What the index of an indexed compressed bundle file records of one bundle (whose stored
// offset and size are then those of its frame), so that inspection decompresses nothing.
struct IndexedBundle {
  std::uint64_t uncompressedSize = 0;
  std::uint64_t contentHash = 0;
  // The contents' first bytes, at most what payload kinds look at.
  std::string_view probe;
};

// One structural fault of an input, for -verify: where it lies, in the form's own terms
// ("header entry 2 at byte 88", "byte 4096"), and what is wrong there.
struct StructureProblem {
  std::string place;
  std::string what;
};

class BundleReader {
public:
  // The next bundle's ID, or std::nullopt when there are no more bundles.
  using ScanResult = support::Expected<std::optional<std::string_view>>;

  virtual ~BundleReader() = default;

  virtual BundleForm form() const = 0;

  // scanHeader once, then scanBundleStart until it yields no more bundles; after an ID,
  // extractBundle and scanBundleEnd when the bundle is wanted, skipBundle to step over its
  // contents, or nothing (the next scan then starts right after the ID). IDs are views valid
  // while the reader and its input live. walkBundles runs this sequence.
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
  // without moving the scan (for -v); nothing when the form cannot say.
  virtual std::optional<std::uint64_t> bundleSize() const { return std::nullopt; }
  // The same when it is known without reading the contents (what an output reserves ahead);
  // nothing when only reading them would tell, as for a text bundle in a file, whose
  // extraction reads them once anyway.
  virtual std::optional<std::uint64_t> bundleSizeAhead() const { return bundleSize(); }

  // Where the bundle found last keeps its contents; the read position stays.
  virtual support::Expected<StoredBundle> locateBundle() = 0;
  // What an index records of the bundle found last, when the form has one.
  virtual std::optional<IndexedBundle> indexedBundle() const { return std::nullopt; }
  // The faults of the input that the walk passes over in silence (header entries it drops,
  // markers without their partner, bundles that overlap), in file order. Independent of the
  // walk: it may be called at any time (on a compressed binary input, once scanHeader has
  // run).
  virtual std::vector<StructureProblem> checkStructure() = 0;
};

// What the caller of walkBundles wants after a bundle: go on with the next (the search
// starts after what has been read of this one, so a bundle left unread may still hold the
// next one), step over this bundle's contents first, or stop the walk.
enum class WalkStep { Next, SkipContents, Stop };

// One bundle met by walkBundles; extract copies its contents (then moves past its end), at
// most once.
class BundleInWalk {
public:
  BundleInWalk(BundleReader& reader, std::string_view id) : reader_(reader), id_(id) {}
  std::string_view id() const { return id_; }
  // The bundle's size before it is extracted (BundleReader::bundleSize).
  std::optional<std::uint64_t> size() const { return reader_.bundleSize(); }
  // Its size when known without reading the contents (BundleReader::bundleSizeAhead).
  std::optional<std::uint64_t> sizeAhead() const { return reader_.bundleSizeAhead(); }
  // Where the bundle's contents lie in the input.
  support::Expected<StoredBundle> stored() const { return reader_.locateBundle(); }
  std::optional<IndexedBundle> indexed() const { return reader_.indexedBundle(); }
  support::Error extract(support::OutputStream& out);
  bool extracted() const { return extracted_; }

private:
  BundleReader& reader_;
  std::string_view id_;
  bool extracted_ = false;
};

using BundleVisitor = std::function<support::Expected<WalkStep>(BundleInWalk&)>;

// The one walk over an input's bundles, for listing, unbundling and archive unbundling:
// scanHeader, then `visit` for each bundle in file order until there are no more, `visit`
// says stop, or something fails, then endScan; the first failure is returned unchanged.
support::Error walkBundles(BundleReader& reader, const BundleVisitor& visit);
