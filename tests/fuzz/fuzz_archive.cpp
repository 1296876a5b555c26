// Fuzz target: the archive reader and the member walk of archive unbundling.
//
// The input is taken as an archive of bundled objects. The member walk must hand out names
// and contents that are views into the archive, end for good after its first error, and agree
// with readArchiveMembers. Each member then goes through the handler probe and its bundles
// are matched against a fixed list of requested targets as archive unbundling does; every
// code object that suits a target is extracted under its device member name. Every device
// archive must lay out in both formats and read back member for member, and so must the
// input's own members wherever the writer accepts their names.
#include "formats/archive_reader.h"
#include "formats/archive_writer.h"
#include "formats/object_file.h"
#include "handlers/bundle_types.h"
#include "operations/archive_unbundle.h"
#include "platform/path.h"
#include "targets/target_spec.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/archive_members.h"

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::string_view, 5> requestedTargets{
    "hip-amdgcn-amd-amdhsa-gfx906", "hip-amdgcn-amd-amdhsa-gfx906:xnack+",
    "hipv4-amdgcn-amd-amdhsa-gfx908", "openmp-x86_64-pc-linux-gnu",
    "hip-nvptx64-nvidia-cuda-sm_70"};

constexpr std::array<support::ArchiveFormat, 2> formats{support::ArchiveFormat::Gnu,
                                                        support::ArchiveFormat::Darwin};

// The members of one device archive, viewing names and bytes kept elsewhere.
using DeviceArchive = std::vector<support::NewArchiveMember>;

// Reads `members` back from their laid-out archive and compares them one by one.
void checkLaysOutAndReadsBack(std::span<const support::NewArchiveMember> members,
                              support::ArchiveFormat format, bool mustLayOut) {
  support::Expected<support::ArchiveLayout> layout = support::layoutArchive(members, format);
  fuzzCheck(layout.has_value() || !mustLayOut, "a device archive can always be laid out");
  if (!layout)
    return;
  const std::string bytes = testsupport::joinedArchive(*layout);
  fuzzCheck(bytes.size() == layout->size(), "an archive's size is the sum of its pieces");
  support::Expected<std::vector<support::ArchiveMember>> read =
      testsupport::readArchiveMembers(bytes, "written.a");
  fuzzCheck(read.has_value(), "a written archive reads back");
  fuzzCheck(read->size() == members.size(), "a written archive holds every member");
  for (std::size_t i = 0; i < members.size(); ++i)
    fuzzCheck((*read)[i].name == members[i].name && (*read)[i].contents == members[i].contents,
              "a written member reads back with its name and bytes");
}

// Files the code objects of one member under the requested targets they suit; false when
// the member's bundles cannot be read (archive unbundling then fails).
bool gatherMember(const support::ArchiveMember& member, const std::vector<TargetSpec>& requested,
                  std::deque<std::string>& storage, std::vector<DeviceArchive>& archives) {
  const std::unique_ptr<support::MemoryBuffer> contents =
      support::MemoryBuffer::viewOf(member.contents, std::string(member.name));
  support::Expected<std::unique_ptr<BundleReader>> handler = makeBundleReader("a", *contents);
  // A Mach-O member is refused, which fails the run.
  fuzzCheck(handler.has_value() !=
                (support::identifyBinary(member.contents) == support::BinaryKind::MachOObject),
            "type a has a handler for every member but a Mach-O one");
  if (!handler)
    return false;
  BundleReader& bundles = **handler;
  if (bundles.scanHeader())
    return false;
  for (;;) {
    BundleReader::ScanResult next = bundles.scanBundleStart();
    if (!next)
      return false;
    if (!next->has_value() || (*next)->empty())
      return true;
    const TargetSpec spec = parseTargetSpec(**next);
    std::vector<std::size_t> suited;
    if (!spec.isHostTarget())
      for (std::size_t i = 0; i < requested.size(); ++i)
        if (spec.codeObjectMatches(requested[i]))
          suited.push_back(i);
    if (!suited.empty()) {
      InputViewStream out(member.contents);
      if (bundles.extractBundle(out))
        return false;
      const std::string& name = storage.emplace_back(
          deviceMemberName(support::fileName(member.name), **next, spec.processor));
      const std::string& code = storage.emplace_back(out.written());
      for (std::size_t target : suited)
        archives[target].push_back({name, code});
    }
    if (bundles.scanBundleEnd())
      return false;
  }
}

} // namespace

void fuzzOneInput(std::string_view bytes) {
  support::Expected<support::ArchiveReader> reader = support::ArchiveReader::open(bytes, "fuzz.a");
  fuzzCheck(reader.has_value() == bytes.starts_with(support::ar::magic),
            "exactly the files that begin with the archive magic open as archives");
  if (!reader)
    return;

  std::vector<support::ArchiveMember> members;
  bool walkFailed = false;
  for (;;) {
    support::Expected<std::optional<support::ArchiveMember>> member = reader->next();
    if (!member) {
      walkFailed = true;
      fuzzCheck(reader->next().value_or(std::nullopt) == std::nullopt,
                "the walk ends at its first error");
      break;
    }
    if (!*member)
      break;
    fuzzCheck(viewInside((*member)->name, bytes) && viewInside((*member)->contents, bytes),
              "a member's name and contents are views into the archive");
    fuzzCheck((*member)->headerOffset + support::ar::headerSize <= bytes.size(),
              "a member's header lies inside the archive");
    members.push_back(**member);
  }
  support::Expected<std::vector<support::ArchiveMember>> all =
      testsupport::readArchiveMembers(bytes, "fuzz.a");
  fuzzCheck(all.has_value() == !walkFailed && (!all || all->size() == members.size()),
            "readArchiveMembers agrees with the member walk");

  std::vector<TargetSpec> requested;
  for (std::string_view target : requestedTargets)
    requested.push_back(parseTargetSpec(target));
  std::deque<std::string> storage;
  std::vector<DeviceArchive> archives(requested.size());
  bool gathered = !walkFailed;
  for (const support::ArchiveMember& member : members)
    if (gathered)
      gathered = gatherMember(member, requested, storage, archives);
  if (gathered)
    for (const DeviceArchive& archive : archives)
      for (support::ArchiveFormat format : formats)
        checkLaysOutAndReadsBack(archive, format, true);

  if (!walkFailed) {
    std::vector<support::NewArchiveMember> copies;
    for (const support::ArchiveMember& member : members)
      copies.push_back({member.name, member.contents});
    for (support::ArchiveFormat format : formats)
      checkLaysOutAndReadsBack(copies, format, false);
  }
}
