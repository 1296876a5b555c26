// The COFF record codecs: each record is read and written field by field through the layout
// tables, and long section names are encoded and decoded as both families of tools write them.
#include "formats/coff_format.h"

#include <algorithm>
#include <array>
#include <limits>

namespace support::coff {
namespace {

// Turns the fixed-size records of an object or image into structs, and section records back into
// bytes, at the offsets the layout tables give. readIdentity comes first: it finds which header
// form the bytes hold and where, and readFileHeader relies on that result without testing the
// machine again. The record readers gather values through a FieldCursor and leave it to finish to
// return the struct or an error. longNameOffset undoes longNameField, and both use the digits
// below, where a character's position is its value.
constexpr std::string_view base64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// "//" and six base-64 digits fill the eight bytes of a name field.
constexpr std::size_t base64NameDigits = 6;

// The parameter is 64 bits wide so that a field is compared before it is narrowed. A machine added
// here is accepted in regular objects, big objects and images alike.
bool knownMachine(std::uint64_t machine) {
  return machine == machineAmd64 || machine == machineI386 || machine == machineArm64 ||
         machine == machineArmNT;
}

} // namespace

std::optional<Identity> readIdentity(std::string_view bytes) {
  const ByteReader reader(bytes, std::endian::little);
  if (bytes.starts_with(dosMagic)) {
    // No machine's number spells "MZ", so an image is nothing else.
    const Expected<std::uint64_t> signatureAt = readField(reader, 0, dosNewHeaderOffset);
    if (!signatureAt)
      return std::nullopt;
    const Expected<std::string_view> signature = reader.slice(*signatureAt, peSignature.size());
    if (!signature || *signature != peSignature)
      return std::nullopt;
    // The offset came from a 32-bit field, so adding 4 cannot wrap in 64 bits. A field of 0x80
    // puts the signature at 0x80 and the file header at 0x84.
    const std::uint64_t headerAt = *signatureAt + peSignature.size();
    FieldCursor header(reader, headerAt, fileHeader.recordSize);
    if (header.complete() && knownMachine(header(fileHeader.machine)))
      return Identity{false, static_cast<std::uint16_t>(header(fileHeader.machine)), headerAt};
    return std::nullopt;
  }
  FieldCursor big(reader, 0, bigObjHeader.recordSize);
  // A big object holds 0 where a regular one has its machine, and 0 is no known machine, so no
  // header can pass as both. The class ID has to match too, because import-library members open
  // with the same two signatures.
  if (big.complete() && big(bigObjHeader.signature1) == 0 &&
      big(bigObjHeader.signature2) == bigObjSignature2 &&
      big(bigObjHeader.version) >= bigObjMinimumVersion &&
      big.bytes(bigObjHeader.classId) == bigObjClassId && knownMachine(big(bigObjHeader.machine)))
    return Identity{true, static_cast<std::uint16_t>(big(bigObjHeader.machine))};
  FieldCursor header(reader, 0, fileHeader.recordSize);
  if (header.complete() && knownMachine(header(fileHeader.machine)))
    return Identity{false, static_cast<std::uint16_t>(header(fileHeader.machine))};
  return std::nullopt;
}

Expected<CoffHeader> readFileHeader(const ByteReader& reader, const Identity& identity) {
  CoffHeader header;
  header.offset = identity.headerOffset;
  header.bigObj = identity.bigObj;
  if (identity.bigObj) {
    // This form has no optional header field, so optionalHeaderSize keeps its 0 and the section
    // table of an object starts at byte 56.
    FieldCursor field(reader, identity.headerOffset, bigObjHeader.recordSize);
    header.machine = static_cast<std::uint16_t>(field(bigObjHeader.machine));
    header.sectionCount = static_cast<std::uint32_t>(field(bigObjHeader.sectionCount));
    header.symbolTableOffset = static_cast<std::uint32_t>(field(bigObjHeader.symbolTableOffset));
    header.symbolCount = static_cast<std::uint32_t>(field(bigObjHeader.symbolCount));
    return field.finish(header);
  }
  FieldCursor field(reader, identity.headerOffset, fileHeader.recordSize);
  header.machine = static_cast<std::uint16_t>(field(fileHeader.machine));
  header.sectionCount = static_cast<std::uint32_t>(field(fileHeader.sectionCount));
  header.symbolTableOffset = static_cast<std::uint32_t>(field(fileHeader.symbolTableOffset));
  header.symbolCount = static_cast<std::uint32_t>(field(fileHeader.symbolCount));
  // sectionTableOffset depends on this size: a header at 0x84 with an optional header of 240 bytes
  // gives 132 + 20 + 240 = 392, or 0x188.
  header.optionalHeaderSize = static_cast<std::uint16_t>(field(fileHeader.optionalHeaderSize));
  return field.finish(header);
}

Expected<CoffSection> readSectionHeader(const ByteReader& reader, std::uint64_t offset) {
  const SectionHeaderLayout& layout = sectionHeader;
  FieldCursor field(reader, offset, layout.recordSize);
  CoffSection section;
  // The name is a view that owns no bytes, so the section must not outlive the storage behind it.
  // It may still be a reference such as "/123", which longNameOffset resolves.
  section.name = field.bytes(layout.name);
  section.virtualSize = static_cast<std::uint32_t>(field(layout.virtualSize));
  section.virtualAddress = static_cast<std::uint32_t>(field(layout.virtualAddress));
  section.rawDataSize = static_cast<std::uint32_t>(field(layout.rawDataSize));
  section.rawDataOffset = static_cast<std::uint32_t>(field(layout.rawDataOffset));
  section.relocationsOffset = static_cast<std::uint32_t>(field(layout.relocationsOffset));
  section.lineNumbersOffset = static_cast<std::uint32_t>(field(layout.lineNumbersOffset));
  section.relocationCount = static_cast<std::uint16_t>(field(layout.relocationCount));
  section.lineNumberCount = static_cast<std::uint16_t>(field(layout.lineNumberCount));
  section.characteristics = static_cast<std::uint32_t>(field(layout.characteristics));
  return field.finish(section);
}

// A long name must already be in the form longNameField gives, because anything past eight bytes
// is cut off here. The name must not point into `out`, whose storage may move when it grows.
void appendSectionHeader(std::string& out, const CoffSection& section) {
  const SectionHeaderLayout& layout = sectionHeader;
  const std::size_t start = out.size();
  // The whole record is zeroed before the name goes in, so a shorter name ends up padded with NULs
  // and the numeric fields overwrite bytes that already exist.
  out.resize(start + layout.recordSize, '\0');
  out.replace(start + layout.name.offset, std::min<std::size_t>(section.name.size(), 8),
              section.name.substr(0, layout.name.width));
  const struct {
    Field field;
    std::uint64_t value;
  } fields[] = {
      {layout.virtualSize, section.virtualSize},
      {layout.virtualAddress, section.virtualAddress},
      {layout.rawDataSize, section.rawDataSize},
      {layout.rawDataOffset, section.rawDataOffset},
      {layout.relocationsOffset, section.relocationsOffset},
      {layout.lineNumbersOffset, section.lineNumbersOffset},
      {layout.relocationCount, section.relocationCount},
      {layout.lineNumberCount, section.lineNumberCount},
      {layout.characteristics, section.characteristics},
  };
  // Every value has the width of its field, so none can fail to fit.
  for (const auto& [field, value] : fields)
    (void)placeField(out, start, field, value);
}

Expected<CoffSymbol> readSymbol(const ByteReader& reader, std::uint64_t offset, bool bigObj) {
  const SymbolLayout& layout = bigObj ? bigObjSymbol : symbol;
  FieldCursor field(reader, offset, layout.recordSize);
  CoffSymbol result;
  result.name = field.bytes(layout.name);
  result.value = static_cast<std::uint32_t>(field(layout.value));
  // Converting all 16-bit numbers as signed would turn section 0x8000 into -32768. The split at
  // maxSections keeps it at 32768, while 0xffff still becomes -1 and 0xfffe becomes -2.
  const std::uint64_t number = field(layout.sectionNumber);
  // A regular object's 16 bits number sections up to 0xfeff; only the reserved values
  // above (0xffff absolute, 0xfffe debugging) are negative.
  if (bigObj)
    result.sectionNumber = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
  else if (number <= maxSections)
    result.sectionNumber = static_cast<std::int32_t>(number);
  else
    result.sectionNumber = static_cast<std::int16_t>(static_cast<std::uint16_t>(number));
  result.storageClass = static_cast<std::uint8_t>(field(layout.storageClass));
  result.auxCount = static_cast<std::uint8_t>(field(layout.auxCount));
  return field.finish(result);
}

Expected<std::optional<std::uint32_t>> longNameOffset(std::string_view nameField) {
  if (!nameField.starts_with('/'))
    return std::optional<std::uint32_t>();
  // A field filled to its eighth byte has no NUL; find then returns npos and substr keeps all of
  // it.
  const std::string_view text = nameField.substr(0, nameField.find('\0'));
  auto refused = [&] {
    return fail(makeStringError("the name field \"" + std::string(text) +
                                "\" refers to no string-table offset"));
  };
  std::uint64_t offset = 0;
  if (text.starts_with("//")) {
    const std::string_view digits = text.substr(2);
    // Exactly six digits are required, so a shorter form such as "//AB" is refused rather than
    // read as a small number.
    if (digits.size() != base64NameDigits)
      return refused();
    for (char digit : digits) {
      const std::size_t value = base64Digits.find(digit);
      if (value == std::string_view::npos)
        return refused();
      // Digits run from the most significant down: "//AAAABA" gives 1 * 64 + 0 = 64. Six of them
      // reach at most 2^36 - 1, so the sum cannot wrap before the limit is checked below.
      offset = offset * base64Digits.size() + value;
    }
  } else {
    const std::string_view digits = text.substr(1);
    if (digits.empty())
      return refused();
    for (char digit : digits) {
      if (digit < '0' || digit > '9')
        return refused();
      offset = offset * 10 + static_cast<unsigned>(digit - '0');
    }
  }
  // Six base-64 digits can say more than 32 bits hold: "//D/////" is 2^32 - 1 and is accepted,
  // "//EAAAAA" is 2^32 and is refused.
  if (offset > std::numeric_limits<std::uint32_t>::max())
    return refused();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(offset));
}

std::string longNameField(std::uint32_t offset) {
  // The decimal form has no padding, so the result can be shorter than the field: 4 gives "/4",
  // and 9999999 gives "/9999999", which fills all eight bytes.
  if (offset <= maxDecimalNameOffset)
    return "/" + std::to_string(offset);
  std::string field = "//";
  std::array<char, base64NameDigits> digits{};
  std::uint64_t rest = offset;
  // Digits are filled from the last to the first, and unused leading places become "A", the digit
  // 0. For 10000000 the remainders are 0, 26, 9, 38, 0 and 0, which gives "//AAmJaA".
  for (std::size_t i = base64NameDigits; i-- > 0; rest /= base64Digits.size())
    digits[i] = base64Digits[rest % base64Digits.size()];
  field.append(digits.data(), digits.size());
  return field;
}

Error placeField(std::string& out, std::uint64_t recordOffset, Field field, std::uint64_t value) {
  // The calls in appendSectionHeader come through here as well, so this line alone sets the byte
  // order of the numeric fields written.
  return support::placeField(out, recordOffset, field, value, std::endian::little);
}

} // namespace support::coff
