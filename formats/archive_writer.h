// The archive writer: new static libraries from named members, as linkers expect them.
//
// A linker reads an archive's symbol table to learn which member defines which symbol, so
// every archive we write carries one (when any member is an ELF object, which is what GNU
// `ar s` does; the Darwin form always has one): for each ELF member, the names of its
// defined global and weak symbols, each with the offset of that member's header. Other
// members contribute no symbols. Offsets beyond 32 bits switch to the 64-bit table.
//
// Two layouts are written:
// - GNU: the "/" (or "/SYM64/") symbol table with big-endian counts and offsets, then the
//   "//" long-name table when a name does not fit the 16-byte header field (more than 15
//   bytes, or holding "/"), then the members. For the same members this is byte for byte
//   what GNU `ar rcsD` writes.
// - Darwin (BSD family): every member name is stored after its header as "#1/NN", padded
//   with NULs so that the member's bytes start on an 8-byte boundary, and the symbol table is
//   "__.SYMDEF" (or "__.SYMDEF_64") with little-endian ranlib entries.
//
// Archives are deterministic: time stamps, owners and groups are 0 and members have mode
// 644, so the bytes depend on the members alone. Members are stored in the archive (never
// thin). The output is one of a run's OutputFiles: a regular output is replaced only when
// the run succeeds, and a failed write never leaves half an archive behind.
#pragma once

#include "platform/error.h"
#include "platform/file_writer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class ArchiveFormat {
  Gnu,
  Darwin,
};

struct NewArchiveMember {
  std::string_view name;
  std::string_view contents;
  // The input buffer that holds `contents`, when there is one.
  const MemoryBuffer* source = nullptr;
};

// An archive laid out in memory: header and table bytes owned here, member contents viewed
// in the caller's buffers, which must outlive the layout.
class ArchiveLayout {
public:
  // The archive's bytes as consecutive pieces, for writing without copying the members.
  std::vector<OutputPiece> pieces() const;
  std::uint64_t size() const { return size_; }

private:
  friend class ArchiveLayoutBuilder;
  // A run of `length` bytes, either at `textOffset` in `text_` or at `external`, which
  // lies in `source` when that is set.
  struct Segment {
    const char* external;
    const MemoryBuffer* source;
    std::size_t textOffset;
    std::size_t length;
  };

  std::string text_;
  // Tables too large to copy into text_ (a symbol table of millions of entries), each made
  // once in its own string; external segments view them.
  std::vector<std::unique_ptr<std::string>> tables_;
  std::vector<Segment> segments_;
  std::uint64_t size_ = 0;
};

// Lays out an archive of `members`, in order, in `format`. Fails for a member name that the
// format cannot store faithfully (empty, or holding a newline or NUL byte, or a name that
// readers take for a symbol table) and for a member too large for a header's size field.
Expected<ArchiveLayout> layoutArchive(std::span<const NewArchiveMember> members,
                                      ArchiveFormat format);

class OutputFiles;

// Lays out the archive and writes it to `path`, one of the outputs of a run; every failure
// names `path`.
Error writeArchive(OutputFiles& outputs, const std::string& path,
                   std::span<const NewArchiveMember> members, ArchiveFormat format);

} // namespace support
