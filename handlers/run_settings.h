// What the command line asked of one run, as the front end checked it: the one record that
// the operations and the writers read.
//
// The front end parses each value once, checks it, and stores it here; the request that
// carries this record down (operations/run_request.h) adds only what it derives from the
// targets. Writers keep a reference to the record for as long as they write, so nothing is
// copied field by field on the way down. The types carry what the checks established: a
// known file type, an alignment that cannot be 0, targets that are valid and distinct.
#pragma once

#include "formats/compressed_envelope.h"
#include "platform/verbose_log.h"
#include "targets/target_match.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What -list prints: the IDs alone (plain), or every bundle's details for people (table) or
// programs (json).
enum class ListFormat { Plain, Table, Json };

// Every value of the command line the run reads, each parsed once and checked.
struct RunSettings {
  // The -type value: a known file type, which names the reader or writer the files get.
  std::string type;
  // Target strings as given; in bundling and unbundling modes valid and distinct. In
  // bundling they are the bundle IDs: the i-th input belongs to the i-th.
  std::vector<std::string> targets;
  // Standard input ("-") at most once among the inputs.
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  BundleAlignment alignment;
  bool allowMissingBundles = false;
  // Archive unbundling: how code objects are matched to the targets (-match), and whether
  // every member's bundle IDs are checked first (-check-input-archive).
  MatchMode match = MatchMode::Exact;
  bool checkInputArchive = false;
  ListFormat listFormat = ListFormat::Plain;
  // -embedded: the inputs are programs, libraries or object files, and the bundles are the
  // binary bundle files their sections carry (listing, unbundling, verifying).
  bool embedded = false;
  // -###: show the external command instead of running it.
  bool printCommandsOnly = false;
  // argv[0] as the tool was started; quox-objcopy is looked for beside it when it names a
  // directory, then beside the running executable, then on PATH.
  std::string toolPath;
  // -compress (at -compression-level): how bundling compresses; nothing for plain bundles.
  // The binary form is then one compressed envelope, and each device section of an object
  // bundle holds one. Reading needs no setting: it recognises compressed bundles by
  // themselves.
  std::optional<support::CompressionSettings> compression;
  // -v: where each step is reported (silent without it), and where -### shows its commands.
  support::VerboseLog log;
  // The running executable with links resolved, for object bundling that looks for
  // quox-objcopy; empty when unknown and in every other run.
  std::string executablePath;
  // -objcopy: the object-copy program to run, used as given; empty to search.
  std::string objcopyPath;
};
