// Reading bundle sections of an object file, and assembling a bundled object: with the
// quox-objcopy code in this process when the program to run is this build's own, else by
// running the program.
#include "handlers/object_handler.h"

#include "cli/response_file.h"
#include "formats/build_id.h"
#include "formats/compressed_envelope.h"
#include "formats/indexed_envelope.h"
#include "formats/object_copy.h"
#include "formats/utf8.h"
#include "handlers/binary_format.h"
#include "handlers/own_objcopy.h"
#include "platform/memory_buffer.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/replace_file.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view objcopyName = "quox-objcopy";
constexpr std::string_view temporaryPrefix = "bramo-offload-bundler";
constexpr std::string_view placeholderSuffix = "tmp";
constexpr std::string_view responseFileSuffix = "rsp";
// Standard input saved for quox-objcopy, which reads its inputs by name.
constexpr std::string_view savedInputSuffix = "in";
// quox-objcopy's output for an output that is no regular file, copied there afterwards.
constexpr std::string_view resultSuffix = "o";

// The flags of every bundle section, as the object-copy program is given them.
constexpr std::string_view bundleSectionFlags = "readonly,exclude";
// The placeholder that the host bundle's section holds instead of the object it lives in.
constexpr std::string_view hostPlaceholder{"\0", 1};

// The placeholder as it reads back: its one byte, or, after GNU binutils copied a COFF
// object (a strip in the build, or -objcopy naming their objcopy), that byte padded with zeros
// to the section's alignment. No code object is a few zero bytes, so nothing else looks so.
bool isHostPlaceholder(const support::ObjectFile& object, std::size_t section,
                       std::string_view contents) {
  return !contents.empty() &&
         contents.size() <= hostPlaceholder.size() + object.copyPadding(section) &&
         contents.find_first_not_of('\0') == std::string_view::npos;
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The object-copy program: the one named by -objcopy, else quox-objcopy from the first of
// the directory of argv[0] (only when argv[0] names one: a bare name came through PATH and
// says nothing about the working directory), the directory of the running executable with
// links resolved (a packaged /usr/bin link to /opt/x/bin), and PATH.
support::Expected<std::string> findObjcopy(const RunSettings& settings) {
  if (!settings.objcopyPath.empty()) {
    if (!isExecutableFile(settings.objcopyPath))
      return support::fail(support::makeStringError(
          "'" + settings.objcopyPath + "' given by -objcopy is not an executable file",
          std::make_error_code(std::errc::permission_denied)));
    return settings.objcopyPath;
  }
  std::vector<std::string> besideTool;
  if (settings.toolPath.find('/') != std::string::npos) {
    const std::string_view parent = support::parentPath(settings.toolPath);
    besideTool.emplace_back(parent.empty() ? std::string_view("/") : parent);
  }
  if (!settings.executablePath.empty())
    besideTool.emplace_back(support::parentPath(settings.executablePath));
  for (const std::string& dir : besideTool) {
    const std::string one[] = {dir};
    if (support::Expected<std::string> found = support::findProgramByName(objcopyName, one))
      return found;
  }
  support::Expected<std::string> onPath = support::findProgramByName(objcopyName);
  if (!onPath)
    return support::fail(
        support::makeStringError("unable to find 'quox-objcopy' in path", onPath.error().code()));
  return onPath;
}

// Whether `program` is the quox-objcopy linked with this tool (handlers/own_objcopy.h): its
// build ID is the one recorded then. Anything that cannot be read as such is not.
bool isOwnObjcopy(const std::string& program) {
  const std::string_view own = ownObjcopyBuildID();
  if (own.empty())
    return false;
  support::Expected<std::unique_ptr<support::MemoryBuffer>> file =
      support::MemoryBuffer::mapFile(program, /*nullTerminate=*/false);
  if (!file)
    return false;
  const std::optional<std::string> id = support::readBuildID((*file)->bytes());
  return id && *id == own;
}

// Takes bytes and keeps none: checking an envelope needs its contents, not a copy of them.
class DiscardingStream final : public support::OutputStream {
public:
  void write(std::string_view) override {}
};

// Writes the envelope of `input` into a new temporary file, for quox-objcopy to add as a
// section, front to back.
support::Expected<std::string> writeCompressedSection(const support::CompressionSettings& settings,
                                                      std::string_view bundleID,
                                                      const support::MemoryBuffer& input,
                                                      support::TemporaryFiles& temporaries) {
  support::Expected<std::unique_ptr<support::FileOutputStream>> file =
      temporaries.open(temporaryPrefix, placeholderSuffix);
  if (!file)
    return support::fail(std::move(file.error()));
  support::FileOutputStream& out = **file;
  if (support::Error error = support::compressSection(settings, bundleID, input, out))
    return support::fail(std::move(error));
  if (support::Error error = out.close())
    return support::fail(std::move(error));
  return out.path();
}

// The command as -### prints it: the program's path and every argument after the first,
// each in double quotes with nothing inside escaped, separated by blanks.
std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::size_t size = program.size() + 2;
  for (const std::string& arg : args)
    size += arg.size() + 3;
  std::string line;
  line.reserve(size);
  line += '"';
  line += program;
  line += '"';
  for (std::size_t i = 1; i < args.size(); ++i) {
    line += " \"";
    line += args[i];
    line += '"';
  }
  return line;
}

// The arguments after the first, in a new temporary response file that quox-objcopy reads
// back exactly (cli/response_file.h); for lists the system would refuse to pass.
support::Expected<std::string> writeResponseFile(support::TemporaryFiles& temporaries,
                                                 const std::vector<std::string>& args) {
  const std::span<const std::string> passed(args.begin() + 1, args.end());
  const std::string contents = support::joinResponseFile(passed);
  const support::OutputPiece pieces[] = {{contents}};
  return temporaries.create(temporaryPrefix, responseFileSuffix, pieces);
}

// Adds the bundle sections to a copy of the host object in this process, through the code
// that `objcopy`, this build's own quox-objcopy, would run: a regular output is written by its
// name, atomically, and any other gets the copy's bytes front to back, with no temporary file.
support::Error addSectionsHere(const RunSettings& settings, std::size_t host,
                               const std::string& objcopy, support::FileOutputStream& out,
                               std::span<const support::MemoryBuffer* const> inputs) {
  const std::span<const std::string> targets = settings.targets;
  support::Expected<support::SectionFlags> flags = support::parseSectionFlags(bundleSectionFlags);
  if (!flags)
    return std::move(flags.error());

  // Compressed sections are staged in temporary files, as for a child, so that they never
  // need to be in memory all at once.
  support::TemporaryFiles temporaries;
  std::vector<std::unique_ptr<support::MemoryBuffer>> staged;
  std::vector<support::NewSection> sections;
  sections.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    support::NewSection& section = sections.emplace_back();
    section.name.reserve(offloadBundleMagic.size() + targets[i].size());
    section.name.append(offloadBundleMagic).append(targets[i]);
    section.flags = *flags;
    if (i == host) {
      section.contents = hostPlaceholder;
    } else if (settings.compression) {
      support::Expected<std::string> file =
          writeCompressedSection(*settings.compression, targets[i], *inputs[i], temporaries);
      if (!file)
        return std::move(file.error());
      support::Expected<std::unique_ptr<support::MemoryBuffer>> mapped =
          support::MemoryBuffer::mapFile(*file, /*nullTerminate=*/false);
      if (!mapped)
        return std::move(mapped.error());
      staged.push_back(std::move(*mapped));
      section.contents = staged.back()->bytes();
      section.source = staged.back().get();
    } else {
      section.contents = inputs[i]->bytes();
      section.source = inputs[i];
    }
  }

  const std::string& hostName = settings.inputs[host];
  if (settings.log.enabled())
    settings.log.write("adding " + support::counted(sections.size(), "section") + " to a copy of " +
                     support::quoted(hostName) + " in this process, as " +
                     support::quoted(objcopy) + " would");
  support::Expected<support::OutputImage> image =
      support::copyAddingSections(*inputs[host], hostName, sections);
  if (!image)
    return std::move(image.error());
  if (!out.isOpen())
    return support::writeObjectCopy(settings.outputs.front(), *image,
                                    hostName == "-" ? std::nullopt : support::copyModeOf(hostName));
  for (const support::OutputPiece& piece : image->pieces()) {
    if (piece.source)
      out.writeFrom(*piece.source, piece.bytes);
    else
      out.write(piece.bytes);
  }
  return support::Error::success();
}

} // namespace

// What the object file's reader found wrong, named by the file as every report names it.
support::Error ObjectReader::inThisFile(const support::Error& fault) const {
  return support::makeStringError("'" + input_->name() + "': " + fault.message(), fault.code());
}

support::Error ObjectReader::scanHeader() {
  return support::Error::success();
}

BundleReader::ScanResult ObjectReader::scanBundleStart() {
  while (scanSection_ < objectFile_->sectionCount()) {
    bundleSection_ = scanSection_++;
    support::Expected<std::string_view> name = objectFile_->sectionName(bundleSection_);
    if (!name)
      return support::fail(inThisFile(name.error()));
    if (name->starts_with(offloadBundleMagic)) {
      bundleID_ = name->substr(offloadBundleMagic.size());
      return std::optional<std::string_view>(bundleID_);
    }
  }
  return std::optional<std::string_view>();
}

support::Error ObjectReader::scanBundleEnd() {
  return support::Error::success();
}

support::Error ObjectReader::extractBundle(support::OutputStream& out) {
  support::Expected<std::string_view> contents = objectFile_->sectionContents(bundleSection_);
  if (!contents)
    return inThisFile(contents.error());
  // The host placeholder stands for the whole object that carries it.
  if (isHostPlaceholder(*objectFile_, bundleSection_, *contents))
    out.writeFrom(*input_, input_->bytes());
  else if (support::hasEnvelopeMagic(*contents)) {
    metEnvelope_ = true;
    return support::decompressSection(*contents, input_->name(), bundleID_, out, input_);
  } else
    out.writeFrom(*input_, *contents);
  return support::Error::success();
}

support::Error ObjectReader::skipBundle() {
  // Contents that cannot be read are the business of whoever extracts them; stepping over
  // them needs nothing of them.
  support::Expected<std::string_view> contents = objectFile_->sectionContents(bundleSection_);
  if (!contents || !support::hasEnvelopeMagic(*contents))
    return support::Error::success();
  metEnvelope_ = true;
  // An indexed section vouches for itself by its index; a first-version one only by its end.
  if (support::envelopeVersionOf(*contents) == support::indexedEnvelopeVersion) {
    support::Expected<support::SectionEnvelope> envelope =
        support::readSectionEnvelope(*contents, input_->name(), bundleID_);
    return envelope ? support::Error::success() : std::move(envelope.error());
  }
  DiscardingStream discard;
  return support::decompressEnvelope(*contents, input_->name(), discard, bundleID_, input_);
}

std::optional<std::uint64_t> ObjectReader::bundleSize() const {
  if (!objectFile_ || bundleSection_ >= objectFile_->sectionCount())
    return std::nullopt;
  support::Expected<std::string_view> contents = objectFile_->sectionContents(bundleSection_);
  if (!contents)
    return std::nullopt;
  // What extractBundle writes: the whole object for the host placeholder, the contents of a
  // compressed section as its envelope's header gives their size.
  if (isHostPlaceholder(*objectFile_, bundleSection_, *contents))
    return input_->size();
  if (support::hasEnvelopeMagic(*contents)) {
    support::Expected<support::SectionEnvelope> envelope =
        support::readSectionEnvelope(*contents, input_->name(), bundleID_);
    if (!envelope)
      return std::nullopt;
    return envelope->size;
  }
  return contents->size();
}

std::optional<IndexedBundle> ObjectReader::indexedBundle() const {
  if (!objectFile_ || bundleSection_ >= objectFile_->sectionCount())
    return std::nullopt;
  support::Expected<std::string_view> contents = objectFile_->sectionContents(bundleSection_);
  if (!contents || !support::hasEnvelopeMagic(*contents))
    return std::nullopt;
  support::Expected<support::SectionEnvelope> envelope =
      support::readSectionEnvelope(*contents, input_->name(), bundleID_);
  if (!envelope || !envelope->indexed)
    return std::nullopt;
  return IndexedBundle{envelope->size, envelope->hash, envelope->probe};
}

support::Expected<StoredBundle> ObjectReader::locateBundle() {
  support::Expected<std::string_view> contents = objectFile_->sectionContents(bundleSection_);
  if (!contents)
    return support::fail(std::move(contents.error()));
  // A section without file bytes has an offset but no contents.
  std::uint64_t offset = 0;
  if (contents->empty()) {
    support::Expected<std::uint64_t> sectionOffset = objectFile_->sectionOffset(bundleSection_);
    if (!sectionOffset)
      return support::fail(std::move(sectionOffset.error()));
    offset = *sectionOffset;
  } else {
    offset = static_cast<std::uint64_t>(contents->data() - input_->bytes().data());
  }
  return StoredBundle{offset, contents->size(),
                      isHostPlaceholder(*objectFile_, bundleSection_, *contents)};
}

std::vector<StructureProblem> ObjectReader::checkStructure() {
  std::vector<StructureProblem> problems;
  struct Placed {
    std::size_t section;
    std::string_view id;
    std::uint64_t offset;
    std::uint64_t size;
  };
  std::vector<Placed> placed;
  auto place = [](std::size_t section) { return "section " + std::to_string(section); };
  for (std::size_t i = 0; i < objectFile_->sectionCount(); ++i) {
    support::Expected<std::string_view> name = objectFile_->sectionName(i);
    if (!name) {
      problems.push_back({place(i), name.error().message()});
      continue;
    }
    if (!name->starts_with(offloadBundleMagic))
      continue;
    const std::string_view id = name->substr(offloadBundleMagic.size());
    support::Expected<std::string_view> contents = objectFile_->sectionContents(i);
    if (!contents) {
      problems.push_back({place(i), "bundle '" + support::escapeForReport(id) +
                                        "': " + contents.error().message()});
      continue;
    }
    if (!contents->empty())
      placed.push_back({i, id,
                        static_cast<std::uint64_t>(contents->data() - input_->bytes().data()),
                        contents->size()});
  }
  // Each bundle against the one reaching furthest among those that start before it.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
  const Placed* furthest = nullptr;
  for (const Placed& bundle : placed) {
    if (furthest != nullptr) {
      if (furthest->offset + furthest->size > bundle.offset) {
        const Placed& later = furthest->section > bundle.section ? *furthest : bundle;
        const Placed& earlier = furthest->section > bundle.section ? bundle : *furthest;
        problems.push_back({place(later.section),
                            "bundle '" + support::escapeForReport(later.id) +
                                "' overlaps bundle '" + support::escapeForReport(earlier.id) +
                                "' of section " + std::to_string(earlier.section)});
      }
      if (bundle.offset + bundle.size <= furthest->offset + furthest->size)
        continue;
    }
    furthest = &bundle;
  }
  return problems;
}

support::Error ObjectWriter::write(support::FileOutputStream& out,
                                   std::span<const support::MemoryBuffer* const> inputs) {
  // The bundle sections are added to a copy of the host object; a run of GPU targets alone
  // has nothing to add them to.
  if (!hostIndex_)
    return support::makeStringError("bundling object files requires a host target");
  const std::span<const std::string> targets = settings_.targets;
  const std::size_t host = *hostIndex_;
  const bool dryRun = settings_.printCommandsOnly;

  support::Expected<std::string> objcopy = findObjcopy(settings_);
  if (!objcopy)
    return std::move(objcopy.error());

  // Every temporary file is made here and removed on every path; a dry run makes none and
  // shows the name pattern instead.
  support::TemporaryFiles temporaries;
  auto temporary =
      [&](std::string_view suffix,
          std::span<const support::OutputPiece> contents) -> support::Expected<std::string> {
    if (dryRun)
      return support::TemporaryFiles::pattern(temporaryPrefix, suffix);
    return temporaries.create(temporaryPrefix, suffix, contents);
  };
  if (!dryRun && isOwnObjcopy(*objcopy))
    return addSectionsHere(settings_, host, *objcopy, out, inputs);
  const bool compressor = settings_.compression.has_value();

  // quox-objcopy reads its inputs by name: standard input is saved to a file for it first.
  std::vector<std::string> inputFiles(settings_.inputs);
  std::string savedInput;
  for (std::size_t i = 0; i < inputFiles.size(); ++i) {
    if (inputFiles[i] != "-")
      continue;
    if (savedInput.empty()) {
      const support::OutputPiece bytes[] = {
          {i < inputs.size() ? inputs[i]->bytes() : std::string_view(),
           i < inputs.size() ? inputs[i] : nullptr}};
      support::Expected<std::string> saved = temporary(savedInputSuffix, bytes);
      if (!saved)
        return std::move(saved.error());
      savedInput = std::move(*saved);
      // quox-objcopy gives a new output its host's mode: that of any new file, as when the
      // tool adds the sections itself, not the temporary file's private one.
      ::chmod(savedInput.c_str(), support::creationMode());
    }
    inputFiles[i] = savedInput;
  }

  std::vector<std::string> args;
  args.reserve(2 * targets.size() + 4);
  args.emplace_back(objcopyName);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string contentsFile = inputFiles[i];
    if (i == host) {
      const support::OutputPiece placeholder[] = {{hostPlaceholder}};
      support::Expected<std::string> made = temporary(placeholderSuffix, placeholder);
      if (!made)
        return std::move(made.error());
      contentsFile = std::move(*made);
    } else if (compressor && dryRun) {
      contentsFile = support::TemporaryFiles::pattern(temporaryPrefix, placeholderSuffix);
    } else if (compressor) {
      support::Expected<std::string> compressed =
          writeCompressedSection(*settings_.compression, targets[i], *inputs[i],
                                 temporaries);
      if (!compressed)
        return std::move(compressed.error());
      contentsFile = std::move(*compressed);
    }
    std::string& addSection = args.emplace_back("--add-section=");
    addSection.append(offloadBundleMagic).append(targets[i]).append("=").append(contentsFile);
    std::string& setFlags = args.emplace_back("--set-section-flags=");
    setFlags.append(offloadBundleMagic).append(targets[i]).append("=").append(bundleSectionFlags);
  }
  args.emplace_back("--");
  args.push_back(inputFiles[host]);
  // A regular output quox-objcopy writes itself, by rename; into anything else (standard
  // output, a device, a pipe) the tool copies what quox-objcopy wrote into a temporary file.
  std::string result = settings_.outputs.front();
  if (out.isOpen()) {
    support::Expected<std::string> made = temporary(resultSuffix, {});
    if (!made)
      return std::move(made.error());
    result = std::move(*made);
  }
  args.push_back(result);

  const support::VerboseLog& log = settings_.log;
  if (dryRun) {
    log.command(commandLine(*objcopy, args));
    return support::Error::success();
  }
  if (log.enabled())
    log.write("running " + commandLine(*objcopy, args));

  // Tens of thousands of targets make a list that no exec takes (E2BIG); quox-objcopy then
  // reads it from a response file instead.
  std::vector<std::string> shortArgs;
  const std::vector<std::string>* passed = &args;
  if (!support::fitsCommandLine(*objcopy, args)) {
    support::Expected<std::string> responseFile = writeResponseFile(temporaries, args);
    if (!responseFile)
      return std::move(responseFile.error());
    shortArgs = {args.front(), "@" + *responseFile};
    passed = &shortArgs;
    if (log.enabled())
      log.write("passing its " + support::counted(args.size() - 1, "argument") +
                " through the response file " + support::quoted(*responseFile));
  }
  const support::ChildStatus status = support::runProgram(*objcopy, *passed);
  if (!status.succeeded()) {
    if (log.enabled())
      log.write(support::quoted(*objcopy) + " " + status.describe());
    return support::makeStringError("'quox-objcopy' tool failed");
  }
  if (!out.isOpen())
    return support::Error::success();
  support::Expected<std::unique_ptr<support::MemoryBuffer>> written =
      support::MemoryBuffer::mapFile(result, /*nullTerminate=*/false);
  if (!written)
    return std::move(written.error());
  out.writeFrom(**written, (*written)->bytes());
  return (*written)->checkUnchanged();
}
