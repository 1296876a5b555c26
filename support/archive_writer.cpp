// The archive writer: member headers, name tables and symbol tables for the GNU and the
// Darwin layouts. The layout is computed first (every member's header offset, which the
// symbol table records), then the bytes are assembled as pieces that view the members'
// contents in place.
#include "support/archive_writer.h"

#include "support/ar_format.h"
#include "support/byte_io.h"
#include "support/object_file.h"
#include "support/replace_file.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <new>

namespace support {

// Collects an archive's bytes: text appended here, member contents referred to.
class ArchiveLayoutBuilder {
public:
  void text(std::string_view bytes) {
    if (bytes.empty())
      return;
    ArchiveLayout::Segment* last = layout_.segments_.empty() ? nullptr : &layout_.segments_.back();
    if (last != nullptr && last->external == nullptr)
      last->length += bytes.size();
    else
      layout_.segments_.push_back({nullptr, nullptr, layout_.text_.size(), bytes.size()});
    layout_.text_ += bytes;
    layout_.size_ += bytes.size();
  }
  void external(std::string_view bytes, const MemoryBuffer* source) {
    if (bytes.empty())
      return;
    layout_.segments_.push_back({bytes.data(), source, 0, bytes.size()});
    layout_.size_ += bytes.size();
  }
  std::uint64_t size() const { return layout_.size_; }
  ArchiveLayout finish() && { return std::move(layout_); }

private:
  ArchiveLayout layout_;
};

std::vector<OutputPiece> ArchiveLayout::pieces() const {
  std::vector<OutputPiece> pieces;
  pieces.reserve(segments_.size());
  for (const Segment& segment : segments_) {
    const char* at =
        segment.external != nullptr ? segment.external : text_.data() + segment.textOffset;
    pieces.push_back({std::string_view(at, segment.length), segment.source});
  }
  return pieces;
}

std::string ArchiveLayout::joined() const {
  std::string bytes;
  bytes.reserve(size_);
  for (const OutputPiece& piece : pieces())
    bytes += piece.bytes;
  return bytes;
}

namespace {

// Every offset and size below is bounded by the members' bytes in memory, far below 2^64,
// so alignUp always has a result.
constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
// GNU stores a name of up to 15 bytes in the 16-byte field, ended by "/".
constexpr std::size_t maxShortGnuName = ar::nameField.width - 1;
// Darwin's linker maps members in place and wants their bytes 8-byte aligned.
constexpr std::uint64_t darwinAlignment = 8;
constexpr std::string_view memberMode = "644";

struct ArchiveSymbol {
  std::size_t member;
  std::string_view name;
};

// What the symbol table needs to know about the members, gathered in one pass that parses
// each member once.
struct SymbolInventory {
  bool anyObject = false;
  std::vector<ArchiveSymbol> symbols;
  std::uint64_t stringBytes = 0; // every name with its NUL
};

SymbolInventory collectSymbols(std::span<const NewArchiveMember> members) {
  SymbolInventory inventory;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Expected<std::unique_ptr<ObjectFile>> object = ObjectFile::create(members[i].contents);
    if (!object)
      continue;
    inventory.anyObject = true;
    // A member whose symbol table cannot be read offers no symbols, like a non-object.
    Expected<std::vector<std::string_view>> names = (*object)->definedGlobalSymbols();
    if (!names)
      continue;
    for (std::string_view name : *names) {
      inventory.symbols.push_back({i, name});
      inventory.stringBytes += name.size() + 1;
    }
  }
  return inventory;
}

// Appends `value` left-justified in `field`; the caller has made sure it fits.
void appendField(std::string& out, std::string_view value, const ar::HeaderField& field) {
  out += value;
  out.append(field.width - value.size(), ' ');
}

// One 60-byte member header. `owner` stands for the time stamp, owner and group fields
// ("0", or blank for GNU's long-name table).
std::string memberHeader(std::string_view name, std::string_view owner, std::string_view mode,
                         std::uint64_t size) {
  std::string header;
  header.reserve(ar::headerSize);
  appendField(header, name, ar::nameField);
  appendField(header, owner, ar::timeField);
  appendField(header, owner, ar::ownerField);
  appendField(header, owner, ar::groupField);
  appendField(header, mode, ar::modeField);
  appendField(header, std::to_string(size), ar::sizeField);
  header += ar::headerTerminator;
  return header;
}

Error nameError(std::string_view name, std::string_view why) {
  std::string message = "cannot store the member name '";
  message += name;
  message += "' in an archive: ";
  message += why;
  return makeStringError(std::move(message));
}

Error checkMember(const NewArchiveMember& member, ArchiveFormat format) {
  if (member.name.empty())
    return nameError(member.name, "the name is empty");
  if (member.name.find('\0') != std::string_view::npos)
    return nameError(member.name, "it holds a NUL byte");
  if (format == ArchiveFormat::Gnu && member.name.find('\n') != std::string_view::npos)
    return nameError(member.name, "it holds a newline");
  if (format == ArchiveFormat::Darwin && ar::isBsdSymbolTableName(member.name))
    return nameError(member.name, "readers take it for the symbol table");
  // Darwin stores the name ahead of the bytes, within the size.
  const std::uint64_t stored =
      member.contents.size() +
      (format == ArchiveFormat::Darwin ? member.name.size() + darwinAlignment : 0);
  if (member.contents.size() > ar::maxMemberSize || stored > ar::maxMemberSize)
    return makeStringError("the member '" + std::string(member.name) + "' is too large (" +
                           std::to_string(member.contents.size()) + " bytes) for an archive");
  return Error::success();
}

bool isLongGnuName(std::string_view name) {
  return name.size() > maxShortGnuName || name.find(ar::gnuNameEnd) != std::string_view::npos;
}

// Size of the GNU symbol table's contents: the count, one offset per symbol and the names,
// padded to an even size (to 8 bytes for the 64-bit table).
std::uint64_t gnuSymbolTableSize(const SymbolInventory& inventory, bool wide) {
  const std::uint64_t word = wide ? 8 : 4;
  const std::uint64_t raw = word * (inventory.symbols.size() + 1) + inventory.stringBytes;
  return *alignUp(raw, wide ? 8 : ar::memberAlignment);
}

// The members' offsets with a symbol table of 32-bit entries, or of 64-bit ones when
// `wide` is already set or a symbol's member lies beyond what 32 bits reach (the wider table
// moves every member, so the offsets are laid out again). Sets `wide` to the choice.
template <class MemberOffsets>
std::vector<std::uint64_t> chooseTableWidth(bool& wide, const SymbolInventory& inventory,
                                            const MemberOffsets& memberOffsets) {
  std::vector<std::uint64_t> offsets = memberOffsets(wide);
  if (wide)
    return offsets;
  for (const ArchiveSymbol& symbol : inventory.symbols) {
    if (offsets[symbol.member] > max32) {
      wide = true;
      return memberOffsets(true);
    }
  }
  return offsets;
}

ArchiveLayout layoutGnu(std::span<const NewArchiveMember> members,
                        const SymbolInventory& inventory) {
  // The long-name table: each long name as "name/\n", padded to an even size with "\n".
  std::string nameTable;
  std::vector<std::string> nameFields(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = members[i].name;
    if (isLongGnuName(name)) {
      nameFields[i] = ar::gnuNameEnd + std::to_string(nameTable.size());
      nameTable += name;
      nameTable += ar::gnuNameEnd;
      nameTable += '\n';
    } else {
      nameFields[i] = std::string(name) + ar::gnuNameEnd;
    }
  }
  if (nameTable.size() % ar::memberAlignment != 0)
    nameTable += '\n';

  const bool hasSymbolTable = inventory.anyObject;
  auto memberOffsets = [&](bool wide) {
    std::uint64_t offset = ar::magic.size();
    if (hasSymbolTable)
      offset += ar::headerSize + gnuSymbolTableSize(inventory, wide);
    if (!nameTable.empty())
      offset += ar::headerSize + nameTable.size();
    std::vector<std::uint64_t> offsets;
    offsets.reserve(members.size());
    for (const NewArchiveMember& member : members) {
      offsets.push_back(offset);
      offset = *alignUp(offset + ar::headerSize + member.contents.size(), ar::memberAlignment);
    }
    return offsets;
  };
  bool wide = false;
  std::vector<std::uint64_t> offsets = chooseTableWidth(wide, inventory, memberOffsets);

  ArchiveLayoutBuilder out;
  out.text(ar::magic);
  if (hasSymbolTable) {
    const std::uint64_t size = gnuSymbolTableSize(inventory, wide);
    std::string table =
        memberHeader(wide ? ar::gnuSymbolTable64Name : ar::gnuSymbolTableName, "0", "0", size);
    table.reserve(ar::headerSize + size);
    auto word = [&](std::uint64_t value) {
      if (wide)
        ByteWriter::u64(table, value, std::endian::big);
      else
        ByteWriter::u32(table, static_cast<std::uint32_t>(value), std::endian::big);
    };
    word(inventory.symbols.size());
    for (const ArchiveSymbol& symbol : inventory.symbols)
      word(offsets[symbol.member]);
    for (const ArchiveSymbol& symbol : inventory.symbols) {
      table += symbol.name;
      table += '\0';
    }
    table.resize(ar::headerSize + size, '\0');
    out.text(table);
  }
  if (!nameTable.empty()) {
    out.text(memberHeader(ar::gnuNameTableName, "", "", nameTable.size()));
    out.text(nameTable);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    out.text(memberHeader(nameFields[i], "0", memberMode, members[i].contents.size()));
    out.external(members[i].contents, members[i].source);
    if (out.size() % ar::memberAlignment != 0)
      out.text("\n");
  }
  return std::move(out).finish();
}

// How many bytes a Darwin member name takes after a header at `headerOffset`: the name and
// enough NULs that the member's bytes start 8-byte aligned.
std::uint64_t darwinNameBytes(std::size_t nameSize, std::uint64_t headerOffset) {
  const std::uint64_t nameStart = headerOffset + ar::headerSize;
  return *alignUp(nameStart + nameSize, darwinAlignment) - nameStart;
}

// The name as stored after its header: NUL-padded to darwinNameBytes.
std::string darwinStoredName(std::string_view name, std::uint64_t headerOffset) {
  std::string stored(name);
  stored.resize(darwinNameBytes(name.size(), headerOffset), '\0');
  return stored;
}

ArchiveLayout layoutDarwin(std::span<const NewArchiveMember> members,
                           const SymbolInventory& inventory) {
  // The symbol table is written whenever there are members: Darwin's linker expects one.
  const bool hasSymbolTable = !members.empty();
  auto symbolTableSize = [&](bool wide) {
    const std::uint64_t word = wide ? 8 : 4;
    return *alignUp(word * (2 * inventory.symbols.size() + 2) + inventory.stringBytes,
                    darwinAlignment);
  };
  auto symbolTableName = [](bool wide) {
    return wide ? ar::bsdSymbolTable64Name : ar::bsdSymbolTableName;
  };
  auto memberOffsets = [&](bool wide) {
    std::uint64_t offset = ar::magic.size();
    if (hasSymbolTable)
      offset += ar::headerSize + darwinNameBytes(symbolTableName(wide).size(), offset) +
                symbolTableSize(wide);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(members.size());
    for (const NewArchiveMember& member : members) {
      offsets.push_back(offset);
      offset = *alignUp(offset + ar::headerSize + darwinNameBytes(member.name.size(), offset) +
                            member.contents.size(),
                        ar::memberAlignment);
    }
    return offsets;
  };
  bool wide = inventory.stringBytes > max32;
  std::vector<std::uint64_t> offsets = chooseTableWidth(wide, inventory, memberOffsets);

  ArchiveLayoutBuilder out;
  out.text(ar::magic);
  if (hasSymbolTable) {
    const std::string storedName = darwinStoredName(symbolTableName(wide), out.size());
    const std::uint64_t size = symbolTableSize(wide);
    std::string table =
        memberHeader(std::string(ar::bsdLongNamePrefix) + std::to_string(storedName.size()), "0",
                     "0", storedName.size() + size);
    table += storedName;
    const std::size_t contentsStart = table.size();
    auto word = [&](std::uint64_t value) {
      if (wide)
        ByteWriter::u64(table, value, std::endian::little);
      else
        ByteWriter::u32(table, static_cast<std::uint32_t>(value), std::endian::little);
    };
    const std::uint64_t wordBytes = wide ? 8 : 4;
    word(2 * wordBytes * inventory.symbols.size());
    std::uint64_t stringOffset = 0;
    for (const ArchiveSymbol& symbol : inventory.symbols) {
      word(stringOffset);
      word(offsets[symbol.member]);
      stringOffset += symbol.name.size() + 1;
    }
    const std::uint64_t stringTableSize = size - wordBytes * (2 * inventory.symbols.size() + 2);
    word(stringTableSize);
    for (const ArchiveSymbol& symbol : inventory.symbols) {
      table += symbol.name;
      table += '\0';
    }
    table.resize(contentsStart + size, '\0');
    out.text(table);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string storedName = darwinStoredName(members[i].name, out.size());
    out.text(memberHeader(std::string(ar::bsdLongNamePrefix) + std::to_string(storedName.size()),
                          "0", memberMode, storedName.size() + members[i].contents.size()));
    out.text(storedName);
    out.external(members[i].contents, members[i].source);
    if (out.size() % ar::memberAlignment != 0)
      out.text("\n");
  }
  return std::move(out).finish();
}

} // namespace

Expected<ArchiveLayout> layoutArchive(std::span<const NewArchiveMember> members,
                                      ArchiveFormat format) {
  for (const NewArchiveMember& member : members)
    if (Error error = checkMember(member, format))
      return fail(std::move(error));
  const SymbolInventory inventory = collectSymbols(members);
  return format == ArchiveFormat::Gnu ? layoutGnu(members, inventory)
                                      : layoutDarwin(members, inventory);
}

Error writeArchive(const std::string& path, std::span<const NewArchiveMember> members,
                   ArchiveFormat format) {
  // The layout holds every member's header and the symbol table: for an archive of very
  // many members, memory may run out there, which fails this output.
  try {
    Expected<ArchiveLayout> layout = layoutArchive(members, format);
    if (!layout)
      return makeStringError("'" + path + "': " + layout.error().message());
    return writeFileReplacing(path, layout->pieces());
  } catch (const std::bad_alloc&) {
    return makeFileError(path, errnoCode(ENOMEM));
  }
}

} // namespace support
