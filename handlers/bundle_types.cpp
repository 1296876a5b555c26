// The -type table and the choice of reader and writer.
#include "handlers/bundle_types.h"

#include "formats/object_formats.h"
#include "handlers/binary_handler.h"
#include "handlers/object_handler.h"
#include "handlers/text_handler.h"

#include <array>

namespace {

enum class FormChoice { Text, Binary, ObjectOrBinary };

struct FileTypeEntry {
  std::string_view type;
  FormChoice form;
  std::string_view commentPrefix;
  // Whether an input may be an archive of bundled objects.
  bool archives = false;
};

constexpr std::array<FileTypeEntry, 11> fileTypes{{
    {"i", FormChoice::Text, "//"},
    {"ii", FormChoice::Text, "//"},
    {"cui", FormChoice::Text, "//"},
    {"d", FormChoice::Text, "#"},
    {"qx", FormChoice::Text, ";"},
    {"bc", FormChoice::Binary, {}},
    {"s", FormChoice::Text, "#"},
    {"o", FormChoice::ObjectOrBinary, {}},
    {"a", FormChoice::ObjectOrBinary, {}, true},
    {"gch", FormChoice::Binary, {}},
    {"ast", FormChoice::Binary, {}},
}};

const FileTypeEntry* lookUp(std::string_view type) {
  for (const FileTypeEntry& entry : fileTypes)
    if (entry.type == type)
      return &entry;
  return nullptr;
}

support::Expected<const FileTypeEntry*> findFileType(std::string_view type) {
  if (const FileTypeEntry* entry = lookUp(type))
    return entry;
  return support::fail(support::makeStringError(
      "'" + std::string(type) + "': invalid file type specified", support::invalidArgumentCode()));
}

// Only an object file whose headers and section table parse is an object; an archive,
// anything else and an object damaged there travel in binary form, and the reader's
// complaint is dropped. Damage further on (names, symbols) is the object's, reported when
// it is met. A Mach-O file is
// refused: the object form cannot hold bundles in it (docs/objects.md), and a binary bundle
// in its place would fail only later, at link time.
support::Expected<std::unique_ptr<support::ObjectFile>>
probeObject(const support::MemoryBuffer& input) {
  support::Expected<std::unique_ptr<support::ObjectFile>> object =
      support::openObjectFile(input.bytes());
  if (!object && support::identifyBinary(input.bytes()) == support::BinaryKind::MachOObject)
    return support::fail(
        support::makeStringError("'" + input.name() + "': " + object.error().message()));
  return object ? std::move(*object) : nullptr;
}

} // namespace

support::Error checkFileType(std::string_view type) {
  support::Expected<const FileTypeEntry*> entry = findFileType(type);
  return entry ? support::Error::success() : std::move(entry.error());
}

support::Error checkBundleIDsStorable(std::string_view type,
                                      std::span<const std::string> bundleIDs) {
  const FileTypeEntry* entry = lookUp(type);
  if (entry == nullptr || entry->form != FormChoice::Text)
    return support::Error::success();
  return TextWriter::checkStorable(bundleIDs);
}

bool typeMayBeObject(std::string_view type) {
  const FileTypeEntry* entry = lookUp(type);
  return entry != nullptr && entry->form == FormChoice::ObjectOrBinary;
}

bool typeMayBeArchive(std::string_view type) {
  const FileTypeEntry* entry = lookUp(type);
  return entry != nullptr && entry->archives;
}

support::Expected<std::unique_ptr<BundleReader>>
makeBundleReader(std::string_view type, const support::MemoryBuffer& input) {
  support::Expected<const FileTypeEntry*> entry = findFileType(type);
  if (!entry)
    return support::fail(std::move(entry.error()));
  switch ((*entry)->form) {
  case FormChoice::Text:
    return std::make_unique<TextReader>((*entry)->commentPrefix, input);
  case FormChoice::Binary:
    break;
  case FormChoice::ObjectOrBinary: {
    support::Expected<std::unique_ptr<support::ObjectFile>> object = probeObject(input);
    if (!object)
      return support::fail(std::move(object.error()));
    if (*object)
      return std::make_unique<ObjectReader>(std::move(*object), input);
    break;
  }
  }
  return std::make_unique<BinaryReader>(input);
}

support::Expected<std::unique_ptr<BundleWriter>>
makeBundleWriter(const RunSettings& settings, std::optional<std::size_t> hostIndex,
                 const support::MemoryBuffer& decidingInput) {
  support::Expected<const FileTypeEntry*> entry = findFileType(settings.type);
  if (!entry)
    return support::fail(std::move(entry.error()));
  switch ((*entry)->form) {
  case FormChoice::Text:
    if (support::Error error = TextWriter::checkStorable(settings.targets))
      return support::fail(std::move(error));
    return std::make_unique<TextWriter>((*entry)->commentPrefix, settings.targets);
  case FormChoice::Binary:
    break;
  case FormChoice::ObjectOrBinary: {
    // The object form only needs to know that the host input is an object; the object-copy
    // program reads it again by name.
    support::Expected<std::unique_ptr<support::ObjectFile>> object = probeObject(decidingInput);
    if (!object)
      return support::fail(std::move(object.error()));
    if (*object)
      return std::make_unique<ObjectWriter>(settings, hostIndex);
    break;
  }
  }
  return std::make_unique<BinaryWriter>(settings);
}
