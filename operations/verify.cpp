// Verification: per input, the format's own structural checks, then one walk over its
// bundles for what concerns the bundles themselves (their IDs, their compressed contents).
#include "operations/verify.h"

#include "formats/archive_reader.h"
#include "formats/compressed_envelope.h"
#include "formats/indexed_envelope.h"
#include "formats/utf8.h"
#include "formats/zstd_library.h"
#include "handlers/binary_format.h"
#include "handlers/bundle_types.h"
#include "operations/embedded_input.h"
#include "platform/memory_buffer.h"
#include "targets/bundle_id_check.h"
#include "targets/target_spec.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Decompressed bytes are checked, not kept.
class DiscardSink final : public support::OutputStream {
public:
  void write(std::string_view) override {}
};

// What verification finds, in the order it is reported. A fault is what makes a file
// unsound: reading it fails or gives a wrong result, or no bundling run could have made it
// (an ID that names no valid target). A warning is an ID that bundling accepts but that
// breaks a rule well-formed target IDs follow (features in order, each with its sign):
// unbundling it works, so the file stays sound.
class Findings {
public:
  // Findings that go to standard error as they come, after `program`, in chunks.
  explicit Findings(std::string_view program) : program_(program), streaming_(true) {}
  // Findings held until they are appended to another Findings.
  Findings() = default;

  void fault(std::string_view where, std::string_view place, std::string_view what) {
    add(false, where, place, what);
  }
  void warning(std::string_view where, std::string_view place, std::string_view what) {
    add(true, where, place, what);
  }
  // A failure of a reader, whose message names the file (or member) already.
  void add(const support::Error& error) {
    for (const support::ErrorInfo& item : error.items())
      keep({false, item.message});
  }
  // A failure of a check that named its subject "'<where>': ..." (the envelope's checks), as
  // a finding at `place` in the same form as the others.
  void addNamed(std::string_view where, std::string_view place, const support::Error& error) {
    const std::string prefix = "'" + std::string(where) + "': ";
    for (const support::ErrorInfo& item : error.items()) {
      std::string_view what = item.message;
      if (what.starts_with(prefix))
        what.remove_prefix(prefix.size());
      fault(where, place, what);
    }
  }
  void append(Findings&& other) {
    for (Finding& finding : other.held_)
      keep(std::move(finding));
    other.held_.clear();
  }
  // Writes what is held to standard error, one line per finding, and lets it go.
  void report() {
    std::string chunk;
    for (const Finding& finding : held_)
      support::appendReportLine(chunk, program_, finding.warning, finding.message);
    std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    held_.clear();
  }
  bool faultFound() const { return faultFound_; }
  // Whether zstd can be loaded, asked where the first compressed bundle is met: a library
  // that cannot be is no fault of any file, so it is reported once, alone, and ends the run.
  bool zstdUsable() {
    if (stopped_)
      return false;
    if (support::Error error = support::loadZstd()) {
      add(error);
      stopped_ = true;
      return false;
    }
    return true;
  }
  bool stopped() const { return stopped_; }

private:
  struct Finding {
    bool warning;
    std::string message;
  };
  // "'<where>': <place>: <what>", as every message of the tool names its file.
  void add(bool warning, std::string_view where, std::string_view place, std::string_view what) {
    std::string message = "'";
    message += where;
    message += "': ";
    if (!place.empty()) {
      message += place;
      message += ": ";
    }
    message += what;
    keep({warning, std::move(message)});
  }
  // A file can hold a finding per bundle, millions of them: a streaming Findings holds a
  // few hundred lines at most, so memory stays that of the file's index.
  void keep(Finding finding) {
    faultFound_ = faultFound_ || !finding.warning;
    held_.push_back(std::move(finding));
    if (streaming_ && held_.size() >= 512)
      report();
  }

  std::string_view program_;
  bool streaming_ = false;
  std::vector<Finding> held_;
  bool faultFound_ = false;
  bool stopped_ = false;
};

std::string invalidTargetReason(const TargetSpec& spec) {
  std::string reason;
  if (!spec.kindIsKnown())
    reason += "unknown offloading kind '" + support::escapeForReport(spec.offloadKind) + "'";
  if (!spec.tripleIsKnown()) {
    if (!reason.empty())
      reason += ", ";
    reason += "unknown target triple '" + support::escapeForReport(spec.triple.str()) + "'";
  }
  return reason;
}

void verifyBundleFile(std::string_view where, std::string_view type,
                      const support::MemoryBuffer& file, bool archiveMember, Findings& findings) {
  support::Expected<std::unique_ptr<BundleReader>> made = makeBundleReader(type, file);
  if (!made) {
    findings.add(made.error());
    return;
  }
  BundleReader& handler = **made;
  // Only the binary reader unpacks a compressed bundle file: its walk decompresses the
  // header, and its end reads the rest and checks every size and the hash.
  const bool compressedFile =
      handler.form() == BundleForm::Binary && support::hasEnvelopeMagic(file.bytes());
  if (findings.stopped() || (compressedFile && !findings.zstdUsable()))
    return;
  // An archive may hold plain members beside bundled ones (a host-only object, say); only
  // what is a bundle file is judged.
  if (archiveMember && handler.form() == BundleForm::Binary && !compressedFile &&
      !file.bytes().starts_with(offloadBundleMagic))
    return;

  // What the walk finds about the bundles, reported as found and before the faults of the
  // structure; for a compressed file held until the envelope's hash has vouched for the
  // header it came from.
  Findings held;
  Findings& bundleFindings = compressedFile ? held : findings;
  // Where each ID was met first, for IDs given twice in the forms whose walk yields them all.
  std::unordered_map<std::string_view, std::uint64_t> firstOffset;
  std::size_t bundles = 0;
  // The IDs in walk order, views into the file (or the header a compressed file's reader
  // keeps).
  std::vector<std::string_view> ids;
  // A compressed section is checked here, so the reader need not step over it (only a text
  // bundle's contents must be stepped over to find the next).
  const WalkStep step =
      handler.form() == BundleForm::Text ? WalkStep::SkipContents : WalkStep::Next;
  support::Error walked =
      walkBundles(handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        ++bundles;
        const std::string_view id = bundle.id();
        ids.push_back(id);
        const std::string shownID = support::escapeForReport(id);
        support::Expected<StoredBundle> stored = bundle.stored();
        if (!stored) {
          bundleFindings.fault(where, "bundle '" + shownID + "'", stored.error().message());
          return step;
        }
        const std::string place =
            "bundle '" + shownID + "' at byte " + std::to_string(stored->offset);
        auto [first, added] = firstOffset.emplace(id, stored->offset);
        if (!added)
          bundleFindings.fault(
              where, place, "the ID appears twice, first at byte " + std::to_string(first->second));
        if (id.empty()) {
          bundleFindings.fault(where, place, "the ID is empty");
        } else {
          const TargetSpec spec = parseTargetSpec(id);
          if (!spec.kindIsKnown() || !spec.tripleIsKnown())
            bundleFindings.fault(where, place,
                                 "the ID is no valid target: " + invalidTargetReason(spec));
        }
        if (compressedFile || stored->hostPlaceholder)
          return step;
        const std::string_view contents = file.bytes().substr(stored->offset, stored->size);
        if (support::hasEnvelopeMagic(contents)) {
          if (!findings.zstdUsable())
            return WalkStep::Stop;
          DiscardSink sink;
          if (support::Error error = support::decompressSection(contents, where, {}, sink))
            bundleFindings.addNamed(where, place, error);
        }
        return step;
      });
  if (findings.stopped())
    return;
  if (walked && compressedFile) {
    // A damaged envelope: nothing of its contents can be judged.
    findings.addNamed(where, {}, walked);
    return;
  }

  findings.append(std::move(held));
  const std::vector<StructureProblem> problems = handler.checkStructure();
  for (const StructureProblem& problem : problems)
    findings.fault(where, problem.place, problem.what);
  if (walked) {
    findings.add(walked);
    return;
  }
  // The rules a well-formed file's IDs follow together (features in order and signed, none
  // left out in one ID of a processor and given in another): bundling accepts IDs that
  // break them, and unbundling reads them, so they are warnings. An ID given twice is
  // reported above already.
  for (const IdViolation& violation : checkBundleIds(ids)) {
    if (violation.rule == IdRule::Repeated)
      continue;
    const auto found = firstOffset.find(violation.id);
    findings.warning(
        where, found == firstOffset.end() ? std::string() : "byte " + std::to_string(found->second),
        describeViolation(violation));
  }
  if (bundles == 0 && problems.empty() && !archiveMember)
    findings.fault(where, {}, "the file holds no bundles");
}

void verifyArchive(std::string_view name, std::string_view type, const support::MemoryBuffer& input,
                   Findings& findings) {
  support::Expected<support::ArchiveReader> archive =
      support::ArchiveReader::open(input.bytes(), name);
  if (!archive) {
    findings.add(archive.error());
    return;
  }
  for (;;) {
    support::Expected<std::optional<support::ArchiveMember>> member = archive->next();
    if (!member) {
      findings.add(member.error());
      return;
    }
    if (!*member)
      return;
    const std::string where =
        std::string(name) + "(" + support::escapeForReport((*member)->name) + ")";
    const std::unique_ptr<support::MemoryBuffer> contents =
        support::MemoryBuffer::viewOf((*member)->contents, where);
    verifyBundleFile(where, type, *contents, true, findings);
  }
}

// Each bundle file embedded in the input, and each damaged header where one was expected,
// in file order.
void verifyEmbedded(const std::string& name, std::string_view type, Findings& findings) {
  support::Expected<EmbeddedInput> input = openEmbeddedInput(name);
  if (!input) {
    findings.add(std::move(input.error()));
    return;
  }
  const std::string shownName = support::escapeForDisplay(name);
  const std::vector<embedded::EmbeddedBundle>& bundles = input->scan.bundles;
  const std::vector<embedded::DamagedCandidate>& damaged = input->scan.damaged;
  if (bundles.empty() && damaged.empty())
    findings.fault(shownName, {}, "the file holds no embedded bundles");
  std::size_t b = 0, d = 0;
  while (b < bundles.size() || d < damaged.size()) {
    if (d < damaged.size() &&
        (b == bundles.size() || damaged[d].fileOffset < bundles[b].fileOffset)) {
      const embedded::DamagedCandidate& candidate = damaged[d++];
      findings.fault(embeddedPlace(shownName, candidate.sectionName, candidate.fileOffset), {},
                     candidate.what);
      continue;
    }
    const embedded::EmbeddedBundle& bundle = bundles[b++];
    const std::string where = embeddedPlace(shownName, bundle.sectionName, bundle.fileOffset);
    const std::unique_ptr<support::MemoryBuffer> contents =
        support::MemoryBuffer::viewOf(bundle.bytes, where);
    verifyBundleFile(where, type, *contents, false, findings);
  }
  if (support::Error error = input->buffer->checkUnchanged())
    findings.add(std::move(error));
}

} // namespace

support::Error runVerify(const RunRequest& request) {
  const std::string& type = request.settings().type;
  Findings findings(request.settings().toolPath);
  for (const std::string& name : request.settings().inputs) {
    if (findings.stopped())
      break;
    if (request.settings().embedded) {
      verifyEmbedded(name, request.settings().type, findings);
      continue;
    }
    // Mapped, not copied: verification looks at every byte once, and a read copy would double
    // the memory of a large bundle for nothing.
    support::Expected<std::unique_ptr<support::MemoryBuffer>> input =
        support::MemoryBuffer::mapFile(name);
    if (!input) {
      findings.add(input.error());
    } else {
      const std::string where = support::escapeForDisplay(name);
      if (typeMayBeArchive(type) && (*input)->bytes().starts_with(support::ar::magic))
        verifyArchive(where, type, **input, findings);
      else
        verifyBundleFile(where, type, **input, false, findings);
      if (support::Error error = (*input)->checkUnchanged(); error && !findings.stopped())
        findings.add(error);
    }
  }
  findings.report();
  return findings.faultFound() ? support::reportedFailure() : support::Error::success();
}
