// Tests of the payload probe: one labelled row per kind and per near miss, and the UTF-8
// check that decides between text and other bytes.
#include "formats/payload_kind.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using support::PayloadKind;

// Feeds describePayload hand-built prefixes and compares the kind it reports, then checks the
// decoded ELF fields and the name functions. bytes turns a list of integers into a string, one
// character each, so NUL and high bytes need no literal escapes. elfStart builds on it to produce
// the 20 bytes that the probe needs from an ELF header.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values)
    out += static_cast<char>(value);
  return out;
}

// An ELF identification and header start: class, data, then e_type and e_machine in that
// byte order.
std::string elfStart(int elfClass, int data, int type, int machine) {
  std::string out = bytes({0x7f, 'E', 'L', 'F', elfClass, data, 1, 0});
  // Padding to 16 bytes puts e_type at offset 16 and e_machine at 18, where the probe reads them.
  out.resize(16, '\0');
  // Any data value other than 1 writes big-endian, including the invalid 0; with data 2, 0x1234
  // becomes the bytes 12 34.
  auto put = [&](int value) {
    if (data == 1)
      out += bytes({value & 0xff, value >> 8});
    else
      out += bytes({value >> 8, value & 0xff});
  };
  put(type);
  put(machine);
  return out;
}

// The prefix is a std::string because many rows contain NUL bytes, at which a conversion from a
// plain C string would stop.
struct KindRow {
  const char* label;
  std::string prefix;
  PayloadKind kind;
};

TEST(PayloadKind, KindsFromTheFirstBytes) {
  // The near misses differ from a good row in one respect. In the Latin-1 row the closing "!"
  // matters: 0xe9 opens a three-byte sequence and "!" cannot continue it, so the text is
  // malformed; without it the sequence would merely be incomplete and count as text.
  const KindRow rows[] = {
      {"nothing", "", PayloadKind::Empty},
      {"elf", elfStart(2, 1, 1, 62), PayloadKind::Elf},
      {"elf cut before e_machine", elfStart(2, 1, 1, 62).substr(0, 19), PayloadKind::Other},
      {"elf with class 3", elfStart(3, 1, 1, 62), PayloadKind::Other},
      {"elf with byte order 0", elfStart(1, 0, 1, 62), PayloadKind::Other},
      {"bitcode", "BC\xc0\xde\x35\x14", PayloadKind::Bitcode},
      {"wrapped bitcode", bytes({0xde, 0xc0, 0x17, 0x0b, 0, 0, 0, 0}), PayloadKind::WrappedBitcode},
      {"spir-v little-endian", bytes({0x03, 0x02, 0x23, 0x07, 0, 0}), PayloadKind::SpirV},
      {"spir-v big-endian", bytes({0x07, 0x23, 0x02, 0x03, 0, 0}), PayloadKind::SpirV},
      {"archive", "!<arch>\nmember", PayloadKind::Archive},
      {"thin archive", "!<thin>\n", PayloadKind::Archive},
      {"source", "int main() {\n\treturn 0;\r\n}\n", PayloadKind::Text},
      {"utf-8 source", "// gr\xc3\xbc\xc3\x9f\n", PayloadKind::Text},
      {"text cut inside a character", "abc\xe2\x82", PayloadKind::Text},
      {"nul byte", std::string("ab\0c", 4), PayloadKind::Other},
      {"escape character", "a\x1b[0m", PayloadKind::Other},
      {"latin-1 byte", "caf\xe9!", PayloadKind::Other},
      {"overlong slash", "a\xc0\xaf", PayloadKind::Other},
  };
  for (const KindRow& row : rows)
    EXPECT_EQ(support::describePayload(row.prefix).kind, row.kind) << row.label;
}

TEST(PayloadKind, ElfFieldsInBothClassesAndByteOrders) {
  const support::PayloadInfo little64 = support::describePayload(elfStart(2, 1, 3, 224));
  EXPECT_TRUE(little64.elf64);
  EXPECT_EQ(little64.order, std::endian::little);
  EXPECT_EQ(little64.elfType, 3);
  EXPECT_EQ(little64.elfMachine, 224);

  // The two bytes of 0x1234 differ, so decoding in the wrong order would show up as 0x3412.
  const support::PayloadInfo big32 = support::describePayload(elfStart(1, 2, 2, 0x1234));
  EXPECT_FALSE(big32.elf64);
  EXPECT_EQ(big32.order, std::endian::big);
  EXPECT_EQ(big32.elfType, 2);
  EXPECT_EQ(big32.elfMachine, 0x1234);
}

TEST(PayloadKind, Names) {
  EXPECT_EQ(support::payloadKindName(PayloadKind::WrappedBitcode), "wrapped-bitcode");
  EXPECT_EQ(support::payloadKindName(PayloadKind::SpirV), "spirv");
  EXPECT_EQ(support::elfTypeName(1), "rel");
  // 0xfe00 is 254 * 256 = 65024, a type without a name, so it exercises the decimal fallback.
  EXPECT_EQ(support::elfTypeName(0xfe00), "65024");
  EXPECT_EQ(support::elfMachineName(62), "x86-64");
  EXPECT_EQ(support::elfMachineName(224), "amdgpu");
  EXPECT_EQ(support::elfMachineName(9999), "9999");
}

} // namespace
