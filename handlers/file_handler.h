// The one interface every bundle file format implements.
//
// A handler serves exactly one input (unbundling, listing, one archive member) or one
// output (bundling) and is discarded afterwards. The operations never look at a format
// themselves: they get a handler from makeFileHandler and drive it through a fixed call
// sequence. Reading: scanHeader once, then scanBundleStart until it yields no more bundles,
// with extractBundle/scanBundleEnd (unbundling, archive members) or onBundleListed
// (listing) after an ID. Writing: emitHeader once with every input, then per target
// emitBundleStart, emitBundle, emitBundleEnd. Handlers never print and never exit; every
// failure is a returned error value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "support/error.h"
#include "support/memory_buffer.h"
#include "support/output_stream.h"

// The 24 bytes that open a binary bundle file, begin every bundle section name of an
// object file and form the core of the text markers.
inline constexpr std::string_view offloadBundleMagic = "__BRAMO_OFFLOAD_BUNDLE__";

class FileHandler {
public:
  struct BundleInfo {
    // Valid while the handler and its input buffer live.
    std::string_view bundleID;
  };

  using Input = support::MemoryBuffer;
  // The next bundle's ID, or std::nullopt when there are no more bundles.
  using ScanResult = support::Expected<std::optional<std::string_view>>;

  virtual ~FileHandler() = default;

  virtual support::Error scanHeader(const Input& input) = 0;
  virtual ScanResult scanBundleStart(const Input& input) = 0;
  virtual support::Error scanBundleEnd(const Input& input) = 0;
  virtual support::Error extractBundle(support::OutputStream& out, const Input& input) = 0;
  virtual support::Error emitHeader(support::FileOutputStream& out,
                                    std::span<const Input* const> inputs) = 0;
  virtual support::Error emitBundleStart(support::FileOutputStream& out,
                                         std::string_view bundleID) = 0;
  virtual support::Error emitBundleEnd(support::FileOutputStream& out,
                                       std::string_view bundleID) = 0;
  virtual support::Error emitBundle(support::FileOutputStream& out, const Input& input) = 0;

  // scanHeader, then every bundle ID on standard output, one per line. No handler replaces
  // it.
  virtual support::Error listBundleIDs(const Input& input);
  // Called after each listed ID so the handler can step over the bundle's contents.
  virtual support::Error onBundleListed(const Input& input, const BundleInfo& info);

  // Calls `visitor` for each bundle from the current read position on; stops at the first
  // error. Does not call scanHeader.
  support::Error visitBundles(const Input& input,
                              const std::function<support::Error(const BundleInfo&)>& visitor);
};

// The handler for the -type option's value; for types "o" and "a" the input decides between
// the object and the binary form. Fails for an unknown type (invalid-argument code).
support::Expected<std::unique_ptr<FileHandler>> makeFileHandler(const support::MemoryBuffer& input);

// An ObjectFileHandler when `input` is an object file, else a BinaryFileHandler.
std::unique_ptr<FileHandler> makeObjectOrBinaryHandler(const support::MemoryBuffer& input);

// The listing operation (-list).
support::Error runList();
