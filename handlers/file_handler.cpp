// Handler selection by file type, the shared bundle walk and the listing operation.
//
// The -type value names what the files hold; it decides the on-disk form. Text kinds keep
// bundles between comment lines of their own language; bit code, precompiled headers and AST
// files use the binary container; objects and archives are probed, because an "object"
// input that is no object file still has to travel, and then it travels in binary form.
#include "handlers/file_handler.h"

#include "handlers/binary_handler.h"
#include "handlers/object_handler.h"
#include "handlers/text_handler.h"
#include "tool/options.h"

#include <array>
#include <cstdio>
#include <string>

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

} // namespace

support::Error FileHandler::onBundleListed(const Input&, const BundleInfo&) {
  return support::Error::success();
}

support::Error
FileHandler::visitBundles(const Input& input,
                          const std::function<support::Error(const BundleInfo&)>& visitor) {
  for (;;) {
    ScanResult next = scanBundleStart(input);
    if (!next)
      return std::move(next.error());
    if (!next->has_value())
      return support::Error::success();
    if (support::Error error = visitor(BundleInfo{**next}))
      return error;
  }
}

support::Error FileHandler::listBundleIDs(const Input& input) {
  if (support::Error error = scanHeader(input))
    return error;
  return visitBundles(input, [&](const BundleInfo& info) {
    std::fwrite(info.bundleID.data(), 1, info.bundleID.size(), stdout);
    std::fputc('\n', stdout);
    return onBundleListed(input, info);
  });
}

std::unique_ptr<FileHandler> makeObjectOrBinaryHandler(const support::MemoryBuffer& input) {
  // Only an ELF file that parses is an object; an archive, anything else and a malformed
  // ELF file travel in binary form, and the reader's complaint is dropped.
  if (support::identifyBinary(input.bytes()) == support::BinaryKind::ElfObject) {
    if (support::Expected<std::unique_ptr<support::ObjectFile>> object =
            support::ObjectFile::create(input.bytes()))
      return std::make_unique<ObjectFileHandler>(std::move(*object));
  }
  return std::make_unique<BinaryFileHandler>();
}

support::Expected<std::unique_ptr<FileHandler>>
makeFileHandler(const support::MemoryBuffer& input) {
  const std::string& type = options::type.value();
  for (const FileTypeEntry& entry : fileTypes) {
    if (entry.type != type)
      continue;
    switch (entry.kind) {
    case HandlerKind::Text:
      return std::make_unique<TextFileHandler>(entry.commentPrefix);
    case HandlerKind::Binary:
      return std::make_unique<BinaryFileHandler>();
    case HandlerKind::ObjectOrBinary:
      return makeObjectOrBinaryHandler(input);
    }
  }
  return support::fail(support::makeStringError("'" + type + "': invalid file type specified",
                                                support::invalidArgumentCode()));
}

support::Error runList() {
  if (options::inputs.size() != 1)
    return support::makeStringError("only one input file supported for -list");
  const std::string& name = options::inputs[0];
  support::Expected<std::unique_ptr<support::MemoryBuffer>> buffer =
      support::MemoryBuffer::mapFile(name);
  if (!buffer)
    return std::move(buffer.error());
  support::Error result;
  {
    support::Expected<std::unique_ptr<FileHandler>> handler = makeFileHandler(**buffer);
    if (!handler)
      return std::move(handler.error());
    result = (*handler)->listBundleIDs(**buffer);
  }
  if (!result)
    result = (*buffer)->checkUnchanged();
  // A listing that did not reach standard output (a full disk, a closed pipe) is a failure,
  // not an empty success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    support::Error writeError = support::makeFileError("standard output", support::errnoCode());
    if (result)
      result.append(std::move(writeError));
    else
      result = std::move(writeError);
  }
  return result;
}
