// Tests of the COFF layout and object reader: both header forms from hand-built files, the
// long-name encodings, a table of damaged files that must give error values and never reads
// outside the buffer, and real objects from MinGW-w64's gcc and GNU as checked against its
// objdump and nm, with the layout tables compiled against its <winnt.h>.
#include "formats/coff_object.h"
#include "tests/support/coff_test_builder.h"
#include "tests/support/scratch_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace coff = support::coff;
using support::CoffObjectFile;

// At 51 characters it needs the string table: with the size field and a NUL the table takes 4 + 51
// + 1 = 56 bytes, a number that one of the expected messages below contains.
constexpr std::string_view bundleName = "__BRAMO_OFFLOAD_BUNDLE__host-x86_64-w64-windows-gnu";

// The damaged-file rows refer to these sections by index, and the bundle's name is the one string
// in the string table, so a change here shifts offsets and sizes that they expect. "exactly8"
// fills its field without a terminating NUL, and the last section has no name at all.
cofftest::Spec sampleSpec(bool bigObj) {
  cofftest::Spec spec{.bigObj = bigObj};
  spec.sections = {
      {.name = ".text", .contents = "\x90\xc3"},
      {.name = ".bss", .contents = std::string(4096, '\0'), .noRawData = true},
      {.name = std::string(bundleName), .contents = {"\0", 1}},
      {.name = "exactly8", .contents = "eight"},
      {.name = "", .contents = "unnamed"},
  };
  spec.symbols = {{.name = "main", .sectionNumber = 1}};
  return spec;
}

// Identity is read from the leading bytes alone: 20 bytes are enough for a regular object, while a
// big object needs its full 56. The rows with 19 and 55 bytes sit one below these limits.
TEST(CoffIdentity, FormAndMachineFromTheHeader) {
  const std::string amd64 = cofftest::build({});
  const std::string big = cofftest::build({.bigObj = true, .machine = coff::machineArm64});
  // The bytes are taken by value, so each row changes its own copy and the two base files stay as
  // built.
  auto withMachine = [](std::string bytes, std::uint16_t machine) {
    cofftest::setField(bytes, 0, coff::fileHeader.machine, machine);
    return bytes;
  };
  // In the big-object header the version starts at byte 4, the machine at byte 6 and the class ID
  // at byte 12, little-endian. Writing 0 to byte 6 clears the low half of the machine number,
  // which then matches no known machine.
  auto withByte = [](std::string bytes, std::size_t index, char value) {
    bytes[index] = value;
    return bytes;
  };
  const struct {
    const char* label;
    std::string bytes;
    std::optional<bool> bigObj; // nothing: not a COFF object
    std::uint16_t machine;
  } rows[] = {
      {"x86-64", amd64, false, coff::machineAmd64},
      {"i386", withMachine(amd64, coff::machineI386), false, coff::machineI386},
      {"ARM64", withMachine(amd64, coff::machineArm64), false, coff::machineArm64},
      {"ARM Thumb-2", withMachine(amd64, coff::machineArmNT), false, coff::machineArmNT},
      {"header alone", amd64.substr(0, 20), false, coff::machineAmd64},
      {"header cut short", amd64.substr(0, 19), std::nullopt, 0},
      {"unknown machine", withMachine(amd64, 0x1234), std::nullopt, 0},
      {"big object", big, true, coff::machineArm64},
      {"big object header cut short", big.substr(0, 55), std::nullopt, 0},
      {"import-library member (other class ID)", withByte(big, 12, 'x'), std::nullopt, 0},
      {"big object of version 1", withByte(big, 4, 1), std::nullopt, 0},
      {"big object of an unknown machine", withByte(big, 6, 0), std::nullopt, 0},
      {"ELF",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(57, '\0'),
       std::nullopt, 0},
      {"empty", "", std::nullopt, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::optional<coff::Identity> identity = coff::readIdentity(row.bytes);
    // Has to be an assertion that stops the test: the lines below dereference the row's optional,
    // which holds a value only if both sides agree. The machine of a rejected row is a filler and
    // is not compared.
    ASSERT_EQ(identity.has_value(), row.bigObj.has_value());
    if (identity) {
      EXPECT_EQ(identity->bigObj, *row.bigObj);
      EXPECT_EQ(identity->machine, row.machine);
    }
  }
}

// A field without a leading slash is the name itself. One slash introduces a decimal offset and
// two introduce six base-64 digits, most significant first, with A as 0. For "//AAmJaA", m, J and
// a are 38, 9 and 26, and 38 * 262144 + 9 * 4096 + 26 * 64 = 10000000.
TEST(CoffLongNames, DecimalAndBase64Offsets) {
  // A literal given without a length ends at its first NUL, so ".text" arrives as five characters;
  // the entry with an explicit 8 keeps its padding. "//D/////" is the largest offset of 32 bits: 3
  // * 2^30 + (2^30 - 1).
  const struct {
    std::string_view field;
    std::optional<std::uint32_t> offset; // nothing: the field holds the name itself
  } names[] = {
      {".text\0\0\0", std::nullopt},
      {"exactly8", std::nullopt},
      {{"/4\0\0\0\0\0\0", 8}, 4},
      {"/9999999", 9999999},
      {"/0000004", 4},
      {"//AAAAAA", 0},
      {"//AAAAAB", 1},
      {"//AAmJaA", 10000000},
      {"//D/////", 0xffffffff},
  };
  for (const auto& row : names) {
    SCOPED_TRACE(std::string(row.field));
    auto offset = coff::longNameOffset(row.field);
    ASSERT_TRUE(offset) << offset.error().message();
    // The result has two layers: an error for a malformed field, and a success that holds no
    // offset for a name stored in the field.
    EXPECT_EQ(*offset, row.offset);
  }
  // In order: no digits, letters, a letter after digits, too few base-64 digits, a character
  // outside the base-64 alphabet, and a value that needs more than 32 bits, as six digits can
  // carry 36.
  for (std::string_view refused :
       {std::string_view("/\0\0\0\0\0\0\0", 8), std::string_view("/abc\0\0\0\0", 8),
        std::string_view("/12a"), std::string_view("//AAAA\0\0", 8), std::string_view("//AAAAA*"),
        std::string_view("//E/////")}) {
    auto offset = coff::longNameOffset(refused);
    ASSERT_FALSE(offset) << std::string(refused);
    // The message shows the field up to its first NUL. Where there is none, find returns npos and
    // substr keeps the whole field.
    EXPECT_EQ(offset.error().message(), "the name field \"" +
                                            std::string(refused.substr(0, refused.find('\0'))) +
                                            "\" refers to no string-table offset");
  }
  // Encoding and decoding must agree on both sides of the change from decimal to base 64, which
  // lies between 9999999 and 10000000.
  for (std::uint32_t offset : {0u, 4u, 9999999u, 10000000u, 123456789u, 0xffffffffu}) {
    const std::string field = coff::longNameField(offset);
    EXPECT_LE(field.size(), coff::inlineNameSize);
    EXPECT_EQ(coff::longNameOffset(field).value(), offset) << field;
  }
  // Seven digits still fit after one slash; the eighth digit forces the base-64 form.
  EXPECT_EQ(coff::longNameField(9999999), "/9999999");
  EXPECT_EQ(coff::longNameField(10000000), "//AAmJaA");
}

// The same spec is built with each header form and must read the same, although the headers and
// symbol records differ in layout.
TEST(CoffObjectFile, SectionsOfBothHeaderForms) {
  for (bool bigObj : {false, true}) {
    SCOPED_TRACE(bigObj ? "big object" : "object");
    const std::string bytes = cofftest::build(sampleSpec(bigObj));
    auto object = CoffObjectFile::create(bytes);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ((*object)->header().bigObj, bigObj);
    EXPECT_EQ((*object)->header().machine, coff::machineAmd64);

    // The .bss entry expects empty contents although its header gives 4096 bytes, because none of
    // them are in the file.
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {".text", "\x90\xc3"}, {".bss", ""},    {bundleName, {"\0", 1}},
        {"exactly8", "eight"}, {"", "unnamed"},
    };
    ASSERT_EQ((*object)->sectionCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto name = (*object)->sectionName(i);
      auto contents = (*object)->sectionContents(i);
      ASSERT_TRUE(name && contents) << "section " << i;
      EXPECT_EQ(*name, expected[i].first) << "section " << i;
      EXPECT_EQ(*contents, expected[i].second) << "section " << i;
    }
    EXPECT_EQ((*object)->sections()[1].rawDataSize, 4096u) << "uninitialised data keeps its size";
    // Index 5 is one past the last section; the reader has to return an error value for it and not
    // index its table.
    EXPECT_FALSE((*object)->sectionName(5)) << "past the last section";
    EXPECT_FALSE((*object)->sectionContents(5)) << "past the last section";
  }
}

TEST(CoffObjectFile, FilesWithoutSymbolOrStringTable) {
  // Short names need no string table; a long one does.
  const cofftest::Spec shortNames{.sections = {{.name = ".text", .contents = "\xc3"}},
                                  .stringTableWithoutSymbols = false};
  const std::string bytes = cofftest::build(shortNames);
  auto object = CoffObjectFile::create(bytes);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*(*object)->sectionName(0), ".text");
  EXPECT_TRUE((*object)->definedGlobalSymbols()->empty());

  // The builder is told to leave out the string table, so the long name's field refers to text
  // that is nowhere in the file.
  cofftest::Spec longName = shortNames;
  longName.sections.push_back({.name = std::string(bundleName), .contents = "x"});
  const std::string withoutStrings = cofftest::build(longName);
  // Opening succeeds and ".text" would still be readable; the missing table matters once the long
  // name is asked for.
  auto unnamed = CoffObjectFile::create(withoutStrings);
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  auto name = (*unnamed)->sectionName(1);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(),
            "cannot read the name of section 1: malformed COFF file: the file has no string table");

  // A file that ends with its symbol table has no string table either, nor one that has
  // fewer bytes after it than a string table's size field (GNU reads both so).
  cofftest::Spec symbolsOnly = shortNames;
  symbolsOnly.symbols = {{.name = "main"}};
  // Tails of 0, 1 and 3 bytes are all shorter than the four-byte size field.
  for (const std::string_view tail : {"", "\n", "\n\n\n"}) {
    SCOPED_TRACE(std::to_string(tail.size()) + " bytes after the symbol table");
    std::string cut = cofftest::build(symbolsOnly);
    // stringTableAt gives the end of the symbol table, so the cut keeps the symbol record whole
    // and drops what follows.
    cut.resize(cofftest::stringTableAt(cut, symbolsOnly));
    cut += tail;
    auto ended = CoffObjectFile::create(cut);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(*(*ended)->definedGlobalSymbols(), std::vector<std::string_view>{"main"});
  }

  // A string table whose size field says 0 holds no strings.
  std::string zero = cofftest::build(symbolsOnly);
  // The field is present here, unlike in the cut files above. A size of 0 is accepted, whereas the
  // damaged-file table expects a size of 3 to be refused.
  cofftest::setField(zero, cofftest::stringTableAt(zero, symbolsOnly), {0, 4}, 0);
  EXPECT_TRUE(CoffObjectFile::create(zero)) << "size 0";
}

// Where a damaged file is caught: opening it, reading a name or contents, or at everything
// that needs the symbol and string tables (long names, symbols, adding sections), though the
// file opens as a COFF object.
enum class Stage { Create, Name, Contents, Tables };

// Each row edits one field or cuts the file, for both header forms, and names the stage at which
// the damage must show. Damage in one part may not spoil the rest: a bad name leaves the file
// open, and bad tables leave short names readable.
TEST(CoffObjectFile, DamagedFilesAreErrorValues) {
  using cofftest::Spec;
  // Sections: 0 .text, 1 .bss (no raw data), 2 the bundle (long name), 3 exactly8, 4 unnamed.
  struct Row {
    const char* label;
    // Edits the built bytes in place. The spec tells the edit which header form it has, since
    // counts and offsets lie at different places in the two.
    void (*breakIt)(std::string& bytes, const Spec& spec);
    Stage stage;
    std::size_t section; // for Name, Contents and Tables
    // A part of the expected message, searched for within the whole; offsets that differ between
    // the header forms are left out or cut off before the number.
    std::string_view message;
  };
  const Row rows[] = {
      {"section table beyond the file",
       [](std::string& b, const Spec& s) {
         // The count 0xfeff is 65279, the most a regular object may have. At 40 bytes a record the
         // table would need about 2.6 million bytes.
         cofftest::setField(b, 0, cofftest::sectionCountField(s), 0xfeff);
       },
       Stage::Create, 0, "the section table of 65279 entries at offset"},
      {"section count that overflows 32-bit sizes",
       [](std::string& b, const Spec& s) {
         // For a big object 0xffffffff * 40 is 171798691800, far beyond 32 bits, so the size has
         // to be computed in a wider type for the comparison with the file size to hold.
         cofftest::setField(b, 0, cofftest::sectionCountField(s), s.bigObj ? 0xffffffff : 0xffff);
       },
       Stage::Create, 0, "does not fit in the file"},
      {"file cut inside the section table",
       [](std::string& b, const Spec& s) { b.resize(cofftest::sectionRecordAt(s, 4) + 39); },
       Stage::Create, 0, "does not fit in the file"},
      {"optional header beyond the file",
       [](std::string& b, const Spec& s) {
         // A big object has none: its section count takes the blame instead.
         cofftest::setField(
             b, 0, s.bigObj ? coff::bigObjHeader.sectionCount : coff::fileHeader.optionalHeaderSize,
             s.bigObj ? 0x10000000 : 0xffff);
       },
       Stage::Create, 0, "does not fit in the file"},
      {"symbol table beyond the file",
       [](std::string& b, const Spec& s) {
         // Four bytes remain from this offset to the end, while a single symbol record takes 18 or
         // 20.
         cofftest::setField(b, 0, cofftest::symbolTableOffsetField(s), b.size() - 4);
       },
       Stage::Tables, 2, "the symbol table of 1 symbols at offset"},
      {"symbol count that overflows 32-bit sizes",
       [](std::string& b, const Spec& s) {
         // The table's size in bytes, 18 or 20 times this count, also needs more than 32 bits.
         cofftest::setField(b, 0, cofftest::symbolCountField(s), 0xffffffff);
       },
       Stage::Tables, 2, "the symbol table of 4294967295 symbols"},
      {"symbols without a symbol table offset",
       [](std::string& b, const Spec& s) {
         // Offset 0 stands for no symbol table, which contradicts the count of 1 that the header
         // keeps.
         cofftest::setField(b, 0, cofftest::symbolTableOffsetField(s), 0);
       },
       Stage::Tables, 2, "the header counts 1 symbols but gives no symbol table offset"},
      {"string table size field cut off: no string table, as GNU reads it",
       [](std::string& b, const Spec& s) { b.resize(cofftest::stringTableAt(b, s) + 3); },
       Stage::Name, 2, "malformed COFF file: the file has no string table"},
      {"string table larger than the file",
       [](std::string& b, const Spec& s) {
         cofftest::setField(b, cofftest::stringTableAt(b, s), {0, 4}, 0xffffffff);
       },
       Stage::Tables, 2, "the string table of 4294967295 bytes at offset"},
      {"string table smaller than its size field",
       [](std::string& b, const Spec& s) {
         // A size counts its own four-byte field, so 3 cannot be right.
         cofftest::setField(b, cofftest::stringTableAt(b, s), {0, 4}, 3);
       },
       Stage::Tables, 2, "gives its size as 3, less than its own size field"},
      {"long name beyond the string table",
       [](std::string& b, const Spec& s) {
         // The text is a valid decimal offset, so decoding succeeds and the bounds check against
         // the 56 bytes is what fails.
         b.replace(cofftest::sectionRecordAt(s, 2), 8, "/9999999");
       },
       Stage::Name, 2, "string offset 9999999 is outside the table of 56 bytes"},
      {"long name inside the size field",
       [](std::string& b, const Spec& s) {
         // Strings start at offset 4; offset 2 would read the size's own bytes as a name.
         b.replace(cofftest::sectionRecordAt(s, 2), 8, {"/2\0\0\0\0\0\0", 8});
       },
       Stage::Name, 2, "string-table offset 2 lies within the table's size field"},
      {"long name not terminated",
       [](std::string& b, const Spec& s) {
         (void)s;
         b.back() = 'x'; // the string table ends the file and the bundle's name it
       },
       Stage::Name, 2, "string at offset 4 is not terminated within the table"},
      {"name field that refers to nothing",
       [](std::string& b, const Spec& s) {
         b.replace(cofftest::sectionRecordAt(s, 2), 8, "/x123456");
       },
       Stage::Name, 2, "the name field \"/x123456\" refers to no string-table offset"},
      {"contents beyond the file",
       [](std::string& b, const Spec& s) {
         // The size alone equals the file's, so any offset after the headers carries the end past
         // the file.
         cofftest::setField(b, cofftest::sectionRecordAt(s, 0), coff::sectionHeader.rawDataSize,
                            b.size());
       },
       Stage::Contents, 0, "the contents of section 0 (offset"},
      {"contents offset near 2^32",
       [](std::string& b, const Spec& s) {
         // Offset 0xfffffffe plus the 2 bytes of .text is exactly 2^32, which wraps to 0 in 32
         // bits and would then look as if it lay within the file.
         cofftest::setField(b, cofftest::sectionRecordAt(s, 0), coff::sectionHeader.rawDataOffset,
                            0xfffffffe);
       },
       Stage::Contents, 0, "(offset 4294967294, size 2) lie beyond the end of the file"},
  };
  for (bool bigObj : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(bigObj ? "big object: " : "object: ") + row.label);
      const Spec spec = sampleSpec(bigObj);
      std::string bytes = cofftest::build(spec);
      row.breakIt(bytes, spec);
      // A copy of exactly the broken bytes, so that a read past the end is a read past an
      // allocation that the sanitizers see.
      const std::string exact(bytes);
      auto object = CoffObjectFile::create(exact);
      // Damage to the headers or the section table leaves no object to question, so such a row
      // ends here after its message is checked.
      if (row.stage == Stage::Create) {
        ASSERT_FALSE(object);
        EXPECT_TRUE(object.error().message().starts_with("malformed COFF file: "))
            << object.error().message();
        EXPECT_NE(object.error().message().find(row.message), std::string::npos)
            << object.error().message();
        continue;
      }
      ASSERT_TRUE(object) << object.error().message();
      // Both calls return the same type, so one check serves the stages. A row of stage Tables
      // asks for section 2, whose long name needs the string table.
      const support::Expected<std::string_view> failed =
          row.stage == Stage::Contents ? (*object)->sectionContents(row.section)
                                       : (*object)->sectionName(row.section);
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().message().find(row.message), std::string::npos)
          << failed.error().message();
      // Broken tables must be reported alike by whatever needs them: the long name, the symbol
      // list and adding a section.
      if (row.stage == Stage::Tables) {
        EXPECT_EQ(*(*object)->sectionName(0), ".text") << "short names need no table";
        const auto symbols = (*object)->definedGlobalSymbols();
        ASSERT_FALSE(symbols);
        EXPECT_TRUE(symbols.error().message().starts_with("malformed COFF file: "));
        EXPECT_NE(symbols.error().message().find(row.message), std::string::npos)
            << symbols.error().message();
        // The new name "x" would fit in its field, yet adding must fail all the same, because the
        // copy has to carry the old tables along.
        const support::NewSection added[] = {{"x", "x", std::nullopt}};
        const auto copy = (*object)->addSections(added, nullptr);
        ASSERT_FALSE(copy);
        EXPECT_EQ(copy.error().message(), symbols.error().message());
      }
      // Whatever else is asked of the broken file stays within it.
      for (std::size_t i = 0; i < (*object)->sectionCount(); ++i) {
        (void)(*object)->sectionName(i);
        (void)(*object)->sectionContents(i);
      }
      (void)(*object)->definedGlobalSymbols();
    }
  }
}

// The list keeps the external symbols that have a home: in a section, absolute (-1), or common,
// which is section 0 with a nonzero value. Undefined symbols, debugging symbols (-2) and other
// storage classes such as 3 and 103 are left out.
TEST(CoffObjectFile, DefinedExternalSymbolsInTableOrder) {
  for (bool bigObj : {false, true}) {
    SCOPED_TRACE(bigObj ? "big object" : "object");
    // The file has one section while some symbols name 0x8000 or 0xfeff, so the list takes section
    // numbers as they stand and does not look the sections up.
    cofftest::Spec spec{.bigObj = bigObj, .sections = {{.name = ".text", .contents = "\xc3"}}};
    spec.symbols = {
        {.name = ".file", .sectionNumber = -2, .storageClass = 103, .auxCount = 1},
        {.name = ".text", .sectionNumber = 1, .storageClass = 3, .auxCount = 1},
        {.name = "static_function", .sectionNumber = 1, .storageClass = 3},
        {.name = "main", .sectionNumber = 1},
        {.name = "a_name_longer_than_eight", .sectionNumber = 1, .auxCount = 2},
        {.name = "undefined", .sectionNumber = 0},
        {.name = "common", .sectionNumber = 0, .value = 16},
        {.name = "absolute", .sectionNumber = -1, .value = 7},
        {.name = "exactly8", .sectionNumber = 1},
        // A regular object numbers sections up to 0xfeff without a sign; only the reserved
        // numbers above are negative (0xfffe: a debugging symbol, in no section).
        {.name = "high", .sectionNumber = 0x8000},
        {.name = "highest", .sectionNumber = 0xfeff},
        {.name = "debug", .sectionNumber = -2},
    };
    const std::string bytes = cofftest::build(spec);
    auto object = CoffObjectFile::create(bytes);
    ASSERT_TRUE(object) << object.error().message();
    auto names = (*object)->definedGlobalSymbols();
    ASSERT_TRUE(names) << names.error().message();
    // Table order, not alphabetical. The names after "a_name_longer_than_eight" also show that its
    // two auxiliary records were skipped and not read as symbols.
    EXPECT_EQ(*names, (std::vector<std::string_view>{"main", "a_name_longer_than_eight", "common",
                                                     "absolute", "exactly8", "high", "highest"}));

    // A long symbol name whose offset lies beyond the string table.
    std::string broken = bytes;
    // Auxiliary records count towards the index: .file and its record are 0 and 1, .text 2 and 3,
    // static_function 4, main 5, and the long name 6. A record takes 20 bytes in a big object and
    // 18 otherwise.
    const std::uint64_t longSymbol = cofftest::symbolTableAt(broken, spec) + (bigObj ? 20 : 18) * 6;
    // In a long symbol name the first four bytes of the field are zero and the next four hold the
    // offset. 1 << 20 is far beyond this small string table.
    cofftest::setField(broken, longSymbol + 4, {0, 4}, 1u << 20);
    auto object2 = CoffObjectFile::create(broken);
    ASSERT_TRUE(object2);
    // The file still opens; the bad offset is found when the names are read, and the message
    // counts records in the same way, as symbol 6.
    auto failed = (*object2)->definedGlobalSymbols();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(
        "cannot read the name of symbol 6: malformed COFF file: "))
        << failed.error().message();
  }
}

// Real objects from MinGW-w64's GNU tools, against its objdump and nm as the peers.
class MinGWObjects : public testsupport::ScratchDirTest {
protected:
  // The command goes through the shell, so pipes, redirections and quoting work, and a path has to
  // be quoted by the caller.
  bool run(const std::string& command) const { return std::system(command.c_str()) == 0; }
  // What `command`, a pipeline over MinGW-w64's tools, prints, a line at a time.
  std::vector<std::string> peerLines(const std::string& command) const {
    // Must be an EXPECT, since an ASSERT cannot be used in a function that returns a value. For a
    // pipeline the shell reports the status of the last command, so a failure earlier in it shows
    // as lines that do not match. Each call overwrites the same file.
    EXPECT_TRUE(run(command + " > '" + path("peer") + "'")) << command;
    return lines(readFile(path("peer")));
  }
};

// The checks run inside the compiler: the test writes a C file of static assertions from the
// values in coff_object.h, and a wrong offset, width or constant makes that file fail to compile.
TEST_F(MinGWObjects, LayoutMatchesWinnt) {
  // The layout tables and constants, as static assertions over <winnt.h>'s structures and
  // definitions, compiled by MinGW-w64's gcc. (The big-object class ID has no definition
  // there; reading what GNU as -mbig-obj writes checks it.)
  std::ostringstream checks;
  // The macro ends without a semicolon, which the generated lines supply. The message names the
  // structure and member, so the compiler's output says which entry is wrong.
  checks << "#include <stddef.h>\n#include <windef.h>\n#include <winnt.h>\n"
            "#define FIELD(type, member, at, width) "
            "_Static_assert(offsetof(type, member) == (at) && "
            "sizeof(((type*)0)->member) == (width), #type \".\" #member)\n";
  // Converting to int makes the offset and width print as numbers even if their type is a
  // character type. Machine, for instance, gives FIELD(IMAGE_FILE_HEADER, Machine, 0, 2);
  auto field = [&](const char* type, const char* member, coff::Field f) {
    checks << "FIELD(" << type << ", " << member << ", " << int(f.offset) << ", " << int(f.width)
           << ");\n";
  };
  // The fields alone would not show padding or a missing member at the end of a record; its size
  // does, and the size is also the step from one table entry to the next.
  auto size = [&](const char* type, std::uint64_t recordSize) {
    checks << "_Static_assert(sizeof(" << type << ") == " << recordSize << ", \"" << type
           << "\");\n";
  };
  size("IMAGE_FILE_HEADER", coff::fileHeader.recordSize);
  field("IMAGE_FILE_HEADER", "Machine", coff::fileHeader.machine);
  field("IMAGE_FILE_HEADER", "NumberOfSections", coff::fileHeader.sectionCount);
  field("IMAGE_FILE_HEADER", "TimeDateStamp", coff::fileHeader.timeDateStamp);
  field("IMAGE_FILE_HEADER", "PointerToSymbolTable", coff::fileHeader.symbolTableOffset);
  field("IMAGE_FILE_HEADER", "NumberOfSymbols", coff::fileHeader.symbolCount);
  field("IMAGE_FILE_HEADER", "SizeOfOptionalHeader", coff::fileHeader.optionalHeaderSize);
  field("IMAGE_FILE_HEADER", "Characteristics", coff::fileHeader.characteristics);
  size("ANON_OBJECT_HEADER_BIGOBJ", coff::bigObjHeader.recordSize);
  field("ANON_OBJECT_HEADER_BIGOBJ", "Sig1", coff::bigObjHeader.signature1);
  field("ANON_OBJECT_HEADER_BIGOBJ", "Sig2", coff::bigObjHeader.signature2);
  field("ANON_OBJECT_HEADER_BIGOBJ", "Version", coff::bigObjHeader.version);
  field("ANON_OBJECT_HEADER_BIGOBJ", "Machine", coff::bigObjHeader.machine);
  field("ANON_OBJECT_HEADER_BIGOBJ", "TimeDateStamp", coff::bigObjHeader.timeDateStamp);
  field("ANON_OBJECT_HEADER_BIGOBJ", "ClassID", coff::bigObjHeader.classId);
  field("ANON_OBJECT_HEADER_BIGOBJ", "SizeOfData", coff::bigObjHeader.sizeOfData);
  field("ANON_OBJECT_HEADER_BIGOBJ", "Flags", coff::bigObjHeader.flags);
  field("ANON_OBJECT_HEADER_BIGOBJ", "MetaDataSize", coff::bigObjHeader.metaDataSize);
  field("ANON_OBJECT_HEADER_BIGOBJ", "MetaDataOffset", coff::bigObjHeader.metaDataOffset);
  field("ANON_OBJECT_HEADER_BIGOBJ", "NumberOfSections", coff::bigObjHeader.sectionCount);
  field("ANON_OBJECT_HEADER_BIGOBJ", "PointerToSymbolTable", coff::bigObjHeader.symbolTableOffset);
  field("ANON_OBJECT_HEADER_BIGOBJ", "NumberOfSymbols", coff::bigObjHeader.symbolCount);
  size("IMAGE_SECTION_HEADER", coff::sectionHeader.recordSize);
  field("IMAGE_SECTION_HEADER", "Name", coff::sectionHeader.name);
  // A nested member such as Misc.VirtualSize works in the macro because both offsetof and sizeof
  // accept the dotted form.
  field("IMAGE_SECTION_HEADER", "Misc.VirtualSize", coff::sectionHeader.virtualSize);
  field("IMAGE_SECTION_HEADER", "VirtualAddress", coff::sectionHeader.virtualAddress);
  field("IMAGE_SECTION_HEADER", "SizeOfRawData", coff::sectionHeader.rawDataSize);
  field("IMAGE_SECTION_HEADER", "PointerToRawData", coff::sectionHeader.rawDataOffset);
  field("IMAGE_SECTION_HEADER", "PointerToRelocations", coff::sectionHeader.relocationsOffset);
  field("IMAGE_SECTION_HEADER", "PointerToLinenumbers", coff::sectionHeader.lineNumbersOffset);
  field("IMAGE_SECTION_HEADER", "NumberOfRelocations", coff::sectionHeader.relocationCount);
  field("IMAGE_SECTION_HEADER", "NumberOfLinenumbers", coff::sectionHeader.lineNumberCount);
  field("IMAGE_SECTION_HEADER", "Characteristics", coff::sectionHeader.characteristics);
  size("IMAGE_SYMBOL", coff::symbol.recordSize);
  field("IMAGE_SYMBOL", "N.ShortName", coff::symbol.name);
  field("IMAGE_SYMBOL", "Value", coff::symbol.value);
  field("IMAGE_SYMBOL", "SectionNumber", coff::symbol.sectionNumber);
  field("IMAGE_SYMBOL", "Type", coff::symbol.type);
  field("IMAGE_SYMBOL", "StorageClass", coff::symbol.storageClass);
  field("IMAGE_SYMBOL", "NumberOfAuxSymbols", coff::symbol.auxCount);
  // The big-object symbol differs from the regular one in its section number, four bytes wide
  // instead of two, which moves the fields after it and makes the record 20 bytes instead of 18.
  size("IMAGE_SYMBOL_EX", coff::bigObjSymbol.recordSize);
  field("IMAGE_SYMBOL_EX", "N.ShortName", coff::bigObjSymbol.name);
  field("IMAGE_SYMBOL_EX", "Value", coff::bigObjSymbol.value);
  field("IMAGE_SYMBOL_EX", "SectionNumber", coff::bigObjSymbol.sectionNumber);
  field("IMAGE_SYMBOL_EX", "Type", coff::bigObjSymbol.type);
  field("IMAGE_SYMBOL_EX", "StorageClass", coff::bigObjSymbol.storageClass);
  field("IMAGE_SYMBOL_EX", "NumberOfAuxSymbols", coff::bigObjSymbol.auxCount);
  // The 8192-byte alignment checks the shift: code n in the alignment bits means 2^(n - 1) bytes,
  // so 14 gives 2^13 = 8192.
  const struct {
    const char* name;
    std::uint64_t value;
  } constants[] = {
      {"IMAGE_FILE_MACHINE_AMD64", coff::machineAmd64},
      {"IMAGE_FILE_MACHINE_I386", coff::machineI386},
      {"IMAGE_FILE_MACHINE_ARM64", coff::machineArm64},
      {"IMAGE_FILE_MACHINE_ARMNT", coff::machineArmNT},
      {"IMAGE_SCN_CNT_CODE", coff::scnContainsCode},
      {"IMAGE_SCN_CNT_INITIALIZED_DATA", coff::scnInitializedData},
      {"IMAGE_SCN_CNT_UNINITIALIZED_DATA", coff::scnUninitializedData},
      {"IMAGE_SCN_LNK_REMOVE", coff::scnLinkRemove},
      {"IMAGE_SCN_ALIGN_4BYTES", coff::scnAlign4Bytes},
      {"IMAGE_SCN_ALIGN_MASK", coff::scnAlignMask},
      {"IMAGE_SCN_ALIGN_8192BYTES", std::uint64_t{14} << coff::scnAlignShift},
      {"IMAGE_SCN_MEM_DISCARDABLE", coff::scnDiscardable},
      {"IMAGE_SCN_MEM_SHARED", coff::scnShared},
      {"IMAGE_SCN_MEM_EXECUTE", coff::scnExecute},
      {"IMAGE_SCN_MEM_READ", coff::scnRead},
      {"IMAGE_SCN_MEM_WRITE", coff::scnWrite},
      {"IMAGE_SYM_CLASS_EXTERNAL", coff::symClassExternal},
      {"IMAGE_SYM_SECTION_MAX", coff::maxSections},
      {"IMAGE_SIZEOF_SHORT_NAME", coff::inlineNameSize},
  };
  for (const auto& constant : constants)
    checks << "_Static_assert(" << constant.name << " == " << constant.value << "u, \""
           << constant.name << "\");\n";
  const std::string source = path("layout.c");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the compiler reads it.
  std::ofstream(source) << checks.str();
  // Static assertions are evaluated during the syntax check, so no object file has to be written.
  // A failure prints the generated source.
  ASSERT_TRUE(run("x86_64-w64-mingw32-gcc -fsyntax-only '" + source + "'")) << checks.str();
}

TEST_F(MinGWObjects, SectionsContentsAndSymbolsMatchGnuTools) {
  const std::string source = path("a.c");
  // The declarations cover the cases that the symbol list has to tell apart: defined data and
  // functions, a static function, a weak one, an undefined one and a common variable. The last
  // puts a variable into a section whose name needs the string table.
  std::ofstream(source) << "int counter = 1;\n"
                           "static int hidden(void) { return 2; }\n"
                           "__attribute__((weak)) int soft(void) { return 3; }\n"
                           "extern int elsewhere(void);\n"
                           "int entry(void) { return hidden() + elsewhere() + counter + soft(); }\n"
                           "int common_symbol;\n"
                           "__attribute__((section(\".a_section_of_a_long_name\"))) int tagged = "
                           "5;\n";
  const std::string assembly = path("b.s");
  // One source serves both assembler runs, so the regular and the big form are compared on the
  // same sections and symbols.
  std::ofstream(assembly) << ".text\n.globl start\nstart: ret\n"
                             ".data\n.globl value\nvalue: .long 7\n"
                             ".section .a_long_bundle_like_name,\"dr\"\n.byte 0\n"
                             ".section .eightchr,\"dr\"\n.ascii \"abc\"\n";
  struct Build {
    const char* label;
    std::string command;
    std::string object;
  };
  // The option -fcommon makes common_symbol a common symbol whatever the compiler's default, and
  // -g adds debugging sections with further names to read.
  const Build builds[] = {
      {"gcc -c", "x86_64-w64-mingw32-gcc -c -g -fcommon -o '" + path("a.o") + "' '" + source + "'",
       path("a.o")},
      {"as", "x86_64-w64-mingw32-as -o '" + path("b.o") + "' '" + assembly + "'", path("b.o")},
      {"as -mbig-obj",
       "x86_64-w64-mingw32-as -mbig-obj -o '" + path("c.o") + "' '" + assembly + "'", path("c.o")},
  };
  for (const Build& build : builds) {
    SCOPED_TRACE(build.label);
    ASSERT_TRUE(run(build.command));
    const std::string bytes = readFile(build.object);
    auto object = CoffObjectFile::create(bytes);
    ASSERT_TRUE(object) << object.error().message();

    std::vector<std::string> ours;
    for (std::size_t i = 0; i < (*object)->sectionCount(); ++i) {
      auto name = (*object)->sectionName(i);
      ASSERT_TRUE(name) << name.error().message();
      // Added before the check for empty contents, so that sections without data still take part
      // in the comparison of names.
      ours.emplace_back(*name);
      // The contents as MinGW-w64's objcopy dumps them.
      auto contents = (*object)->sectionContents(i);
      ASSERT_TRUE(contents) << contents.error().message();
      // There is nothing to dump for a section such as .bss.
      if (contents->empty())
        continue;
      const std::string dumped = path("dumped");
      // Without a separate output file objcopy would rewrite the object in place, and the later
      // commands would then examine its copy instead of what the compiler or assembler wrote.
      ASSERT_TRUE(run("x86_64-w64-mingw32-objcopy --dump-section '" + ours.back() + "=" + dumped +
                      "' '" + build.object + "' '" + path("copy.o") + "'"));
      EXPECT_EQ(readFile(dumped), *contents) << ours.back();
    }
    // A minimum keeps two short or empty lists from passing as equal.
    EXPECT_GE(ours.size(), 5u);
    // In the listing a section's line starts with its index, followed by the name; awk keeps those
    // lines and drops the headings and the lines of flags. The order of the sections is compared
    // too.
    EXPECT_EQ(ours, peerLines("x86_64-w64-mingw32-objdump -h '" + build.object +
                              "' | awk '$1 ~ /^[0-9]+$/ {print $2}'"));
    auto symbols = (*object)->definedGlobalSymbols();
    ASSERT_TRUE(symbols) << symbols.error().message();
    EXPECT_GE(symbols->size(), 2u);
    // The option -p leaves nm's output in symbol-table order, which is the order of our list.
    // Defined symbols print as value, type and name, so the third column is the name.
    EXPECT_EQ(std::vector<std::string>(symbols->begin(), symbols->end()),
              peerLines("x86_64-w64-mingw32-nm -p --defined-only --extern-only '" + build.object +
                        "' | awk '{print $3}'"));
  }
}

} // namespace
