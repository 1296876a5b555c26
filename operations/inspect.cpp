// Gathering the details of a bundle file: one walk over its bundles, each bundle's bytes read
// once, for its kind and its hash.
#include "operations/inspect.h"

#include "support/archive_reader.h"
#include "support/compressed_envelope.h"
#include "support/content_hash.h"


namespace {

// Keeps the first bytes of a decompressed payload and drops the rest: the envelope's own
// check has proved its hash by the time decompression succeeds.
class PrefixSink final : public support::OutputStream {
public:
  void write(std::string_view bytes) override {
    if (prefix_.size() < support::payloadProbeSize)
      prefix_.append(bytes.substr(0, support::payloadProbeSize - prefix_.size()));
  }
  const std::string& prefix() const { return prefix_; }

private:
  std::string prefix_;
};

std::string compressedBundleName(std::string_view where, std::string_view id) {
  std::string name(where);
  name += ": bundle '";
  name += id;
  name += '\'';
  return name;
}

support::Error describeBundle(std::string_view where, const support::MemoryBuffer& file,
                              BundleInWalk& bundle, BundleDetail& detail) {
  detail.id = bundle.id();
  support::Expected<StoredBundle> stored = bundle.stored();
  if (!stored)
    return std::move(stored.error());
  detail.offset = stored->offset;
  detail.size = stored->size;
  detail.hostPlaceholder = stored->hostPlaceholder;
  const std::string_view bytes =
      stored->hostPlaceholder ? file.bytes() : file.bytes().substr(stored->offset, stored->size);
  if (!stored->hostPlaceholder && support::hasEnvelopeMagic(bytes)) {
    const std::string name = compressedBundleName(where, bundle.id());
    support::Expected<support::EnvelopeHeader> header = support::readEnvelopeHeader(bytes, name);
    if (!header)
      return std::move(header.error());
    PrefixSink prefix;
    if (support::Error error = support::decompressEnvelope(bytes, name, prefix))
      return error;
    detail.compressed = EnvelopeSizes{bytes.size(), header->uncompressedSize};
    detail.payload = support::describePayload(prefix.prefix());
    detail.hash = header->contentHash;
    return support::Error::success();
  }
  detail.payload = support::describePayload(bytes.substr(0, support::payloadProbeSize));
  detail.hash = support::contentHash(&file, bytes);
  return support::Error::success();
}

support::Error inspectBundleFile(std::string_view where, std::string_view type,
                                 const support::MemoryBuffer& file, BundleFileDetail& detail);

// A bundle file that is one compressed envelope: its bundles, as they lie in its
// uncompressed bytes.
support::Error inspectEnvelope(std::string_view where, std::string_view type,
                               const support::MemoryBuffer& file, BundleFileDetail& detail) {
  support::Expected<support::EnvelopeHeader> header =
      support::readEnvelopeHeader(file.bytes(), where);
  if (!header)
    return std::move(header.error());
  std::string contents;
  support::StringOutputStream out(contents);
  if (support::Error error = support::decompressEnvelope(file.bytes(), where, out))
    return error;
  const std::unique_ptr<support::MemoryBuffer> inner =
      support::MemoryBuffer::viewOf(contents, std::string(where));
  // An envelope holds a bundle file, never another envelope: one level is unpacked.
  if (support::hasEnvelopeMagic(contents))
    return support::makeStringError("'" + std::string(where) +
                                    "': a compressed bundle holds another compressed bundle");
  if (support::Error error = inspectBundleFile(where, type, *inner, detail))
    return error;
  detail.size = file.size();
  detail.envelope = EnvelopeSizes{file.size(), contents.size()};
  return support::Error::success();
}

support::Error inspectBundleFile(std::string_view where, std::string_view type,
                                 const support::MemoryBuffer& file, BundleFileDetail& detail) {
  if (support::hasEnvelopeMagic(file.bytes()))
    return inspectEnvelope(where, type, file, detail);
  support::Expected<std::unique_ptr<FileHandler>> handler = makeBundleReader(type, file);
  if (!handler)
    return std::move(handler.error());
  detail.form = (*handler)->form();
  detail.size = file.size();
  return walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
    if (support::Error error = describeBundle(where, file, bundle, detail.bundles.emplace_back()))
      return support::fail(std::move(error));
    return WalkStep::SkipContents;
  });
}

} // namespace

std::string_view formName(BundleForm form) {
  switch (form) {
  case BundleForm::Binary:
    return "binary";
  case BundleForm::Text:
    return "text";
  case BundleForm::Object:
    break;
  }
  return "object";
}

support::Expected<InputDetail> inspectInput(std::string_view name, std::string_view type,
                                            const support::MemoryBuffer& input) {
  InputDetail detail;
  detail.name = name;
  detail.type = type;
  detail.size = input.size();
  if (type != "a" || !input.bytes().starts_with(support::ar::magic)) {
    if (support::Error error = inspectBundleFile(name, type, input, detail.file))
      return support::fail(std::move(error));
    return detail;
  }

  detail.archive = true;
  support::Expected<support::ArchiveReader> archive =
      support::ArchiveReader::open(input.bytes(), name);
  if (!archive)
    return support::fail(std::move(archive.error()));
  for (;;) {
    support::Expected<std::optional<support::ArchiveMember>> member = archive->next();
    if (!member)
      return support::fail(std::move(member.error()));
    if (!*member)
      break;
    MemberDetail& memberDetail = detail.members.emplace_back();
    memberDetail.name = (*member)->name;
    memberDetail.headerOffset = (*member)->headerOffset;
    // "lib.a(kernels.o)", as linkers name archive members.
    const std::string where = std::string(name) + "(" + std::string((*member)->name) + ")";
    const std::unique_ptr<support::MemoryBuffer> contents =
        support::MemoryBuffer::viewOf((*member)->contents, where);
    if (support::Error error = inspectBundleFile(where, type, *contents, memberDetail.file))
      return support::fail(std::move(error));
  }
  return detail;
}
