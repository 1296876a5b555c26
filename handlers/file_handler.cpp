// Handler selection by file type and the shared bundle walk.
//
// The -type value names what the files hold; it decides the on-disk form. Text kinds keep
// bundles between comment lines of their own language; bit code, precompiled headers and AST
// files use the binary container; objects and archives are probed, because an "object"
// input that is no object file still has to travel, and then it travels in binary form.
#include "handlers/file_handler.h"

#include "handlers/binary_handler.h"
#include "handlers/object_handler.h"
#include "handlers/text_handler.h"

#include <array>

namespace {

enum class HandlerKind { Text, Binary, ObjectOrBinary };

struct FileTypeEntry {
  std::string_view type;
  HandlerKind kind;
  std::string_view commentPrefix;
};

constexpr std::array<FileTypeEntry, 11> fileTypes{{
    {"i", HandlerKind::Text, "//"},
    {"ii", HandlerKind::Text, "//"},
    {"cui", HandlerKind::Text, "//"},
    {"d", HandlerKind::Text, "#"},
    {"qx", HandlerKind::Text, ";"},
    {"bc", HandlerKind::Binary, {}},
    {"s", HandlerKind::Text, "#"},
    {"o", HandlerKind::ObjectOrBinary, {}},
    {"a", HandlerKind::ObjectOrBinary, {}},
    {"gch", HandlerKind::Binary, {}},
    {"ast", HandlerKind::Binary, {}},
}};

support::Expected<const FileTypeEntry*> findFileType(std::string_view type) {
  for (const FileTypeEntry& entry : fileTypes)
    if (entry.type == type)
      return &entry;
  return support::fail(support::makeStringError(
      "'" + std::string(type) + "': invalid file type specified", support::invalidArgumentCode()));
}

// Only an ELF file that parses is an object; an archive, anything else and a malformed ELF
// file travel in binary form, and the reader's complaint is dropped.
std::unique_ptr<support::ObjectFile> probeObject(const support::MemoryBuffer& input) {
  if (support::identifyBinary(input.bytes()) != support::BinaryKind::ElfObject)
    return nullptr;
  support::Expected<std::unique_ptr<support::ObjectFile>> object =
      support::openObjectFile(input.bytes());
  return object ? std::move(*object) : nullptr;
}

} // namespace

support::Error BundleInWalk::extract(support::OutputStream& out) {
  if (extracted_)
    return support::Error::success();
  extracted_ = true;
  if (support::Error error = handler_.extractBundle(out))
    return error;
  return handler_.scanBundleEnd();
}

support::Error walkBundles(FileHandler& handler, const BundleVisitor& visit) {
  if (support::Error error = handler.scanHeader())
    return error;
  for (;;) {
    FileHandler::ScanResult next = handler.scanBundleStart();
    if (!next)
      return std::move(next.error());
    if (!next->has_value())
      return handler.endScan();
    BundleInWalk bundle(handler, **next);
    support::Expected<WalkStep> step = visit(bundle);
    if (!step)
      return std::move(step.error());
    if (*step == WalkStep::Stop)
      return handler.endScan();
    if (*step == WalkStep::SkipContents && !bundle.extracted()) {
      if (support::Error error = handler.skipBundle())
        return error;
    }
  }
}

support::Expected<std::unique_ptr<FileHandler>>
makeBundleReader(std::string_view type, const support::MemoryBuffer& input) {
  support::Expected<const FileTypeEntry*> entry = findFileType(type);
  if (!entry)
    return support::fail(std::move(entry.error()));
  switch ((*entry)->kind) {
  case HandlerKind::Text:
    return std::make_unique<TextFileHandler>((*entry)->commentPrefix, input);
  case HandlerKind::Binary:
    break;
  case HandlerKind::ObjectOrBinary:
    if (std::unique_ptr<support::ObjectFile> object = probeObject(input))
      return std::make_unique<ObjectFileHandler>(std::move(object), input);
    break;
  }
  return std::make_unique<BinaryFileHandler>(input);
}

support::Expected<std::unique_ptr<FileHandler>>
makeBundleWriter(std::string_view type, const support::MemoryBuffer& decidingInput,
                 const WriteSettings& settings) {
  support::Expected<const FileTypeEntry*> entry = findFileType(type);
  if (!entry)
    return support::fail(std::move(entry.error()));
  switch ((*entry)->kind) {
  case HandlerKind::Text:
    if (support::Error error = TextFileHandler::checkStorable(settings.bundleIDs))
      return support::fail(std::move(error));
    return std::make_unique<TextFileHandler>((*entry)->commentPrefix);
  case HandlerKind::Binary:
    break;
  case HandlerKind::ObjectOrBinary:
    // The object form only needs to know that the host input is an object; quox-objcopy
    // reads it again by name.
    if (probeObject(decidingInput))
      return std::make_unique<ObjectFileHandler>(settings);
    break;
  }
  return std::make_unique<BinaryFileHandler>(settings);
}
