// Gathering the details of a bundle file: one walk over its bundles, each bundle's bytes read
// once, for its kind and its hash.
#include "operations/inspect.h"

#include "formats/archive_reader.h"
#include "formats/compressed_envelope.h"
#include "formats/content_hash.h"
#include "formats/indexed_envelope.h"
#include "formats/utf8.h"
#include "handlers/bundle_types.h"
#include "operations/embedded_input.h"

#include <memory>

namespace {

// An index's probe holds all that payload kinds look at.
static_assert(support::probeLimit >= support::payloadProbeSize);

// Keeps the first bytes of a payload that arrives as a stream (from a decompressor) and,
// when asked to, hashes all of it.
class PayloadSink final : public support::OutputStream {
public:
  explicit PayloadSink(bool hash) : state_(hash ? XXH3_createState() : nullptr) {
    if (state_)
      XXH3_64bits_reset(state_.get());
  }
  void write(std::string_view bytes) override {
    if (prefix_.size() < support::payloadProbeSize)
      prefix_.append(bytes.substr(0, support::payloadProbeSize - prefix_.size()));
    if (state_)
      XXH3_64bits_update(state_.get(), bytes.data(), bytes.size());
  }
  const std::string& prefix() const { return prefix_; }
  std::uint64_t hash() const { return state_ ? XXH3_64bits_digest(state_.get()) : 0; }

private:
  struct StateDeleter {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  std::unique_ptr<XXH3_state_t, StateDeleter> state_;
  std::string prefix_;
};

// `error` with every message that does not name `where` yet ("'<where>': ...") prefixed so
// that it does, and, for a failure about one bundle, names the bundle too: a reader's report
// about where a bundle's bytes lie names neither, and the listings, like -verify, say which
// file and which bundle a failure concerns.
support::Error naming(std::string_view where, std::optional<std::string_view> bundleID,
                      support::Error error) {
  const std::string prefix = "'" + std::string(where) + "': ";
  support::Error named;
  for (const support::ErrorInfo& item : error.items()) {
    if (item.message.starts_with(prefix)) {
      named.append(support::Error(item.message, item.code));
      continue;
    }
    std::string message = prefix;
    if (bundleID)
      message += "bundle '" + support::escapeForReport(*bundleID) + "': ";
    message += item.message;
    named.append(support::Error(std::move(message), item.code));
  }
  return named;
}

// `compressedFile`: the whole bundle file is an envelope, and the bundle's bytes come from
// the handler's decompressor.
support::Error describeBundle(std::string_view where, const support::MemoryBuffer& file,
                              bool compressedFile, BundleInWalk& bundle, BundleDetail& detail) {
  detail.id = bundle.id();
  support::Expected<StoredBundle> stored = bundle.stored();
  if (!stored)
    return std::move(stored.error());
  detail.offset = stored->offset;
  detail.size = stored->size;
  detail.hostPlaceholder = stored->hostPlaceholder;
  if (const std::optional<IndexedBundle> indexed = bundle.indexed()) {
    // The index says all: the frame's sizes, the contents' first bytes and their hash.
    detail.compressed = EnvelopeSizes{stored->size, indexed->uncompressedSize};
    detail.payload = support::describePayload(indexed->probe);
    detail.hash = indexed->contentHash;
    return support::Error::success();
  }
  if (compressedFile) {
    PayloadSink sink(/*hash=*/true);
    if (support::Error error = bundle.extract(sink))
      return error;
    detail.payload = support::describePayload(sink.prefix());
    detail.hash = sink.hash();
    return support::Error::success();
  }
  const std::string_view bytes =
      stored->hostPlaceholder ? file.bytes() : file.bytes().substr(stored->offset, stored->size);
  if (!stored->hostPlaceholder && support::hasEnvelopeMagic(bytes)) {
    support::Expected<support::EnvelopeHeader> header =
        support::readEnvelopeHeader(bytes, where, bundle.id());
    if (!header)
      return std::move(header.error());
    // Decompressing checks the contents against the header's hash, which is then theirs.
    PayloadSink sink(/*hash=*/false);
    if (support::Error error = support::decompressEnvelope(bytes, where, sink, bundle.id()))
      return error;
    detail.compressed = EnvelopeSizes{bytes.size(), header->uncompressedSize};
    detail.payload = support::describePayload(sink.prefix());
    detail.hash = header->contentHash;
    return support::Error::success();
  }
  detail.payload = support::describePayload(bytes.substr(0, support::payloadProbeSize));
  support::Expected<std::uint64_t> hash = support::contentHash(&file, bytes);
  if (!hash)
    return std::move(hash.error());
  detail.hash = *hash;
  return support::Error::success();
}

support::Error inspectBundleFile(std::string_view where, std::string_view type,
                                 const support::MemoryBuffer& file, BundleFileDetail& detail) {
  support::Expected<std::unique_ptr<BundleReader>> handler = makeBundleReader(type, file);
  if (!handler)
    return std::move(handler.error());
  detail.form = (*handler)->form();
  detail.size = file.size();
  // Only the binary reader unpacks a compressed bundle file; another form's reader sees the
  // envelope as plain bytes that hold no bundles.
  // The indexed form's bundles are described by its index, each on its own.
  const bool compressedFile =
      detail.form == BundleForm::Binary && support::hasEnvelopeMagic(file.bytes()) &&
      support::envelopeVersionOf(file.bytes()) != support::indexedEnvelopeVersion;
  if (compressedFile) {
    support::Expected<support::EnvelopeHeader> header =
        support::readEnvelopeHeader(file.bytes(), where);
    if (!header)
      return std::move(header.error());
    detail.envelope = EnvelopeSizes{file.size(), header->uncompressedSize};
  }
  // Compressed sections are decompressed here, with their sizes at hand; the reader need not
  // step over them (only a text bundle's contents must be stepped over to find the next).
  const WalkStep step = detail.form == BundleForm::Text ? WalkStep::SkipContents : WalkStep::Next;
  bool inBundle = false;
  support::Error walked =
      walkBundles(**handler, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
        if (support::Error error = describeBundle(where, file, compressedFile, bundle,
                                                  detail.bundles.emplace_back())) {
          inBundle = true;
          return support::fail(naming(where, bundle.id(), std::move(error)));
        }
        return step;
      });
  if (walked && !inBundle)
    return naming(where, std::nullopt, std::move(walked));
  return walked;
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
  if (!typeMayBeArchive(type) || !input.bytes().starts_with(support::ar::magic)) {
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
    const std::string where =
        std::string(name) + "(" + support::escapeForReport((*member)->name) + ")";
    const std::unique_ptr<support::MemoryBuffer> contents =
        support::MemoryBuffer::viewOf((*member)->contents, where);
    if (support::Error error = inspectBundleFile(where, type, *contents, memberDetail.file))
      return support::fail(std::move(error));
  }
  return detail;
}

support::Expected<InputDetail> inspectEmbedded(std::string_view name, std::string_view type,
                                               std::uint64_t size,
                                               const embedded::EmbeddedScan& scan) {
  InputDetail detail;
  detail.name = name;
  detail.type = type;
  detail.size = size;
  detail.embedded = true;
  detail.embeddedBundles.reserve(scan.bundles.size());
  for (const embedded::EmbeddedBundle& bundle : scan.bundles) {
    EmbeddedDetail& embeddedDetail = detail.embeddedBundles.emplace_back();
    embeddedDetail.section = bundle.sectionName;
    embeddedDetail.fileOffset = bundle.fileOffset;
    const std::string where = embeddedPlace(name, bundle.sectionName, bundle.fileOffset);
    const std::unique_ptr<support::MemoryBuffer> contents =
        support::MemoryBuffer::viewOf(bundle.bytes, where);
    if (support::Error error = inspectBundleFile(where, type, *contents, embeddedDetail.file))
      return support::fail(std::move(error));
  }
  return detail;
}
