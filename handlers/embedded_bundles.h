// Finding the binary bundle files that a linked program, a shared library or an object file
// carries in its sections.
//
// A fat binary's build embeds one bundle file per translation unit (plain, or in the
// compression envelope) in a data section, and the linker concatenates those input sections,
// each starting at the section's alignment, so the bundles of a program lie one after the
// other with zero padding between them, and possibly among other data of that section. The
// finder looks through the contents of every section for either magic and takes a candidate
// only when its whole header is sound and lies inside the section: the magic on its own (as
// the string this tool's own program holds) is no bundle. A bundle found is stepped over as a
// whole, so bytes inside it (a code object that embeds a bundle of its own, compressed bytes
// that happen to spell a magic) are never taken for another. An indexed envelope says its
// length only at its end, in its index's trailer: the section is searched for trailers too,
// once, from the first indexed envelope on.
//
// The scan reads each section once, with a search for the two magics; it keeps nothing but
// the list of what it found, so a library of gigabytes is scanned at memory speed from its
// mapping.
#pragma once

#include "formats/object_file.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace embedded {

// One bundle file found in a section.
struct EmbeddedBundle {
  std::string_view sectionName;
  // Where its first byte lies in the object file.
  std::uint64_t fileOffset = 0;
  // The whole bundle file, a view into the object's bytes.
  std::string_view bytes;
  // The bundle file is a compressed envelope.
  bool compressed = false;
};

// A place that opens like a bundle file but whose header is not sound: a damaged bundle,
// for -verify to name. Only places where a bundle is expected (the section's start, the end
// of the bundle before it with its zero padding) or whose header looks like one (a count of
// entries that fits the section, an envelope of a known version and method) are reported,
// so that the magic appearing as a string is not.
struct DamagedCandidate {
  std::string_view sectionName;
  std::uint64_t fileOffset = 0;
  std::string what;
  // The header looks like one, rather than only standing where a bundle was expected: a
  // bundle file is there, and reading past it would lose its code.
  bool looksLikeHeader = false;
};

struct EmbeddedScan {
  // In file order.
  std::vector<EmbeddedBundle> bundles;
  std::vector<DamagedCandidate> damaged;
};

// Every bundle file in the sections of `object`, and the damaged candidates beside them.
// When `source` holds the object's bytes and follows its file, large sections are searched
// by reading the file a piece at a time rather than through the mapping. Fails when a
// section's name or contents cannot be read (a malformed object file).
support::Expected<EmbeddedScan> findEmbeddedBundles(const support::ObjectFile& object,
                                                    const support::MemoryBuffer* source = nullptr);

// The check of one candidate: what begins `bytes`, which may go on past it (the rest of
// the section).
struct CandidateCheck {
  enum class Verdict {
    // A bundle file of `length` bytes.
    Sound,
    // A header that looks like one (plain: a count of entries that `bytes` can hold) but is
    // not sound; `why` says what is wrong.
    Damaged,
    // The magic, and what follows it is no header; `why` says what is wrong, for a place
    // where a bundle was expected.
    NoHeader,
  };
  Verdict verdict = Verdict::NoHeader;
  std::uint64_t length = 0;
  bool compressed = false;
  std::string why;
};

// `bytes` must begin with the magic of the binary bundle file or of the envelope. An indexed
// envelope (formats/indexed_envelope.h) says its length only in its trailer at its end: it is
// found by searching `bytes`, or given as `indexedLength` by a caller that searched the
// section for trailers once (nothing when none leads back to this place).
CandidateCheck checkCandidate(std::string_view bytes);
CandidateCheck checkCandidate(std::string_view bytes, std::optional<std::uint64_t> indexedLength);

} // namespace embedded
