// The search through an object file's sections for the bundle files embedded in them.
#include "handlers/embedded_bundles.h"

#include "formats/compressed_envelope.h"
#include "formats/indexed_envelope.h"
#include "formats/utf8.h"
#include "handlers/binary_format.h"
#include "platform/range_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace embedded {
namespace {

std::string bundleName(const binary_format::Entry& entry) {
  return "bundle '" + support::escapeForReport(entry.id) + "'";
}

// Only for an entry that lies inside the section, whose end cannot wrap around.
std::string bundleRange(const binary_format::Entry& entry) {
  return bundleName(entry) + " (bytes " + std::to_string(entry.offset) + " to " +
         std::to_string(entry.offset + entry.size) + ")";
}

// What a check sees of a candidate: the `room` bytes from its magic to the end of the
// section, of which the first `held.size()` are at hand (all of them, or those of a piece read
// from the file). A check that the bytes at hand do not decide gives nothing and sets
// `needed` to how many of them would take it further; the verdict it gives is the one all
// of them give, so a section full of magics is checked without the rest of its bytes.
struct CandidateBytes {
  std::string_view held;
  std::uint64_t room = 0;

  // The first `count` bytes (all of them, when fewer), or nothing when they are not at hand.
  std::optional<std::string_view> first(std::uint64_t count) const {
    count = std::min(count, room);
    if (count > held.size())
      return std::nullopt;
    return held.substr(0, count);
  }
};

// `explainNoHeader`: whether a verdict of NoHeader wants its `why`, which the scan names only
// where a bundle is expected; a section full of magics checks one candidate every few bytes.
std::optional<CandidateCheck> checkPlain(const CandidateBytes& bytes, bool explainNoHeader,
                                         std::uint64_t& needed) {
  using Outcome = binary_format::StrictCheck::Outcome;
  const binary_format::StrictCheck strict = binary_format::checkStrictly(bytes.held, bytes.room);
  // One value returned from every branch, made in its place.
  std::optional<CandidateCheck> result(std::in_place);
  CandidateCheck& check = *result;
  // Made only for the message they go into.
  const auto entry = [&] {
    return "header entry " + std::to_string(strict.entryIndex + 1) + " of " +
           std::to_string(strict.count);
  };
  const auto sectionEnd = [&] {
    return "the end of the section (" + std::to_string(bytes.room) + " bytes from the magic)";
  };
  switch (strict.outcome) {
  case Outcome::NeedMore:
    needed = strict.needed;
    result.reset();
    return result;
  case Outcome::Sound:
    check.verdict = CandidateCheck::Verdict::Sound;
    check.length = strict.length;
    return result;
  case Outcome::NoMagic:
    if (explainNoHeader)
      check.why = "no bundle header";
    return result;
  case Outcome::NoEntries:
    if (explainNoHeader)
      check.why = bytes.room < binary_format::fileHeader.recordSize
                      ? "the bundle header is cut off by " + sectionEnd()
                      : std::string("the bundle header announces no bundles");
    return result;
  case Outcome::CountTooLarge:
    if (explainNoHeader)
      check.why = "the bundle header announces " + std::to_string(strict.count) +
                  " entries, more than fit before " + sectionEnd();
    return result;
  case Outcome::EntryCutOff:
    check.why = entry() + " runs past " + sectionEnd();
    break;
  case Outcome::InsideHeader:
    check.why = entry() + " places " + bundleRange(strict.entry) +
                " inside the header, which ends at byte " + std::to_string(strict.headerEnd);
    break;
  case Outcome::Beyond:
    // Offset and size apart: their sum may not fit 64 bits.
    check.why = entry() + ": " + bundleName(strict.entry) + " at offset " +
                std::to_string(strict.entry.offset) + " with size " +
                std::to_string(strict.entry.size) + " reaches beyond " + sectionEnd();
    break;
  }
  check.verdict = CandidateCheck::Verdict::Damaged;
  return result;
}

// The envelope's own checks name a file; here the place is named by the caller.
std::string envelopeFault(const support::Error& error) {
  static constexpr std::string_view marker = "damaged compressed bundle: ";
  const std::string message = error.message();
  const std::size_t at = message.find(marker);
  return "damaged compressed bundle: " +
         (at == std::string::npos ? message : message.substr(at + marker.size()));
}

// The envelope is checked whole, as its reader checks it: it needs all its bytes at hand.
std::optional<std::string_view> wholeEnvelope(const CandidateBytes& bytes, std::uint64_t length,
                                              std::uint64_t& needed) {
  const std::optional<std::string_view> envelope = bytes.first(length);
  if (!envelope)
    needed = length;
  return envelope;
}

// `head`: the header's bytes, or all there are.
std::optional<CandidateCheck> checkEnvelope(const CandidateBytes& bytes, std::string_view head,
                                            std::uint64_t& needed) {
  CandidateCheck check;
  check.compressed = true;
  const std::optional<std::uint64_t> total = support::envelopeTotalSize(head);
  if (!total || *total > bytes.room) {
    check.why = total ? "the compressed bundle's header gives a total size of " +
                            std::to_string(*total) + " bytes, more than the " +
                            std::to_string(bytes.room) + " to the end of the section"
                      : "the compressed bundle's header is cut off by the end of the section";
    return check;
  }
  const std::optional<std::string_view> envelope = wholeEnvelope(bytes, *total, needed);
  if (!envelope)
    return std::nullopt;
  support::Expected<support::EnvelopeHeader> header = support::readEnvelopeHeader(*envelope, {});
  if (!header) {
    check.why = envelopeFault(header.error());
    return check;
  }
  check.verdict = CandidateCheck::Verdict::Sound;
  check.length = *total;
  return check;
}

// An indexed envelope ends with its index's trailer, which says how long the envelope is:
// `length` is what the first trailer leading back to the envelope's first byte says.
std::optional<CandidateCheck> checkIndexed(const CandidateBytes& bytes,
                                           std::optional<std::uint64_t> length,
                                           std::uint64_t& needed) {
  CandidateCheck check;
  check.compressed = true;
  if (!length) {
    check.why = "damaged compressed bundle: no index trailer before the end of the section "
                "leads back to its first byte";
    return check;
  }
  const std::optional<std::string_view> envelope = wholeEnvelope(bytes, *length, needed);
  if (!envelope)
    return std::nullopt;
  support::Expected<support::IndexedEnvelope> index = support::readIndexedEnvelope(*envelope, {});
  if (!index) {
    // A trailer names the place: a compressed bundle is there, damaged.
    check.verdict = CandidateCheck::Verdict::Damaged;
    check.why = envelopeFault(index.error());
    return check;
  }
  check.verdict = CandidateCheck::Verdict::Sound;
  check.length = *length;
  return check;
}

bool isIndexed(std::string_view bytes) {
  return support::hasEnvelopeMagic(bytes) &&
         support::envelopeVersionOf(bytes) == support::indexedEnvelopeVersion;
}

// What tells the kinds of candidate apart lies in the first bytes of an envelope's header.
std::optional<CandidateCheck> checkCandidate(const CandidateBytes& bytes,
                                             std::optional<std::uint64_t> indexedLength,
                                             bool explainNoHeader, std::uint64_t& needed) {
  const std::optional<std::string_view> head = bytes.first(support::envelopeHeaderSize);
  if (!head) {
    needed = support::envelopeHeaderSize;
    return std::nullopt;
  }
  if (isIndexed(*head))
    return checkIndexed(bytes, indexedLength, needed);
  if (support::hasEnvelopeMagic(*head))
    return checkEnvelope(bytes, *head, needed);
  return checkPlain(bytes, explainNoHeader, needed);
}

} // namespace

CandidateCheck checkCandidate(std::string_view bytes, std::optional<std::uint64_t> indexedLength) {
  std::uint64_t needed = 0;
  // Every byte is at hand, so the check is decided.
  return *checkCandidate({bytes, bytes.size()}, indexedLength, true, needed);
}

CandidateCheck checkCandidate(std::string_view bytes) {
  return checkCandidate(bytes,
                        isIndexed(bytes) ? support::indexedEnvelopeLength(bytes) : std::nullopt);
}

namespace {

bool magicAt(std::string_view bytes, std::size_t at) {
  const std::string_view rest = bytes.substr(at);
  return rest.starts_with(offloadBundleMagic) || rest.starts_with(support::envelopeMagic);
}

// The first place before `limit` where a magic begins in `bytes`, or npos. Each position's
// first two bytes are compared with both magics' ("__", "\x89B") sixteen positions at a
// time; only the rare places where they agree are compared whole.
std::size_t firstMagic(std::string_view bytes, std::size_t limit) {
  using Block = unsigned char __attribute__((vector_size(16)));
  const auto splat = [](unsigned char c) {
    Block block;
    for (int i = 0; i < 16; ++i)
      block[i] = c;
    return block;
  };
  const Block underscore = splat('_'), first = splat(0x89), second = splat('B');
  const char* const data = bytes.data();
  std::size_t i = 0;
  for (; i < limit && i + 17 <= bytes.size(); i += 16) {
    Block here, next;
    std::memcpy(&here, data + i, 16);
    std::memcpy(&next, data + i + 1, 16);
    const auto hits = ((here == underscore) & (next == underscore)) | ((here == first) & (next == second));
    std::uint64_t words[2];
    std::memcpy(words, &hits, sizeof words);
    if ((words[0] | words[1]) == 0)
      continue;
    for (std::size_t j = i; j < i + 16 && j < limit; ++j)
      if (magicAt(bytes, j))
        return j;
  }
  for (; i < limit; ++i)
    if (magicAt(bytes, i))
      return i;
  return std::string_view::npos;
}

// Finds where a pattern begins in one section, front to back. A large section of an input
// that follows its file is read from the file a piece at a time (platform/range_reader.h),
// so that a library of gigabytes is searched without its pages joining the process; each
// place found is checked in the piece that holds it (heldFrom), so a section full of magics is
// read once, like any other, and only a header that goes on past a whole piece is read
// through the mapping. `find(window, limit)` gives the first place before `limit` where a
// pattern begins in `window`, or npos; from each place found, the window holds at least
// `held` bytes (the pattern and what follows it that the caller looks at first) or all the
// rest of the section.
class PieceSearch {
public:
  static constexpr std::size_t pieceSize = 256 * 1024;

  using Finder = std::size_t (*)(std::string_view window, std::size_t limit);
  PieceSearch(std::string_view contents, const support::MemoryBuffer* source, Finder find,
              std::size_t held)
      : contents_(contents), source_(contents.size() >= readFromFileAbove ? source : nullptr),
        find_(find), held_(held) {}

  // The first place at or after `from` where a pattern begins, or npos. Fails when the file
  // cannot be read. Places asked for in order are searched in the piece read last while they
  // lie in it, so a section full of patterns is read once, not once per pattern.
  support::Expected<std::size_t> next(std::size_t from) {
    while (from < contents_.size()) {
      if (from < windowStart_ || from - windowStart_ >= limit_) {
        if (support::Error error = readPiece(from))
          return support::fail(std::move(error));
      }
      const std::size_t at = from - windowStart_;
      const std::size_t found = find_(window_.substr(at), limit_ - at);
      if (found != std::string_view::npos)
        return from + found;
      if (last_)
        break;
      from = windowStart_ + limit_;
    }
    return std::string_view::npos;
  }

  // The bytes from `at`, the place next() gave last, to the end of the window.
  std::string_view heldFrom(std::size_t at) const { return window_.substr(at - windowStart_); }

  // Makes the window begin at `at`, a place next() gave, for a header that goes on past it.
  support::Error readFrom(std::size_t at) { return readPiece(at); }

private:
  static constexpr std::size_t readFromFileAbove = 1 << 20;

  // Makes the window the contents from `from` on: a piece read from the file, or the rest
  // of the mapping.
  support::Error readPiece(std::size_t from) {
    const std::string_view rest = contents_.substr(from);
    windowStart_ = from;
    window_ = rest;
    if (source_ != nullptr) {
      piece_.resize(pieceSize);
      support::RangeReader reader(*source_, rest, piece_);
      support::Expected<std::string_view> read = reader.next();
      if (!read)
        return std::move(read.error());
      // A piece too short to overlap the next (a file that shrank under us) leaves the rest
      // to the mapping, whose guard reads lost pages as zeros.
      if (read->size() >= held_)
        window_ = *read;
    }
    last_ = window_.size() == rest.size();
    // A place near a piece's end is found in the next piece, which overlaps.
    limit_ = last_ ? window_.size() : window_.size() - (held_ - 1);
    return support::Error::success();
  }

  std::string_view contents_;
  const support::MemoryBuffer* source_;
  Finder find_;
  std::size_t held_;
  std::vector<char> piece_;
  // What is searched now: the contents from windowStart_ on, up to limit_ bytes of window_;
  // last_ when it reaches the end of the contents.
  std::string_view window_;
  std::size_t windowStart_ = 0;
  std::size_t limit_ = 0;
  bool last_ = false;
};

std::size_t firstTrailer(std::string_view window, std::size_t limit) {
  const std::size_t at = window.substr(0, limit + support::indexTrailerMagic.size() - 1)
                             .find(support::indexTrailerMagic);
  return at < limit ? at : std::string_view::npos;
}

// The ends of the indexed envelopes of one section, by their starts: the section is searched
// for index trailers once, front to back, as far as the envelopes asked about need, and each
// trailer found says which envelope it closes. So a section of many envelopes, or of many
// places that only open like one, is read once.
class TrailerSearch {
public:
  TrailerSearch(std::string_view contents, const support::MemoryBuffer* source)
      : contents_(contents),
        search_(contents, source, firstTrailer, support::indexTrailerMagic.size()) {}

  // The length of the envelope that begins at `start`, as the first trailer after it that
  // leads back to it says; nothing when none does.
  support::Expected<std::optional<std::uint64_t>> lengthFrom(std::size_t start) {
    for (;;) {
      if (const auto known = ends_.find(start); known != ends_.end())
        return std::optional<std::uint64_t>(known->second - start);
      if (searched_ == std::string_view::npos)
        return std::optional<std::uint64_t>();
      support::Expected<std::size_t> at = search_.next(std::max(searched_, start));
      if (!at)
        return support::fail(std::move(at.error()));
      searched_ = *at == std::string_view::npos ? *at : *at + 1;
      if (*at == std::string_view::npos)
        continue;
      if (const std::optional<support::EnvelopeSpan> span =
              support::envelopeClosedAt(contents_, *at))
        ends_.emplace(span->start, span->end);
    }
  }

private:
  std::string_view contents_;
  PieceSearch search_;
  std::size_t searched_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> ends_;
};

// The zero bytes a linker pads with between bundles are skipped to find where the next one
// is expected; padding longer than this is something else.
constexpr std::size_t longestPadding = 64 * 1024;

// The check of a candidate at `at`, a place `search` gave, whose header goes on past the
// piece that holds its magic: made in a piece read from the magic on when that holds the
// `needed` bytes, else through the mapping, which holds them all.
support::Error checkPastPiece(std::string_view contents, std::size_t at,
                              std::optional<std::uint64_t> indexedLength, bool explainNoHeader,
                              std::uint64_t needed, PieceSearch& search,
                              std::optional<CandidateCheck>& check) {
  const std::uint64_t room = contents.size() - at;
  if (needed <= PieceSearch::pieceSize) {
    if (support::Error error = search.readFrom(at))
      return error;
    check = checkCandidate({search.heldFrom(at), room}, indexedLength, explainNoHeader, needed);
    if (check)
      return support::Error::success();
  }
  check = checkCandidate({contents.substr(at), room}, indexedLength, explainNoHeader, needed);
  return support::Error::success();
}

support::Error scanSection(std::string_view name, std::string_view contents,
                           std::uint64_t sectionOffset, const support::MemoryBuffer* source,
                           EmbeddedScan& scan) {
  // Each place found is checked first in the piece that holds it, which holds what tells
  // the kinds of candidate apart.
  PieceSearch search(contents, source, firstMagic, support::envelopeHeaderSize);
  TrailerSearch trailers(contents, source);
  // Where the linker would have put the next bundle: the section's start, then the first
  // byte after a bundle and its zero padding.
  std::size_t expected = 0;
  support::Expected<std::size_t> at = search.next(0);
  for (; at && *at != std::string_view::npos;) {
    const CandidateBytes held{search.heldFrom(*at), contents.size() - *at};
    std::optional<std::uint64_t> indexedLength;
    if (isIndexed(held.held)) {
      support::Expected<std::optional<std::uint64_t>> length = trailers.lengthFrom(*at);
      if (!length)
        return std::move(length.error());
      indexedLength = *length;
    }
    std::uint64_t needed = 0;
    std::optional<CandidateCheck> check =
        checkCandidate(held, indexedLength, *at == expected, needed);
    if (!check) {
      if (support::Error error =
              checkPastPiece(contents, *at, indexedLength, *at == expected, needed, search, check))
        return error;
    }
    if (check->verdict == CandidateCheck::Verdict::Sound) {
      scan.bundles.push_back(
          {name, sectionOffset + *at, contents.substr(*at, check->length), check->compressed});
      const std::size_t end = *at + check->length;
      expected = end;
      while (expected < contents.size() && expected - end < longestPadding &&
             contents[expected] == '\0')
        ++expected;
      at = search.next(end);
      continue;
    }
    const bool looksLikeHeader = check->verdict == CandidateCheck::Verdict::Damaged;
    if (looksLikeHeader || *at == expected)
      scan.damaged.push_back({name, sectionOffset + *at, std::move(check->why), looksLikeHeader});
    at = search.next(*at + 1);
  }
  if (!at)
    return std::move(at.error());
  return support::Error::success();
}

} // namespace

support::Expected<EmbeddedScan> findEmbeddedBundles(const support::ObjectFile& object,
                                                    const support::MemoryBuffer* source) {
  EmbeddedScan scan;
  const std::string_view file = object.bytes();
  // The object's bytes must be the source's for a section to be read from its file.
  if (source != nullptr && source->bytes().data() != file.data())
    source = nullptr;
  // Every section, the first too: a COFF file's section 0 is a real one (what objcopy
  // -I binary makes has no other), and an ELF file's, SHT_NULL, has no contents.
  for (std::size_t index = 0; index < object.sectionCount(); ++index) {
    support::Expected<std::string_view> contents = object.sectionContents(index);
    if (!contents)
      return support::fail(std::move(contents.error()));
    if (contents->empty())
      continue;
    support::Expected<std::string_view> name = object.sectionName(index);
    if (!name)
      return support::fail(std::move(name.error()));
    if (support::Error error =
            scanSection(*name, *contents,
                        static_cast<std::uint64_t>(contents->data() - file.data()), source, scan))
      return support::fail(std::move(error));
  }
  // Sections usually lie in the file in table order; when they do not, or two of them share
  // bytes, the bundles still come in file order, each once.
  const auto byOffset = [](const auto& a, const auto& b) { return a.fileOffset < b.fileOffset; };
  std::stable_sort(scan.bundles.begin(), scan.bundles.end(), byOffset);
  std::stable_sort(scan.damaged.begin(), scan.damaged.end(), byOffset);
  std::vector<EmbeddedBundle> kept;
  kept.reserve(scan.bundles.size());
  std::uint64_t coveredEnd = 0;
  for (const EmbeddedBundle& bundle : scan.bundles) {
    if (!kept.empty() && bundle.fileOffset < coveredEnd)
      continue;
    kept.push_back(bundle);
    coveredEnd = bundle.fileOffset + bundle.bytes.size();
  }
  scan.bundles = std::move(kept);
  return scan;
}

} // namespace embedded
