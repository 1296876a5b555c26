// The archive reader: header parsing and the member walk. Every field of a header is
// checked before the member is handed out, so a member that is returned lies wholly
// within the archive and has a name that lies wholly within it too.
#include "formats/archive_reader.h"

namespace support {
namespace {

// The numeric fields we do not use but still check, so that a damaged header is noticed.
constexpr ar::TextField otherNumericFields[] = {ar::memberHeader.time, ar::memberHeader.owner,
                                                ar::memberHeader.group, ar::memberHeader.mode};

constexpr std::string_view trimTrailing(std::string_view text, char padding) {
  while (!text.empty() && text.back() == padding)
    text.remove_suffix(1);
  return text;
}

// The number in a header field: digits in `radix`, left-justified and padded with spaces
// (leading spaces are tolerated). A blank field reads as 0 when `blankAllowed`: GNU ar
// leaves the time stamp, owner, group and mode of its long-name table blank.
std::optional<std::uint64_t> parseNumber(std::string_view field, unsigned radix,
                                         bool blankAllowed) {
  std::size_t begin = 0;
  while (begin < field.size() && field[begin] == ' ')
    ++begin;
  std::size_t end = begin;
  std::uint64_t value = 0;
  while (end < field.size() && field[end] >= '0' && field[end] < static_cast<char>('0' + radix)) {
    // At most 12 digits fit in a field, far below 2^64.
    value = value * radix + static_cast<std::uint64_t>(field[end] - '0');
    ++end;
  }
  for (std::size_t i = end; i < field.size(); ++i)
    if (field[i] != ' ')
      return std::nullopt;
  if (end == begin && !blankAllowed)
    return std::nullopt;
  return value;
}

bool isDecimal(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

} // namespace

Expected<ArchiveReader> ArchiveReader::open(std::string_view bytes, std::string_view archiveName) {
  if (bytes.starts_with(ar::thinMagic))
    return fail(makeStringError(
        quoted(archiveName) +
        ": thin archives are not supported (their members are kept in other files)"));
  if (!bytes.starts_with(ar::magic))
    return fail(makeStringError(quoted(archiveName) +
                                ": not an archive (it does not begin with \"" +
                                std::string(ar::magic.substr(0, ar::magic.size() - 1)) + "\")"));
  return ArchiveReader(bytes, archiveName);
}

Error ArchiveReader::malformed(std::uint64_t headerOffset, std::string_view what) const {
  std::string message = quoted(archiveName_);
  message += ": malformed archive: member header at offset ";
  message += std::to_string(headerOffset);
  message += ": ";
  message += what;
  return makeStringError(std::move(message));
}

Expected<std::string_view> ArchiveReader::longName(std::uint64_t headerOffset,
                                                   std::string_view digits) const {
  if (!nameTable_)
    return fail(malformed(headerOffset, "long name reference /" + std::string(digits) +
                                            " but the archive has no long-name table"));
  const std::string_view table = *nameTable_;
  // Ten digits at most (the name field is 16 bytes), so the value cannot wrap.
  std::uint64_t offset = 0;
  for (char c : digits)
    offset = offset * 10 + static_cast<std::uint64_t>(c - '0');
  if (offset >= table.size())
    return fail(malformed(headerOffset, "long name offset " + std::to_string(offset) +
                                            " is outside the long-name table (" +
                                            std::to_string(table.size()) + " bytes)"));
  const std::size_t end = table.find('\n', offset);
  if (end == std::string_view::npos)
    return fail(malformed(headerOffset, "the long name at offset " + std::to_string(offset) +
                                            " of the long-name table is not ended by a newline"));
  std::string_view name = table.substr(offset, end - offset);
  if (name.ends_with(ar::gnuNameEnd))
    name.remove_suffix(1);
  return name;
}

Expected<std::optional<ArchiveMember>> ArchiveReader::next() {
  while (position_ < bytes_.size()) {
    const std::uint64_t headerOffset = position_;
    // Whatever goes wrong below ends the walk.
    position_ = bytes_.size();

    FieldCursor header(bytes_, headerOffset, ar::headerSize);
    if (!header.complete())
      return fail(malformed(headerOffset,
                            "truncated header (" + std::to_string(bytes_.size() - headerOffset) +
                                " of " + std::to_string(ar::headerSize) + " bytes present)"));
    auto field = [&](const ar::TextField& which) { return header.bytes(which.at); };
    if (header.bytes(ar::memberHeader.terminator) != ar::headerTerminator)
      return fail(malformed(headerOffset, "the header does not end with \"`\\n\""));

    const std::string_view sizeText = field(ar::memberHeader.size);
    const std::optional<std::uint64_t> size =
        parseNumber(sizeText, ar::memberHeader.size.radix, false);
    if (!size)
      return fail(malformed(headerOffset, "size field " + quoted(trimTrailing(sizeText, ' ')) +
                                              " is not a decimal number"));
    for (const ar::TextField& numeric : otherNumericFields) {
      const std::string_view text = field(numeric);
      if (!parseNumber(text, numeric.radix, true))
        return fail(malformed(headerOffset, std::string(numeric.label) + " field " +
                                                quoted(trimTrailing(text, ' ')) + " is not " +
                                                (numeric.radix == 8 ? "an octal" : "a decimal") +
                                                " number"));
    }

    const std::uint64_t dataOffset = headerOffset + ar::headerSize;
    const Expected<ByteReader> member = bytes_.subReader(dataOffset, *size);
    if (!member)
      return fail(malformed(headerOffset, "member size " + std::to_string(*size) + " exceeds the " +
                                              std::to_string(bytes_.size() - dataOffset) +
                                              " bytes left in the archive"));
    std::string_view data = member->bytes();
    // Members start at even offsets; a final odd member may lack its pad byte.
    const std::uint64_t nextHeader =
        alignUp(dataOffset + *size, ar::memberAlignment).value_or(bytes_.size());

    const std::string_view nameText = trimTrailing(field(ar::memberHeader.name), ' ');
    std::string_view name;
    // Only BSD-style names can be a BSD symbol table: GNU ends its names with "/".
    bool bsdName = false;
    if (nameText == ar::gnuSymbolTableName || nameText == ar::gnuSymbolTable64Name) {
      position_ = nextHeader;
      continue;
    }
    if (nameText == ar::gnuNameTableName) {
      nameTable_ = data;
      position_ = nextHeader;
      continue;
    }
    if (nameText.starts_with(ar::gnuNameEnd)) {
      const std::string_view digits = nameText.substr(1);
      if (!isDecimal(digits))
        return fail(malformed(headerOffset, "member name " + quoted(nameText) +
                                                " is neither a GNU special member nor a "
                                                "long name reference"));
      Expected<std::string_view> resolved = longName(headerOffset, digits);
      if (!resolved)
        return fail(std::move(resolved.error()));
      name = *resolved;
    } else if (nameText.starts_with(ar::bsdLongNamePrefix)) {
      const std::string_view digits = nameText.substr(ar::bsdLongNamePrefix.size());
      const std::optional<std::uint64_t> length =
          isDecimal(digits) ? parseNumber(digits, 10, false) : std::nullopt;
      if (!length)
        return fail(malformed(headerOffset,
                              "BSD name length " + quoted(digits) + " is not a decimal number"));
      const Expected<std::string_view> storedName = member->slice(0, *length);
      if (!storedName)
        return fail(malformed(headerOffset, "BSD name length " + std::to_string(*length) +
                                                " exceeds the member size " +
                                                std::to_string(data.size())));
      name = trimTrailing(*storedName, '\0');
      data.remove_prefix(storedName->size());
      bsdName = true;
    } else if (nameText.ends_with(ar::gnuNameEnd)) {
      name = nameText.substr(0, nameText.size() - 1);
    } else {
      name = nameText;
      bsdName = true;
    }

    position_ = nextHeader;
    if (bsdName && ar::isBsdSymbolTableName(name))
      continue;
    return ArchiveMember{name, data, headerOffset};
  }
  return std::nullopt;
}

} // namespace support
