// Archive unbundling: the member walk, the choice of code objects per target, and the
// writing of the device archives. Every code object is extracted once into memory and
// shared by all the targets it suits; the input archive and the extracted code objects stay
// in memory until the last device archive is written, since the archive members view them.
#include "operations/archive_unbundle.h"

#include "handlers/file_handler.h"
#include "support/archive_reader.h"
#include "support/memory_buffer.h"
#include "support/output_stream.h"
#include "support/path.h"
#include "support/triple.h"
#include "targets/target_spec.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace {

// One extracted code object: the device member's name and the bundle's bytes.
struct CodeObject {
  std::string name;
  std::string bytes;
};

// Everything gathered from the input archive: the code objects (a deque, so the views the
// members hold stay valid as it grows) and, per requested target, its device members.
struct Gathered {
  std::deque<CodeObject> codeObjects;
  std::vector<std::vector<support::NewArchiveMember>> deviceMembers;
};

// Walks the bundles of one archive member and files each code object under every requested
// target it suits.
support::Error gatherMember(std::string_view type, const support::ArchiveMember& member,
                            const std::vector<TargetSpec>& requested, Gathered& gathered) {
  const std::string_view memberFileName = support::fileName(member.name);
  const std::unique_ptr<support::MemoryBuffer> contents =
      support::MemoryBuffer::viewOf(member.contents, std::string(member.name));
  support::Expected<std::unique_ptr<FileHandler>> handler = makeBundleReader(type, *contents);
  if (!handler)
    return std::move(handler.error());

  std::vector<std::size_t> suitedTargets;
  suitedTargets.reserve(requested.size());
  return walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
    const std::string_view bundleID = bundle.id();
    // An empty ID ends the walk over this member, like the end of its bundles.
    if (bundleID.empty())
      return WalkStep::Stop;
    const TargetSpec spec = parseTargetSpec(bundleID);
    suitedTargets.clear();
    if (!spec.isHostTarget())
      for (std::size_t i = 0; i < requested.size(); ++i)
        if (spec.codeObjectMatches(requested[i]))
          suitedTargets.push_back(i);
    if (suitedTargets.empty())
      return WalkStep::Next;
    CodeObject& object = gathered.codeObjects.emplace_back();
    object.name = deviceMemberName(memberFileName, bundleID, spec.processor);
    support::StringOutputStream out(object.bytes);
    if (support::Error error = bundle.extract(out))
      return support::fail(std::move(error));
    for (std::size_t target : suitedTargets)
      gathered.deviceMembers[target].push_back({object.name, object.bytes});
    return WalkStep::Next;
  });
}

} // namespace

std::string deviceMemberName(std::string_view memberFileName, std::string_view bundleID,
                             std::string_view processor) {
  const std::string_view stem = support::stem(memberFileName);
  std::string_view extension = support::extension(memberFileName);
  if (processor.find("gfx") != std::string_view::npos)
    extension = ".bc";
  else if (processor.find("sm_") != std::string_view::npos)
    extension = ".cubin";

  std::string name;
  name.reserve(2 * stem.size() + 1 + bundleID.size() + extension.size());
  name += stem;
  name += '-';
  name += bundleID;
  name += stem;
  name += extension;
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\n' || c == '\0')
      c = '_';
  return name;
}

support::ArchiveFormat hostArchiveFormat() {
  return support::defaultTargetTriple().isDarwinFamilyOS() ? support::ArchiveFormat::Darwin
                                                           : support::ArchiveFormat::Gnu;
}

support::Error runArchiveUnbundle(const RunRequest& request) {
  const std::vector<std::string>& targets = request.targets();
  const std::vector<std::string>& outputs = request.outputs();
  const std::string& inputName = request.inputs().front();
  const std::vector<TargetSpec>& requested = request.parsedTargets();

  support::Expected<std::unique_ptr<support::MemoryBuffer>> input =
      support::MemoryBuffer::mapFile(inputName, /*nullTerminate=*/false);
  if (!input)
    return std::move(input.error());
  support::Expected<support::ArchiveReader> archive =
      support::ArchiveReader::open((*input)->bytes(), inputName);
  if (!archive)
    return std::move(archive.error());

  Gathered gathered;
  gathered.deviceMembers.resize(targets.size());
  for (;;) {
    support::Expected<std::optional<support::ArchiveMember>> member = archive->next();
    if (!member)
      return std::move(member.error());
    if (!*member)
      break;
    if (support::Error error = gatherMember(request.type(), **member, requested, gathered))
      return error;
  }
  // The code objects are copies: from here on the input is not looked at again, so a device
  // archive may even replace it.
  if (support::Error error = (*input)->checkUnchanged())
    return error;

  const support::ArchiveFormat format = hostArchiveFormat();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (gathered.deviceMembers[i].empty() && !request.allowMissingBundles())
      return support::makeStringError("no compatible code object found for the target '" +
                                      targets[i] +
                                      "' in heterogeneous archive library: " + inputName);
    if (support::Error error = support::writeArchive(outputs[i], gathered.deviceMembers[i], format))
      return error;
  }
  return support::Error::success();
}
