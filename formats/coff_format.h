// The layout of PE/COFF object files, the host objects of Windows toolchains (MinGW-w64's
// GNU tools and the Windows SDK's), shared by their reader and writer (formats/coff_object).
//
// A COFF object has no magic: it opens with a 20-byte file header whose first field is the
// machine it was built for, then an optional header (absent in relocatable objects), then
// the section table, one 40-byte record per section. The table's place is therefore fixed:
// it follows the headers without a gap, and a file with more sections has its table longer
// and everything after it further on. Section contents, relocations and the symbol table
// lie wherever the records' file pointers say, all 32-bit offsets from the start of the
// file; the string table follows the symbol table directly and begins with its own size
// (those four bytes included). A section name takes eight bytes, NUL-padded; a longer name
// lives in the string table and the eight bytes say where: "/" and the offset in decimal,
// or, past 9999999, "//" and the offset in six base-64 digits.
//
// A linked PE image (a program or DLL) opens with an MS-DOS header ("MZ") whose field at 0x3c
// says where the signature "PE\0\0" lies; the file header follows it, then the optional
// header (which only images have) and the section table, whose file pointers, like the
// symbol table's, are offsets from the start of the file.
//
// "Big" objects (what GNU as writes with -mbig-obj, and the Windows compiler with /bigobj)
// carry up to 2^31 sections: a 56-byte header that a reader tells from an import-library
// member by its class ID, 32-bit section numbers in 20-byte symbols, and otherwise the same
// records. Everything is little-endian.
//
// The tables below say where every field lies within its record, byte for byte; the checks
// after them keep each table gap-free and as long as its record, and the unit tests compile
// the same offsets against MinGW-w64's <winnt.h>.
#pragma once

#include "formats/byte_io.h"
#include "formats/record_layout.h"
#include "platform/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The fields of either file header, widened to one form.
struct CoffHeader {
  // Where the file header begins: 0 in an object, after the PE signature in an image.
  std::uint64_t offset = 0;
  bool bigObj = false;
  std::uint16_t machine = 0;
  std::uint32_t sectionCount = 0;
  std::uint32_t symbolTableOffset = 0;
  std::uint32_t symbolCount = 0;
  std::uint16_t optionalHeaderSize = 0; // always 0 in a big object

  // The size of the file header, and of one symbol, of this form.
  std::uint64_t headerSize() const;
  std::uint64_t symbolSize() const;
  // Where the section table begins: after the file header and the optional header.
  std::uint64_t sectionTableOffset() const { return offset + headerSize() + optionalHeaderSize; }
};

struct CoffSection {
  std::string_view name;            // the eight bytes of the name field, NULs and all
  std::uint32_t virtualSize = 0;    // 0 in objects
  std::uint32_t virtualAddress = 0; // 0 in objects
  std::uint32_t rawDataSize = 0;    // the size of the contents
  std::uint32_t rawDataOffset = 0;  // 0: no contents in the file
  std::uint32_t relocationsOffset = 0;
  std::uint32_t lineNumbersOffset = 0;
  std::uint16_t relocationCount = 0;
  std::uint16_t lineNumberCount = 0;
  std::uint32_t characteristics = 0; // IMAGE_SCN_* bits
};

// The fields of a symbol that the readers use.
struct CoffSymbol {
  std::string_view name;          // the eight bytes of the name field
  std::int32_t sectionNumber = 0; // 1-based; 0 undefined (or common), -1 absolute, -2 debug
  std::uint32_t value = 0;
  std::uint8_t storageClass = 0;
  std::uint8_t auxCount = 0; // auxiliary records, of the symbol's size, that follow
};

namespace coff {

using support::Field;

struct FileHeaderLayout {
  std::uint64_t recordSize;
  Field machine, sectionCount, timeDateStamp, symbolTableOffset, symbolCount, optionalHeaderSize,
      characteristics;
};

inline constexpr FileHeaderLayout fileHeader{.recordSize = 20,
                                             .machine = {0, 2},
                                             .sectionCount = {2, 2},
                                             .timeDateStamp = {4, 4},
                                             .symbolTableOffset = {8, 4},
                                             .symbolCount = {12, 4},
                                             .optionalHeaderSize = {16, 2},
                                             .characteristics = {18, 2}};

struct BigObjHeaderLayout {
  std::uint64_t recordSize;
  Field signature1, signature2, version, machine, timeDateStamp, classId, sizeOfData, flags,
      metaDataSize, metaDataOffset, sectionCount, symbolTableOffset, symbolCount;
};

inline constexpr BigObjHeaderLayout bigObjHeader{.recordSize = 56,
                                                 .signature1 = {0, 2},
                                                 .signature2 = {2, 2},
                                                 .version = {4, 2},
                                                 .machine = {6, 2},
                                                 .timeDateStamp = {8, 4},
                                                 .classId = {12, 16},
                                                 .sizeOfData = {28, 4},
                                                 .flags = {32, 4},
                                                 .metaDataSize = {36, 4},
                                                 .metaDataOffset = {40, 4},
                                                 .sectionCount = {44, 4},
                                                 .symbolTableOffset = {48, 4},
                                                 .symbolCount = {52, 4}};

struct SectionHeaderLayout {
  std::uint64_t recordSize;
  Field name, virtualSize, virtualAddress, rawDataSize, rawDataOffset, relocationsOffset,
      lineNumbersOffset, relocationCount, lineNumberCount, characteristics;
};

inline constexpr SectionHeaderLayout sectionHeader{.recordSize = 40,
                                                   .name = {0, 8},
                                                   .virtualSize = {8, 4},
                                                   .virtualAddress = {12, 4},
                                                   .rawDataSize = {16, 4},
                                                   .rawDataOffset = {20, 4},
                                                   .relocationsOffset = {24, 4},
                                                   .lineNumbersOffset = {28, 4},
                                                   .relocationCount = {32, 2},
                                                   .lineNumberCount = {34, 2},
                                                   .characteristics = {36, 4}};

// A big object widens the section number to 32 bits, which moves the fields after it.
struct SymbolLayout {
  std::uint64_t recordSize;
  Field name, value, sectionNumber, type, storageClass, auxCount;
};

inline constexpr SymbolLayout symbol{.recordSize = 18,
                                     .name = {0, 8},
                                     .value = {8, 4},
                                     .sectionNumber = {12, 2},
                                     .type = {14, 2},
                                     .storageClass = {16, 1},
                                     .auxCount = {17, 1}};
inline constexpr SymbolLayout bigObjSymbol{.recordSize = 20,
                                           .name = {0, 8},
                                           .value = {8, 4},
                                           .sectionNumber = {12, 4},
                                           .type = {16, 2},
                                           .storageClass = {18, 1},
                                           .auxCount = {19, 1}};

static_assert(fieldsTile({fileHeader.machine, fileHeader.sectionCount, fileHeader.timeDateStamp,
                          fileHeader.symbolTableOffset, fileHeader.symbolCount,
                          fileHeader.optionalHeaderSize, fileHeader.characteristics},
                         fileHeader.recordSize));
static_assert(fieldsTile({bigObjHeader.signature1, bigObjHeader.signature2, bigObjHeader.version,
                          bigObjHeader.machine, bigObjHeader.timeDateStamp, bigObjHeader.classId,
                          bigObjHeader.sizeOfData, bigObjHeader.flags, bigObjHeader.metaDataSize,
                          bigObjHeader.metaDataOffset, bigObjHeader.sectionCount,
                          bigObjHeader.symbolTableOffset, bigObjHeader.symbolCount},
                         bigObjHeader.recordSize));
static_assert(fieldsTile({sectionHeader.name, sectionHeader.virtualSize,
                          sectionHeader.virtualAddress, sectionHeader.rawDataSize,
                          sectionHeader.rawDataOffset, sectionHeader.relocationsOffset,
                          sectionHeader.lineNumbersOffset, sectionHeader.relocationCount,
                          sectionHeader.lineNumberCount, sectionHeader.characteristics},
                         sectionHeader.recordSize));
static_assert(fieldsTile({symbol.name, symbol.value, symbol.sectionNumber, symbol.type,
                          symbol.storageClass, symbol.auxCount},
                         symbol.recordSize));
static_assert(fieldsTile({bigObjSymbol.name, bigObjSymbol.value, bigObjSymbol.sectionNumber,
                          bigObjSymbol.type, bigObjSymbol.storageClass, bigObjSymbol.auxCount},
                         bigObjSymbol.recordSize));

// The machines whose objects are read: x86-64, i386, ARM64 and 32-bit ARM (Thumb-2).
inline constexpr std::uint16_t machineAmd64 = 0x8664;
inline constexpr std::uint16_t machineI386 = 0x014c;
inline constexpr std::uint16_t machineArm64 = 0xaa64;
inline constexpr std::uint16_t machineArmNT = 0x01c4;

// What a big object's first fields hold: an unknown machine, 0xffff, a version of 2 or
// more, and this class ID ({D1BAA1C7-BAEE-4BA9-AF20-FAF66AA4DCB8} as stored).
inline constexpr std::uint16_t bigObjSignature2 = 0xffff;
inline constexpr std::uint16_t bigObjMinimumVersion = 2;
inline constexpr std::string_view bigObjClassId = "\xc7\xa1\xba\xd1\xee\xba\xa9\x4b"
                                                  "\xaf\x20\xfa\xf6\x6a\xa4\xdc\xb8";

// The most sections each form numbers: section numbers from 0xff00 on (0xffff is -1, an
// absolute symbol) are reserved in a 16-bit field, and a big object's are signed 32-bit.
inline constexpr std::uint64_t maxSections = 0xfeff;
inline constexpr std::uint64_t maxBigObjSections = 0x7fffffff;

// Section characteristics (IMAGE_SCN_*).
inline constexpr std::uint32_t scnContainsCode = 0x00000020;
inline constexpr std::uint32_t scnInitializedData = 0x00000040;
inline constexpr std::uint32_t scnUninitializedData = 0x00000080;
inline constexpr std::uint32_t scnLinkRemove = 0x00000800;
inline constexpr std::uint32_t scnAlign4Bytes = 0x00300000;
// The alignment bits: a value n from 1 to 14 aligns to 2^(n-1) bytes.
inline constexpr std::uint32_t scnAlignMask = 0x00f00000;
inline constexpr unsigned scnAlignShift = 20;
inline constexpr std::uint32_t scnDiscardable = 0x02000000;
inline constexpr std::uint32_t scnShared = 0x10000000;
inline constexpr std::uint32_t scnExecute = 0x20000000;
inline constexpr std::uint32_t scnRead = 0x40000000;
inline constexpr std::uint32_t scnWrite = 0x80000000;

// Symbol storage classes (IMAGE_SYM_CLASS_*) and special section numbers (IMAGE_SYM_*).
inline constexpr std::uint8_t symClassExternal = 2;
inline constexpr std::int32_t symUndefined = 0;
inline constexpr std::int32_t symAbsolute = -1;

// A symbol's name field holding a long name: four zero bytes, then its string-table offset.
inline constexpr Field symbolNameZeros = {0, 4};
inline constexpr Field symbolNameOffset = {4, 4};

// The string table's size field, which counts itself.
inline constexpr std::uint64_t stringTableSizeField = 4;
// The longest name kept in the name field itself.
inline constexpr std::size_t inlineNameSize = 8;
// The largest string-table offset that "/" and seven decimal digits can say.
inline constexpr std::uint64_t maxDecimalNameOffset = 9'999'999;

// The alignment in bytes that a section's characteristics give it, 0 when they give none.
constexpr std::uint64_t sectionAlignment(std::uint32_t characteristics) {
  const std::uint32_t code = (characteristics & scnAlignMask) >> scnAlignShift;
  return code >= 1 && code <= 14 ? std::uint64_t{1} << (code - 1) : 0;
}
static_assert(sectionAlignment(scnAlign4Bytes) == 4);

// A PE image's MS-DOS header: its magic, and the field that gives the PE signature's offset.
inline constexpr std::string_view dosMagic = "MZ";
inline constexpr Field dosNewHeaderOffset = {0x3c, 4};
inline constexpr std::string_view peSignature{"PE\0\0", 4};

// Which form a file header takes, for which machine, and where it lies.
struct Identity {
  bool bigObj;
  std::uint16_t machine;
  // 0 for an object; in a PE image, the offset of the file header after the signature.
  std::uint64_t headerOffset = 0;
};

// The identity of `bytes`, or nothing when they neither begin with a whole file header of
// either form for one of the machines above nor are a PE image with a whole regular file
// header for one of them after the signature.
std::optional<Identity> readIdentity(std::string_view bytes);

// The file header that `identity` describes; fails when it does not lie wholly within
// `reader`.
Expected<CoffHeader> readFileHeader(const ByteReader& reader, const Identity& identity);
// The section record at `offset`; fails when it does not lie wholly within `reader`.
Expected<CoffSection> readSectionHeader(const ByteReader& reader, std::uint64_t offset);
// Appends `section` as one 40-byte record.
void appendSectionHeader(std::string& out, const CoffSection& section);
// The symbol record at `offset`, of the form `bigObj` says; fails when it does not lie wholly
// within `reader`.
Expected<CoffSymbol> readSymbol(const ByteReader& reader, std::uint64_t offset, bool bigObj);

// The string-table offset that a section's name field refers to ("/123", "//AAAAAB"), or
// nothing when the field holds the name itself. Fails for a field that begins with "/" but
// says no offset.
Expected<std::optional<std::uint32_t>> longNameOffset(std::string_view nameField);
// The name field that refers to `offset` in the string table.
std::string longNameField(std::uint32_t offset);

// Overwrites `field` of the record that starts at `recordOffset` in `out` with `value`, as
// support::placeField does in COFF's byte order.
Error placeField(std::string& out, std::uint64_t recordOffset, Field field, std::uint64_t value);

} // namespace coff

inline std::uint64_t CoffHeader::headerSize() const {
  return bigObj ? coff::bigObjHeader.recordSize : coff::fileHeader.recordSize;
}
inline std::uint64_t CoffHeader::symbolSize() const {
  return bigObj ? coff::bigObjSymbol.recordSize : coff::symbol.recordSize;
}

} // namespace support
