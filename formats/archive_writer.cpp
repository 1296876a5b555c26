// The archive writer: member headers, name tables and symbol tables for the GNU and the
// Darwin layouts. The layout is computed first (every member's header offset, which the
// symbol table records), then the bytes are assembled as pieces that view the members'
// contents in place.
#include "formats/archive_writer.h"

#include "formats/ar_format.h"
#include "formats/byte_io.h"
#include "formats/object_formats.h"
#include "platform/replace_file.h"

#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <utility>

namespace support {

// Collects an archive's bytes: text appended here, member contents referred to.
class ArchiveLayoutBuilder {
public:
  void text(std::string_view bytes) {
    const std::size_t start = layout_.text_.size();
    layout_.text_ += bytes;
    placeText(start, bytes.size());
  }
  // Places the text that `fill` appends to the string it is given. A symbol table of millions
  // of entries is made once, in a string of its own that the layout keeps, and never copied.
  template <class Fill> void textFrom(std::size_t expectedSize, const Fill& fill) {
    auto table = std::make_unique<std::string>();
    table->reserve(expectedSize);
    fill(*table);
    external(*table, nullptr);
    layout_.tables_.push_back(std::move(table));
  }
  // Keeps `bytes` with the layout without placing them; `kept` places them, as often as
  // needed, each time without another copy.
  std::size_t keep(std::string_view bytes) {
    const std::size_t offset = layout_.text_.size();
    layout_.text_ += bytes;
    return offset;
  }
  void kept(std::size_t offset, std::size_t length) { placeText(offset, length); }
  void external(std::string_view bytes, const MemoryBuffer* source) {
    if (bytes.empty())
      return;
    layout_.segments_.push_back({bytes.data(), source, 0, bytes.size()});
    layout_.size_ += bytes.size();
  }
  // Room for `text` more bytes of text and `segments` more segments: an archive of a million
  // members is laid out without regrowing (and briefly doubling) either.
  void reserve(std::size_t text, std::size_t segments) {
    layout_.text_.reserve(layout_.text_.size() + text);
    layout_.segments_.reserve(layout_.segments_.size() + segments);
  }
  std::uint64_t size() const { return layout_.size_; }
  ArchiveLayout finish() && { return std::move(layout_); }

private:
  // Places `length` bytes of the text from `offset` next, joined to the segment before
  // when that ends where they start.
  void placeText(std::size_t offset, std::size_t length) {
    if (length == 0)
      return;
    ArchiveLayout::Segment* last = layout_.segments_.empty() ? nullptr : &layout_.segments_.back();
    if (last != nullptr && last->external == nullptr && last->textOffset + last->length == offset)
      last->length += length;
    else
      layout_.segments_.push_back({nullptr, nullptr, offset, length});
    layout_.size_ += length;
  }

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

namespace {

// Every offset and size below is bounded by the members' bytes in memory, far below 2^64,
// so alignUp always has a result.
constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
// GNU stores a name of up to 15 bytes in the 16-byte field, ended by "/".
constexpr std::size_t maxShortGnuName = ar::memberHeader.name.at.width - 1;
// Darwin's linker maps members in place and wants their bytes 8-byte aligned.
constexpr std::uint64_t darwinAlignment = 8;
constexpr std::string_view memberMode = "644";

// The defined global symbols of one member's contents: their names, each followed by a NUL
// byte, as the symbol table stores them.
struct SymbolList {
  std::string names;
  std::uint64_t count = 0;
};

// What the symbol table needs to know about the members, gathered in one pass. Members
// often share their bytes (device members made from section headers that name the same
// code object), and each such member repeats the symbols in the table; the contents are
// parsed and their names kept once, however many members view them, so the memory and the
// time follow the distinct contents, not the table that repeats them.
struct SymbolInventory {
  static constexpr std::size_t noSymbols = static_cast<std::size_t>(-1);
  bool anyObject = false;
  std::vector<SymbolList> lists;
  // Per member, its entry in `lists`, or noSymbols.
  std::vector<std::size_t> listOf;
  std::uint64_t symbolCount = 0;
  std::uint64_t stringBytes = 0; // every name with its NUL, over all members
};

SymbolInventory collectSymbols(std::span<const NewArchiveMember> members) {
  SymbolInventory inventory;
  inventory.listOf.reserve(members.size());
  // Objects already parsed, by the address and size of their bytes: their entry in `lists`,
  // or noSymbols. Other contents are refused by their first bytes, cheaper than a lookup.
  std::map<std::pair<const char*, std::size_t>, std::size_t> parsedObjects;
  for (const NewArchiveMember& member : members) {
    const std::pair<const char*, std::size_t> key(member.contents.data(), member.contents.size());
    std::size_t list = SymbolInventory::noSymbols;
    if (auto found = parsedObjects.find(key); found != parsedObjects.end()) {
      list = found->second;
    } else if (Expected<std::unique_ptr<ObjectFile>> object = openObjectFile(member.contents)) {
      inventory.anyObject = true;
      // A member whose symbol table cannot be read offers no symbols, like a non-object.
      if (Expected<std::vector<std::string_view>> names = (*object)->definedGlobalSymbols();
          names && !names->empty()) {
        SymbolList& symbols = inventory.lists.emplace_back();
        for (std::string_view name : *names) {
          symbols.names += name;
          symbols.names += '\0';
        }
        symbols.count = names->size();
        list = inventory.lists.size() - 1;
      }
      parsedObjects.emplace(key, list);
    }
    inventory.listOf.push_back(list);
    if (list != SymbolInventory::noSymbols) {
      inventory.symbolCount += inventory.lists[list].count;
      inventory.stringBytes += inventory.lists[list].names.size();
    }
  }
  return inventory;
}

// Appends `value` left-justified in `field`; the caller has made sure it fits.
void appendField(std::string& out, std::string_view value, const ar::TextField& field) {
  out += value;
  out.append(field.at.width - value.size(), ' ');
}

// One 60-byte member header. `owner` stands for the time stamp, owner and group fields
// ("0", or blank for GNU's long-name table).
std::string memberHeader(std::string_view name, std::string_view owner, std::string_view mode,
                         std::uint64_t size) {
  std::string header;
  header.reserve(ar::headerSize);
  appendField(header, name, ar::memberHeader.name);
  appendField(header, owner, ar::memberHeader.time);
  appendField(header, owner, ar::memberHeader.owner);
  appendField(header, owner, ar::memberHeader.group);
  appendField(header, mode, ar::memberHeader.mode);
  appendField(header, std::to_string(size), ar::memberHeader.size);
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
  const std::uint64_t raw = word * (inventory.symbolCount + 1) + inventory.stringBytes;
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
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (inventory.listOf[i] != SymbolInventory::noSymbols && offsets[i] > max32) {
      wide = true;
      return memberOffsets(true);
    }
  }
  return offsets;
}

// Places every member's symbol names, in member order, each distinct list kept once.
void placeSymbolNames(ArchiveLayoutBuilder& out, const SymbolInventory& inventory) {
  std::vector<std::size_t> keptAt(inventory.lists.size());
  for (std::size_t list = 0; list < inventory.lists.size(); ++list)
    keptAt[list] = out.keep(inventory.lists[list].names);
  for (std::size_t list : inventory.listOf)
    if (list != SymbolInventory::noSymbols)
      out.kept(keptAt[list], inventory.lists[list].names.size());
}

ArchiveLayout layoutGnu(std::span<const NewArchiveMember> members,
                        const SymbolInventory& inventory) {
  // The long-name table: each long name as "name/\n", padded to an even size with "\n". A
  // member with a long name refers to its entry by offset; the entries are in member order,
  // so the offsets are counted again where the headers are made.
  std::size_t nameTableSize = 0;
  for (const NewArchiveMember& member : members)
    if (isLongGnuName(member.name))
      nameTableSize += member.name.size() + 2;
  std::string nameTable;
  nameTable.reserve(nameTableSize + 1);
  for (const NewArchiveMember& member : members) {
    if (isLongGnuName(member.name)) {
      nameTable += member.name;
      nameTable += ar::gnuNameEnd;
      nameTable += '\n';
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
  // Per member its header and a pad byte (one segment with the next header) and its contents.
  out.reserve(ar::magic.size() + 2 * ar::headerSize + nameTable.size() +
                  members.size() * (ar::headerSize + 1),
              2 * members.size() + 8);
  out.text(ar::magic);
  if (hasSymbolTable) {
    const std::uint64_t size = gnuSymbolTableSize(inventory, wide);
    const std::uint64_t wordBytes = wide ? 8 : 4;
    out.textFrom(ar::headerSize + wordBytes * (inventory.symbolCount + 1), [&](std::string& table) {
      table +=
          memberHeader(wide ? ar::gnuSymbolTable64Name : ar::gnuSymbolTableName, "0", "0", size);
      auto word = [&](std::uint64_t value) {
        if (wide)
          ByteWriter::u64(table, value, std::endian::big);
        else
          ByteWriter::u32(table, static_cast<std::uint32_t>(value), std::endian::big);
      };
      word(inventory.symbolCount);
      for (std::size_t i = 0; i < members.size(); ++i)
        if (const std::size_t list = inventory.listOf[i]; list != SymbolInventory::noSymbols)
          for (std::uint64_t n = 0; n < inventory.lists[list].count; ++n)
            word(offsets[i]);
    });
    placeSymbolNames(out, inventory);
    out.text(
        std::string(size - wordBytes * (inventory.symbolCount + 1) - inventory.stringBytes, '\0'));
  }
  if (!nameTable.empty()) {
    out.text(memberHeader(ar::gnuNameTableName, "", "", nameTable.size()));
    out.text(nameTable);
  }
  std::size_t nameEntry = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = members[i].name;
    std::string nameField;
    if (isLongGnuName(name)) {
      nameField = ar::gnuNameEnd + std::to_string(nameEntry);
      nameEntry += name.size() + 2;
    } else {
      nameField = std::string(name) + ar::gnuNameEnd;
    }
    out.text(memberHeader(nameField, "0", memberMode, members[i].contents.size()));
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
    return *alignUp(word * (2 * inventory.symbolCount + 2) + inventory.stringBytes,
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
  // Per member its header, its padded name and a pad byte (one segment with the next header)
  // and its contents.
  std::size_t namesSize = 0;
  for (const NewArchiveMember& member : members)
    namesSize += member.name.size() + darwinAlignment;
  out.reserve(ar::magic.size() + members.size() * (ar::headerSize + 1) + namesSize,
              2 * members.size() + 8);
  out.text(ar::magic);
  if (hasSymbolTable) {
    const std::string storedName = darwinStoredName(symbolTableName(wide), out.size());
    const std::uint64_t size = symbolTableSize(wide);
    const std::uint64_t wordBytes = wide ? 8 : 4;
    const std::uint64_t entryBytes = wordBytes * (2 * inventory.symbolCount + 2);
    out.textFrom(ar::headerSize + storedName.size() + entryBytes, [&](std::string& table) {
      table += memberHeader(std::string(ar::bsdLongNamePrefix) + std::to_string(storedName.size()),
                            "0", "0", storedName.size() + size);
      table += storedName;
      auto word = [&](std::uint64_t value) {
        if (wide)
          ByteWriter::u64(table, value, std::endian::little);
        else
          ByteWriter::u32(table, static_cast<std::uint32_t>(value), std::endian::little);
      };
      word(2 * wordBytes * inventory.symbolCount);
      std::uint64_t stringOffset = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::size_t list = inventory.listOf[i];
        if (list == SymbolInventory::noSymbols)
          continue;
        const std::string& names = inventory.lists[list].names;
        for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
          word(stringOffset + at);
          word(offsets[i]);
        }
        stringOffset += names.size();
      }
      word(size - entryBytes);
    });
    placeSymbolNames(out, inventory);
    out.text(std::string(size - entryBytes - inventory.stringBytes, '\0'));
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

Error writeArchive(OutputFiles& outputs, const std::string& path,
                   std::span<const NewArchiveMember> members, ArchiveFormat format) {
  // The layout holds every member's header and the symbol table: for an archive of very
  // many members, memory may run out there, which fails this output.
  try {
    Expected<ArchiveLayout> layout = layoutArchive(members, format);
    if (!layout)
      return makeStringError("'" + path + "': " + layout.error().message());
    return outputs.write(path, layout->pieces());
  } catch (const std::bad_alloc&) {
    return makeFileError(path, errnoCode(ENOMEM));
  }
}

} // namespace support
