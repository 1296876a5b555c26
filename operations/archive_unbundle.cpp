// Archive unbundling: the member walk, the choice of code objects per target, and the
// writing of the device archives.
//
// No code object is copied into memory. Every handler writes a bundle as ranges of its
// input, and an archive member's input is a range of the input archive, so extracting a
// bundle records where its bytes lie in the archive; the device archives are then written
// from those ranges, copied from the archive's file (platform/replace_file.h), so the pages
// of the code objects never enter the process. A code object that several section headers
// share is those same bytes each time. What stays in memory for the whole run is the
// archive's index: the device member names and, per target, one entry per member.
#include "operations/archive_unbundle.h"

#include "formats/archive_reader.h"
#include "handlers/bundle_types.h"
#include "platform/memory_buffer.h"
#include "platform/output_stream.h"
#include "platform/path.h"
#include "platform/replace_file.h"
#include "targets/bundle_id_check.h"
#include "targets/target_index.h"
#include "targets/target_match.h"
#include "targets/target_spec.h"
#include "targets/triple.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// One extracted code object: the device member's name and where the bundle's bytes lie.
struct CodeObject {
  std::string name;
  support::OutputPiece bytes;
};

// Everything gathered from the input archive: the code objects and any bytes that a handler
// wrote from elsewhere than its input (deques, so the views the members hold stay valid as
// they grow), per requested target its device members, and the bundle-ID violations found
// when the input is checked.
struct Gathered {
  std::deque<CodeObject> codeObjects;
  std::deque<std::string> ownedBytes;
  std::vector<std::vector<support::NewArchiveMember>> deviceMembers;
  support::Error violations;
};

// The stream a bundle is extracted into: it keeps where the bytes are instead of the bytes.
// A range of the input archive is kept as a view of it; bytes from anywhere else (none of
// today's handlers writes any) are copied, since they need not outlive the write.
class CodeObjectRecorder final : public support::OutputStream {
public:
  CodeObjectRecorder(const support::MemoryBuffer& archive, Gathered& gathered)
      : archive_(archive), gathered_(gathered) {}

  void write(std::string_view bytes) override {
    if (!bytes.empty())
      pieces_.push_back({gathered_.ownedBytes.emplace_back(bytes), nullptr});
  }
  void writeFrom(const support::MemoryBuffer&, std::string_view bytes) override {
    if (bytes.empty())
      return;
    if (support::viewInside(bytes, archive_.bytes()))
      pieces_.push_back({bytes, &archive_});
    else
      write(bytes);
  }

  // The code object as one run of bytes, and the buffer it lies in when there is one.
  support::OutputPiece contents() {
    if (pieces_.empty())
      return {};
    if (pieces_.size() == 1)
      return pieces_.front();
    // Written in several pieces: an archive member is one run of bytes, so they are joined.
    std::string& joined = gathered_.ownedBytes.emplace_back();
    for (const support::OutputPiece& piece : pieces_)
      joined += piece.bytes;
    return {joined, nullptr};
  }

private:
  const support::MemoryBuffer& archive_;
  Gathered& gathered_;
  std::vector<support::OutputPiece> pieces_;
};

// A code object of the member being walked that suits at least one target.
struct Candidate {
  TargetSpec spec;
  CodeObject object;
  std::vector<std::size_t> suitedTargets;
};

// One bundle of the member being walked, as -v reports it: the candidate it became, or why
// it was skipped.
struct SeenBundle {
  std::string_view id;
  std::optional<std::uint64_t> size;
  std::optional<std::size_t> candidate;
  std::string_view skippedBecause;
};

// What -v needs of one member besides its candidates.
struct MemberLog {
  std::vector<SeenBundle> bundles;
  // The member's device bundles, suiting or not, to explain a target that got nothing.
  std::vector<TargetSpec> deviceSpecs;
  std::vector<std::string_view> deviceIds;
};

std::string sizeClause(std::optional<std::uint64_t> size) {
  return size ? " (" + support::byteCount(*size) + ")" : std::string();
}

// The member's -v lines: each bundle extracted (with the targets it went to) or skipped and
// why, in file order, then every requested target that the member gave nothing, and why.
void logMember(const RunRequest& request, std::string_view memberPath, const MemberLog& member,
               const std::vector<Candidate>& candidates,
               const std::vector<std::vector<std::size_t>>& chosenFor) {
  const support::VerboseLog& log = request.settings().log;
  const std::vector<std::string>& targets = request.settings().targets;
  const std::string label = support::quoted(memberPath);
  std::vector<bool> served(targets.size(), false);
  for (const SeenBundle& bundle : member.bundles) {
    const std::string id = support::quoted(bundle.id);
    if (!bundle.candidate) {
      log.write("skipped bundle " + id + sizeClause(bundle.size) + " in " + label + ": " +
                std::string(bundle.skippedBecause));
      continue;
    }
    const std::vector<std::size_t>& chosen = chosenFor[*bundle.candidate];
    const CodeObject& object = candidates[*bundle.candidate].object;
    if (chosen.empty()) {
      log.write("skipped bundle " + id + sizeClause(bundle.size) + " in " + label +
                ": a more specific bundle serves every target it suits");
      continue;
    }
    std::string line = "extracted bundle " + id + " (" +
                       support::byteCount(object.bytes.bytes.size()) + ") from " + label + " as " +
                       support::quoted(object.name) + " for ";
    for (std::size_t n = 0; n < chosen.size(); ++n) {
      served[chosen[n]] = true;
      if (n != 0)
        line += ", ";
      line += support::quoted(targets[chosen[n]]);
    }
    log.write(line);
  }
  const std::vector<TargetSpec>& requested = request.parsedTargets();
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (served[t])
      continue;
    std::string why;
    const std::optional<ClosestMiss> miss =
        closestMiss(member.deviceSpecs, requested[t], request.settings().match);
    if (!miss)
      why = member.bundles.empty() ? "it holds no bundles" : "it holds no device bundles";
    else
      why = "its closest bundle " + support::quoted(member.deviceIds[miss->index]) + ": " +
            describeMismatch(miss->verdict, member.deviceSpecs[miss->index], requested[t]);
    log.write(label + " gives " + support::quoted(targets[t]) + " nothing: " + why);
  }
}

// Which candidates of one member go to which targets, as (target, candidate) pairs, each
// target's in bundle order. Under exact matching every candidate goes to every target it
// suits. Under target-ID matching several candidates can suit one target (a generic and a
// concrete build of the same code), and the device archive takes only the most specific, so
// that it never holds two copies of one piece of code.
std::vector<std::pair<std::size_t, std::size_t>>
chooseCandidates(const std::vector<Candidate>& candidates, MatchMode mode) {
  std::vector<std::pair<std::size_t, std::size_t>> chosen;
  if (mode == MatchMode::Exact) {
    for (std::size_t c = 0; c < candidates.size(); ++c)
      for (std::size_t target : candidates[c].suitedTargets)
        chosen.emplace_back(target, c);
    return chosen;
  }
  // Only the targets this member serves, however many were requested.
  std::map<std::size_t, std::vector<std::size_t>> suitors;
  for (std::size_t c = 0; c < candidates.size(); ++c)
    for (std::size_t target : candidates[c].suitedTargets)
      suitors[target].push_back(c);
  std::vector<TargetSpec> specs;
  for (const auto& [target, list] : suitors) {
    specs.clear();
    for (std::size_t c : list)
      specs.push_back(candidates[c].spec);
    chosen.emplace_back(target, list[mostSpecific(specs)]);
  }
  return chosen;
}

// The bundle-ID rules for one member, each violation a line naming the member and the ID
// ("'lib.a(k.o)': ...", as every message names its file).
void checkMemberIds(std::string_view memberPath, std::span<const std::string_view> ids,
                    support::Error& violations) {
  for (const IdViolation& violation : checkBundleIds(ids))
    violations.append(support::makeStringError("'" + std::string(memberPath) + "': " +
                                               describeViolation(violation)));
}

// Walks the bundles of one bundle file of `input` and files each code object under every
// requested target it suits.
support::Error gatherBundleFile(const RunRequest& request, const TargetIndex& index,
                                const support::MemoryBuffer& input, const BundleFileInInput& file,
                                Gathered& gathered) {
  const std::string& memberPath = file.path;
  const bool logging = request.settings().log.enabled();
  if (logging)
    request.settings().log.write("reading " + std::string(file.noun) + " " + support::quoted(memberPath) +
                        " (" + support::byteCount(file.contents.size()) + ")");
  MemberLog memberLog;
  const std::unique_ptr<support::MemoryBuffer> contents =
      support::MemoryBuffer::viewOf(file.contents, memberPath);
  support::Expected<std::unique_ptr<BundleReader>> handler =
      makeBundleReader(request.settings().type, *contents);
  if (!handler)
    return std::move(handler.error());

  // IDs view the handler's input, which lives until this function returns.
  std::vector<std::string_view> ids;
  std::vector<Candidate> candidates;
  std::vector<std::size_t> suitedTargets;
  support::Error walked =
      walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        const std::string_view bundleID = bundle.id();
        // An empty ID ends the walk over this member, like the end of its bundles.
        if (bundleID.empty())
          return WalkStep::Stop;
        if (request.settings().checkInputArchive)
          ids.push_back(bundleID);
        const TargetSpec spec = parseTargetSpec(bundleID);
        SeenBundle* seen = nullptr;
        if (logging)
          seen = &memberLog.bundles.emplace_back(bundleID, bundle.size());
        if (spec.isHostTarget()) {
          if (seen != nullptr)
            seen->skippedBecause = "host bundles stay in the host object";
          return WalkStep::Next;
        }
        index.suitedTargets(spec, suitedTargets);
        if (seen != nullptr) {
          memberLog.deviceSpecs.push_back(spec);
          memberLog.deviceIds.push_back(bundleID);
        }
        if (suitedTargets.empty()) {
          if (seen != nullptr)
            seen->skippedBecause = "it suits no requested target";
          return WalkStep::Next;
        }
        if (seen != nullptr)
          seen->candidate = candidates.size();
        Candidate& candidate = candidates.emplace_back(spec, CodeObject(), suitedTargets);
        candidate.object.name = file.memberName(bundleID, spec.processor);
        CodeObjectRecorder out(input, gathered);
        if (support::Error error = bundle.extract(out))
          return support::fail(std::move(error));
        candidate.object.bytes = out.contents();
        return WalkStep::Next;
      });
  if (walked)
    return walked;
  if (request.settings().checkInputArchive)
    checkMemberIds(memberPath, ids, gathered.violations);

  const std::vector<std::pair<std::size_t, std::size_t>> chosen =
      chooseCandidates(candidates, request.settings().match);
  if (logging) {
    std::vector<std::vector<std::size_t>> chosenFor(candidates.size());
    for (const auto& [target, c] : chosen)
      chosenFor[c].push_back(target);
    logMember(request, memberPath, memberLog, candidates, chosenFor);
  }
  // Each chosen code object is kept once, however many targets it goes to.
  std::vector<const CodeObject*> kept(candidates.size(), nullptr);
  for (const auto& [target, c] : chosen) {
    if (kept[c] == nullptr)
      kept[c] = &gathered.codeObjects.emplace_back(std::move(candidates[c].object));
    gathered.deviceMembers[target].push_back(
        {kept[c]->name, kept[c]->bytes.bytes, kept[c]->bytes.source});
  }
  return support::Error::success();
}

} // namespace

std::string_view codeObjectExtension(std::string_view processor, std::string_view otherwise) {
  if (processor.find("gfx") != std::string_view::npos)
    return ".bc";
  if (processor.find("sm_") != std::string_view::npos)
    return ".cubin";
  return otherwise;
}

void makeMemberNameSafe(std::string& name) {
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\n' || c == '\0')
      c = '_';
}

std::string deviceMemberName(std::string_view memberFileName, std::string_view bundleID,
                             std::string_view processor) {
  const std::string_view stem = support::stem(memberFileName);
  const std::string_view extension =
      codeObjectExtension(processor, support::extension(memberFileName));
  std::string name;
  name.reserve(2 * stem.size() + 1 + bundleID.size() + extension.size());
  name += stem;
  name += '-';
  name += bundleID;
  name += stem;
  name += extension;
  makeMemberNameSafe(name);
  return name;
}

support::ArchiveFormat hostArchiveFormat() {
  return defaultTargetTriple().isDarwinFamilyOS() ? support::ArchiveFormat::Darwin
                                                  : support::ArchiveFormat::Gnu;
}

support::Error unbundleIntoDeviceArchives(const RunRequest& request,
                                          support::MemoryBuffer& input,
                                          BundleFileSource& source) {
  const std::vector<std::string>& targets = request.settings().targets;
  const std::vector<std::string>& outputs = request.settings().outputs;
  const TargetIndex index(request.parsedTargets(), request.settings().match);
  Gathered gathered;
  gathered.deviceMembers.resize(targets.size());
  for (;;) {
    support::Expected<std::optional<BundleFileInInput>> file = source.next();
    if (!file)
      return std::move(file.error());
    if (!*file)
      break;
    if (support::Error error = gatherBundleFile(request, index, input, **file, gathered))
      return error;
  }
  // A damaged input is refused as a whole, before any device archive is written.
  if (gathered.violations)
    return std::move(gathered.violations);
  if (support::Error error = input.checkUnchanged())
    return error;
  // The device archives are written from the input: an output that is the input itself, by
  // any name, and is written in place (a link to it) would truncate the bytes it copies, so
  // they are taken into memory first. A regular output replaces its file by renaming, which
  // leaves the input's bytes alone.
  for (const std::string& output : outputs)
    if (support::Error error = input.detachIfOutput(output))
      return error;

  // Every device archive is written under a temporary name; they take their own names
  // together, so a failure for one target leaves no archive of another.
  const support::ArchiveFormat format = hostArchiveFormat();
  support::OutputFiles outputFiles;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (gathered.deviceMembers[i].empty() && !request.settings().allowMissingBundles)
      return support::makeStringError("no compatible code object found for the target '" +
                                      targets[i] + "' " + source.whereNothingFound());
    if (support::Error error =
            support::writeArchive(outputFiles, outputs[i], gathered.deviceMembers[i], format))
      return error;
    if (request.settings().log.enabled())
      request.settings().log.write("wrote device archive " + support::quoted(outputs[i]) + " for " +
                          support::quoted(targets[i]) + ": " +
                          support::counted(gathered.deviceMembers[i].size(), "code object"));
  }
  return outputFiles.commit();
}

namespace {

// The members of an input archive, named "lib.a(member.o)" so that a report about one (a
// damaged compressed bundle) says where it is.
class ArchiveMembers final : public BundleFileSource {
public:
  ArchiveMembers(std::string_view inputName, support::ArchiveReader& archive)
      : inputName_(inputName), archive_(archive) {}

  support::Expected<std::optional<BundleFileInInput>> next() override {
    support::Expected<std::optional<support::ArchiveMember>> member = archive_.next();
    if (!member)
      return support::fail(std::move(member.error()));
    if (!*member)
      return std::optional<BundleFileInInput>();
    BundleFileInInput file;
    file.path = inputName_ + "(" + std::string((*member)->name) + ")";
    file.contents = (*member)->contents;
    file.noun = "member";
    file.memberName = [memberFileName = std::string(support::fileName((*member)->name))](
                          std::string_view id, std::string_view processor) {
      return deviceMemberName(memberFileName, id, processor);
    };
    return std::optional<BundleFileInInput>(std::move(file));
  }
  std::string whereNothingFound() const override {
    return "in heterogeneous archive library: " + inputName_;
  }

private:
  std::string inputName_;
  support::ArchiveReader& archive_;
};

} // namespace

support::Error runArchiveUnbundle(const RunRequest& request) {
  const std::string& inputName = request.settings().inputs.front();
  if (support::Error error = support::OutputFiles::checkDistinct(request.settings().outputs))
    return error;

  support::Expected<std::unique_ptr<support::MemoryBuffer>> input =
      support::MemoryBuffer::mapFile(inputName, /*nullTerminate=*/false);
  if (!input)
    return std::move(input.error());
  support::Expected<support::ArchiveReader> archive =
      support::ArchiveReader::open((*input)->bytes(), inputName);
  if (!archive)
    return std::move(archive.error());
  ArchiveMembers members(inputName, *archive);
  return unbundleIntoDeviceArchives(request, **input, members);
}
