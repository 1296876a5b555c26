// Tests of the ELF object reader: both classes and byte orders from hand-built files,
// extended numbering, real objects from gcc and GNU as checked against GNU nm, and a table
// of malformed files that must give error values, never reads outside the buffer.
#include "formats/elf_object.h"
#include "formats/object_file.h"
#include "tests/support/elf_test_builder.h"
#include "tests/support/scratch_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using support::BinaryKind;
using ObjectFile = support::ElfObjectFile;

using elftest::Variant;
using elftest::variants;

// With the null section in front and the builder's .shstrtab behind, the indices are 1 .text, 2
// .bss, 3 the bundle, 4 the unnamed section and 5 the name table. Tests below use these numbers
// directly, so a change in the order or number of sections has to be carried through to them.
elftest::Spec sampleSpec(const Variant& variant) {
  elftest::Spec spec{.is64 = variant.is64, .order = variant.order};
  spec.sections = {
      {.name = ".text", .contents = "\x90\xc3"},
      {.name = ".bss", .type = SHT_NOBITS, .nobitsSize = 4096},
      {.name = "__BRAMO_OFFLOAD_BUNDLE__host-x86_64-unknown-linux-gnu", .contents = {"\0", 1}},
      {.name = "", .contents = "unnamed"},
  };
  return spec;
}

// A file counts as ELF only once its whole header is there, 64 bytes for ELF64 and 52 for ELF32,
// hence the pair of rows at 63 and 64 bytes. An archive needs its full 8-byte magic including the
// newline.
TEST(IdentifyBinary, KindsFromLeadingBytes) {
  const std::string elf64 = elftest::build({});
  const std::string elf32 = elftest::build({.is64 = false});
  // The ELF magic is split into two literals because a hex escape swallows the hex digits after
  // it, and the E of "ELF" is one. The row with class 3 is 66 bytes long, enough for either
  // header, so its length cannot be the reason for Unknown.
  const struct {
    std::string bytes;
    BinaryKind kind;
  } rows[] = {
      {"", BinaryKind::Unknown},
      {"\x7f"
       "ELF",
       BinaryKind::Unknown},
      {elf64.substr(0, 63), BinaryKind::Unknown},
      {elf64.substr(0, 64), BinaryKind::ElfObject},
      {elf32.substr(0, 52), BinaryKind::ElfObject},
      {"!<arch>\n", BinaryKind::Archive},
      {"!<thin>\nrest", BinaryKind::Archive},
      {"!<arch>", BinaryKind::Unknown},
      {"__BRAMO_OFFLOAD_BUNDLE__", BinaryKind::Unknown},
      {std::string("\x7f"
                   "ELF\x03\x01",
                   6) +
           std::string(60, '\0'),
       BinaryKind::Unknown}, // class 3 does not exist
  };
  for (const auto& row : rows)
    EXPECT_EQ(support::identifyBinary(row.bytes), row.kind)
        << "input of " << row.bytes.size() << " bytes";
}

TEST(ObjectFile, SectionsOfEveryClassAndByteOrder) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    // Must stay alive as long as `object`, which keeps a view of these bytes.
    const std::string bytes = elftest::build(sampleSpec(variant));
    auto object = ObjectFile::create(bytes);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ((*object)->header().is64, variant.is64);
    EXPECT_EQ((*object)->header().order, variant.order);

    // The .bss entry expects empty contents although its header gives a size of 4096, because a
    // NOBITS section has no bytes in the file.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", ""},        {".text", "\x90\xc3"},
        {".bss", ""},    {"__BRAMO_OFFLOAD_BUNDLE__host-x86_64-unknown-linux-gnu", {"\0", 1}},
        {"", "unnamed"}, {".shstrtab", ""}, // contents checked apart
    };
    ASSERT_EQ((*object)->sectionCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto name = (*object)->sectionName(i);
      auto contents = (*object)->sectionContents(i);
      ASSERT_TRUE(name && contents) << "section " << i;
      EXPECT_EQ(*name, expected[i].first) << "section " << i;
      // The last section is the name table the builder generates, so only its beginning is
      // checked, after the loop.
      if (i + 1 < expected.size()) {
        EXPECT_EQ(*contents, expected[i].second) << "section " << i;
      }
    }
    EXPECT_EQ((*object)->sections()[2].size, 4096u) << "NOBITS keeps its size";
    // A name table begins with a NUL so that offset 0 means the empty name. The length 7 is
    // spelled out, one NUL, five characters and another NUL, because a plain literal would end at
    // the first NUL.
    EXPECT_TRUE((*object)->sectionContents(5)->starts_with(std::string_view("\0.text\0", 7)));
    // Valid indices are 0 to 5; one past the end must give an error value.
    EXPECT_FALSE((*object)->sectionName(6)) << "past the last section";
  }
}

// A header with no section table is a valid file, as a stripped executable may be. Offset, count
// and name-table index all have to be 0, because a nonzero offset with a count of 0 stands for
// extended numbering.
TEST(ObjectFile, FileWithoutSectionTableHasNoSections) {
  std::string bytes = elftest::build({.type = ET_EXEC});
  bytes.resize(64);
  elftest::put(bytes, elftest::shoffField(true), 0, 8, std::endian::little);
  elftest::put(bytes, elftest::shnumField(true), 0, 2, std::endian::little);
  elftest::put(bytes, elftest::shstrndxField(true), 0, 2, std::endian::little);
  auto object = ObjectFile::create(bytes);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ((*object)->sectionCount(), 0u);
  // Having no SHT_SYMTAB section is a success with an empty list and not an error.
  auto symbols = (*object)->definedGlobalSymbols();
  ASSERT_TRUE(symbols);
  EXPECT_TRUE(symbols->empty());
}

// Extended numbering is recognized by the header values alone and not by the number of sections,
// so a file of six sections is enough to test it in each variant.
TEST(ObjectFile, ExtendedNumberingReadsCountAndNameTableFromSectionZero) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    const elftest::Spec spec = sampleSpec(variant);
    std::string bytes = elftest::build(spec);
    // The null section and .shstrtab come on top of the spec's four, which makes 6, with the name
    // table at index 5.
    const std::size_t count = spec.sections.size() + 2;
    elftest::put(bytes, elftest::shnumField(variant.is64), 0, 2, variant.order);
    elftest::put(bytes, elftest::shstrndxField(variant.is64), SHN_XINDEX, 2, variant.order);
    elftest::setSectionField(bytes, spec, 0, elftest::Field::Size, count);
    elftest::setSectionField(bytes, spec, 0, elftest::Field::Link, count - 1);
    auto object = ObjectFile::create(bytes);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ((*object)->sectionCount(), count);
    EXPECT_EQ((*object)->header().nameTableIndex, count - 1);
    // Finding this name proves that the index taken from sh_link is really used for lookups.
    EXPECT_EQ(*(*object)->sectionName(1), ".text");
  }
}

// Here the numbers truly exceed the 16-bit fields: 70002 sections with the name table at 70001.
// The header fields and section 0 are patched by hand after the build.
TEST(ObjectFile, ManySectionsNeedExtendedNumbering) {
  elftest::Spec spec;
  for (int i = 0; i < 70000; ++i)
    spec.sections.push_back({.name = "s" + std::to_string(i), .contents = "x"});
  std::string bytes = elftest::build(spec);
  const std::size_t count = spec.sections.size() + 2;
  elftest::put(bytes, elftest::shnumField(true), 0, 2, std::endian::little);
  elftest::put(bytes, elftest::shstrndxField(true), SHN_XINDEX, 2, std::endian::little);
  elftest::setSectionField(bytes, spec, 0, elftest::Field::Size, count);
  elftest::setSectionField(bytes, spec, 0, elftest::Field::Link, count - 1);
  auto object = ObjectFile::create(bytes);
  ASSERT_TRUE(object) << object.error().message();
  ASSERT_EQ((*object)->sectionCount(), count);
  // The null section shifts the others by one, so "s69999" is at index 70000.
  EXPECT_EQ(*(*object)->sectionName(69999 + 1), "s69999");
  EXPECT_EQ(*(*object)->sectionName(count - 1), ".shstrtab");
}

// Where a malformed file is caught: opening it, or reading a name or contents.
enum class Stage { Create, Name, Contents };

// Breaks one field or length at a time in an otherwise valid file and runs each row against each
// variant. Rows of the Create stage must fail on opening; for the others opening has to succeed
// and the named query has to fail.
TEST(ObjectFile, MalformedFilesAreErrorValues) {
  using elftest::Field;
  // Section 1 is ".text" (2 bytes), section 2 ".bss" (NOBITS), the name table is section 5.
  struct Row {
    const char* label;
    // A plain function pointer, so the lambdas cannot capture; the spec is passed in to let them
    // find fields by class and byte order.
    void (*breakIt)(std::string& bytes, const elftest::Spec& spec);
    Stage stage;
    std::size_t section; // for Name / Contents
  };
  const Row rows[] = {
      {"truncated ELF header",
       [](std::string& b, const elftest::Spec& s) { b.resize(elftest::headerSize(s.is64) - 1); },
       Stage::Create, 0},
      {"section header table beyond the file",
       [](std::string& b, const elftest::Spec& s) {
         // The table starts inside the file, but 8 bytes are too few for even one entry of 40 or
         // 64 bytes.
         elftest::put(b, elftest::shoffField(s.is64), b.size() - 8, elftest::wordWidth(s.is64),
                      s.order);
       },
       Stage::Create, 0},
      {"section header table offset near 2^64",
       [](std::string& b, const elftest::Spec& s) {
         // A check that adds offset and size would wrap in ELF64: 2^64-1 plus six entries of 64
         // bytes gives 383, which lies inside the file.
         elftest::put(b, elftest::shoffField(s.is64), ~0ull, elftest::wordWidth(s.is64), s.order);
       },
       Stage::Create, 0},
      {"file cut inside the section header table",
       [](std::string& b, const elftest::Spec&) { b.resize(b.size() - 1); }, Stage::Create, 0},
      {"huge section count",
       [](std::string& b, const elftest::Spec& s) {
         // 0xfeff is 65279, the largest count stored directly in the header. At 64 bytes an entry
         // that claims about 4 MB.
         elftest::put(b, elftest::shnumField(s.is64), 0xfeff, 2, s.order);
       },
       Stage::Create, 0},
      {"extended count 2^64-1",
       [](std::string& b, const elftest::Spec& s) {
         // In ELF64 the count times 64 wraps to 2^64-64, and adding the table offset wraps again
         // to a place inside the file. The count therefore has to be bounded before it is
         // multiplied.
         elftest::put(b, elftest::shnumField(s.is64), 0, 2, s.order);
         elftest::setSectionField(b, s, 0, Field::Size, ~0ull);
       },
       Stage::Create, 0},
      {"extended count 0",
       [](std::string& b, const elftest::Spec& s) {
         // Section 0 still has sh_size 0, so neither place gives a count, although a table that
         // exists holds at least section 0.
         elftest::put(b, elftest::shnumField(s.is64), 0, 2, s.order);
       },
       Stage::Create, 0},
      {"e_shentsize too small",
       [](std::string& b, const elftest::Spec& s) {
         // Smaller than either record, so reading 40 or 64 bytes per entry would run into the next
         // one.
         elftest::put(b, elftest::shentsizeField(s.is64), 16, 2, s.order);
       },
       Stage::Create, 0},
      {"e_shentsize too large",
       [](std::string& b, const elftest::Spec& s) {
         // Larger entries are refused too; the size must match the class exactly.
         elftest::put(b, elftest::shentsizeField(s.is64), 128, 2, s.order);
       },
       Stage::Create, 0},
      {"sections but no table offset",
       [](std::string& b, const elftest::Spec& s) {
         // The count still says six sections, while offset 0 means that there is no table.
         elftest::put(b, elftest::shoffField(s.is64), 0, elftest::wordWidth(s.is64), s.order);
       },
       Stage::Create, 0},
      {"shstrndx out of range",
       [](std::string& b, const elftest::Spec& s) {
         // One past the last index, 5. Opening still succeeds because the index is first needed
         // when a name is looked up.
         elftest::put(b, elftest::shstrndxField(s.is64), 6, 2, s.order);
       },
       Stage::Name, 1},
      {"extended shstrndx out of range",
       [](std::string& b, const elftest::Spec& s) {
         // SHN_XINDEX sends the reader to sh_link of section 0, so the value found there needs the
         // same range check as the header field.
         elftest::put(b, elftest::shstrndxField(s.is64), SHN_XINDEX, 2, s.order);
         elftest::setSectionField(b, s, 0, Field::Link, 0xffffffff);
       },
       Stage::Name, 1},
      {"name table is NOBITS",
       [](std::string& b, const elftest::Spec& s) {
         // A NOBITS section has no bytes in the file, so its offset and size must not be taken for
         // a range of strings.
         elftest::setSectionField(b, s, 5, Field::Type, SHT_NOBITS);
       },
       Stage::Name, 1},
      {"name table beyond the file",
       [](std::string& b, const elftest::Spec& s) {
         // The offset equals the file size, so the first byte of the table is already outside.
         elftest::setSectionField(b, s, 5, Field::Offset, b.size());
       },
       Stage::Name, 1},
      {"name table size overflows",
       [](std::string& b, const elftest::Spec& s) {
         // In ELF64 offset + size wraps to offset - 1, which would pass a check that compares only
         // the sum with the file size.
         elftest::setSectionField(b, s, 5, Field::Size, s.is64 ? ~0ull : 0xffffffffull);
       },
       Stage::Name, 1},
      {"name offset beyond the name table",
       [](std::string& b, const elftest::Spec& s) {
         elftest::setSectionField(b, s, 1, Field::Name, 4096);
       },
       Stage::Name, 1},
      {"name not terminated",
       [](std::string& b, const elftest::Spec& s) {
         // Cut the name table just before the final NUL of ".shstrtab".
         const std::uint64_t at = elftest::sectionFieldAt(b, s, 5, Field::Size);
         // Reads the size back instead of computing it, then takes off one byte. The other names
         // keep their terminators, so only section 5 must fail; the search for a NUL has to stop
         // at the end of the table and not go on into the bytes that follow.
         const std::uint64_t size = elftest::readField(b, at, elftest::wordWidth(s.is64), s.order);
         elftest::setSectionField(b, s, 5, Field::Size, size - 1);
       },
       Stage::Name, 5},
      {"contents beyond the file",
       [](std::string& b, const elftest::Spec& s) {
         // As long as the whole file but starting after the ELF header, so the end must lie
         // outside.
         elftest::setSectionField(b, s, 1, Field::Size, b.size());
       },
       Stage::Contents, 1},
      {"contents offset near 2^32",
       [](std::string& b, const elftest::Spec& s) {
         // .text is 2 bytes long, so 0xfffffffe + 2 is exactly 2^32, which becomes 0 in 32-bit
         // arithmetic. ELF32 offsets must be widened before they are added.
         elftest::setSectionField(b, s, 1, Field::Offset, 0xfffffffeull);
       },
       Stage::Contents, 1},
  };
  for (const Variant& variant : variants) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(variant.label) + ": " + row.label);
      elftest::Spec spec = sampleSpec(variant);
      spec.sections.pop_back(); // sections: null, .text, .bss, bundle, .shstrtab
      // Takes the place of the unnamed section so that the name table stays at index 5, which the
      // rows above rely on.
      spec.sections.push_back({.name = ".data", .contents = "d"});
      std::string bytes = elftest::build(spec);
      row.breakIt(bytes, spec);
      // A copy of exactly the broken bytes, so that a read past the end is a read past an
      // allocation that the sanitizers see.
      const std::string exact(bytes);
      auto object = ObjectFile::create(exact);
      if (row.stage == Stage::Create) {
        ASSERT_FALSE(object);
        EXPECT_FALSE(object.error().message().empty());
        // There is no object to query after a failed open.
        continue;
      }
      // Damage confined to names or contents must not stop the file from opening, since the rest
      // may still be usable.
      ASSERT_TRUE(object) << object.error().message();
      if (row.stage == Stage::Name)
        EXPECT_FALSE((*object)->sectionName(row.section));
      else
        EXPECT_FALSE((*object)->sectionContents(row.section));
      // Whatever else is asked of the broken file stays within it.
      for (std::size_t i = 0; i < (*object)->sectionCount(); ++i) {
        (void)(*object)->sectionName(i);
        (void)(*object)->sectionContents(i);
      }
      (void)(*object)->definedGlobalSymbols();
    }
  }
}

// The third input differs from the ELF magic only in its fourth byte. The second is an archive,
// which is a known kind of binary but not one this class opens.
TEST(ObjectFile, NotAnElfFile) {
  for (std::string_view bytes : {std::string_view(""), std::string_view("!<arch>\n"),
                                 std::string_view("\x7f"
                                                  "ELX0000000000000")}) {
    auto object = ObjectFile::create(bytes);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().message(), "not an object file");
  }
}

TEST(ObjectFile, DefinedGlobalSymbolsInTableOrder) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    // The length is given because the string holds NULs. The names start at offsets 1, 7, 13, 20,
    // 25 and 32, which the symbol entries below use as their name fields, so changing a string
    // moves those after it.
    const std::string strings = std::string("\0local\0undef\0global\0weak\0unique\0abs\0", 36);
    // Sections: 1 .text, 2 .symtab, 3 .strtab, 4 .shstrtab.
    const std::string symbols = elftest::symbolTable(variant.is64, variant.order,
                                                     {{1, STB_LOCAL, STT_FUNC, 1},
                                                      {7, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF},
                                                      {13, STB_GLOBAL, STT_FUNC, 1},
                                                      {20, STB_WEAK, STT_OBJECT, 1},
                                                      {25, STB_GNU_UNIQUE, STT_OBJECT, 1},
                                                      {32, STB_GLOBAL, STT_NOTYPE, SHN_ABS},
                                                      {7, STB_WEAK, STT_NOTYPE, SHN_UNDEF}});
    elftest::Spec spec{.is64 = variant.is64, .order = variant.order};
    // The link of .symtab is the index of .strtab once the null section is counted, so it has to
    // follow any change in the order. The entry size depends on the class, 24 bytes in ELF64 and
    // 16 in ELF32.
    spec.sections = {
        {.name = ".text", .contents = "\xc3"},
        {.name = ".symtab",
         .type = SHT_SYMTAB,
         .contents = symbols,
         .link = 3,
         .info = 2,
         .entsize = variant.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym)},
        {.name = ".strtab", .type = SHT_STRTAB, .contents = strings},
    };
    const std::string bytes = elftest::build(spec);
    auto object = ObjectFile::create(bytes);
    ASSERT_TRUE(object) << object.error().message();
    auto names = (*object)->definedGlobalSymbols();
    ASSERT_TRUE(names) << names.error().message();
    // "local" drops out by its binding and both "undef" entries by SHN_UNDEF, the weak one
    // included. "abs" stays, since SHN_ABS belongs to no section but still counts as defined.
    EXPECT_EQ(*names, (std::vector<std::string_view>{"global", "weak", "unique", "abs"}));

    struct Broken {
      const char* label;
      // Type serves as a marker for the entry-size case, which writes its own bytes below and
      // ignores `value`.
      elftest::Field field;
      std::uint64_t value;
    };
    // Link 99 is outside the five sections, and a size of 1 MiB reaches far past the end of this
    // small file.
    for (const Broken& broken : {Broken{"entry size", elftest::Field::Type, 0},
                                 Broken{"string table link", elftest::Field::Link, 99},
                                 Broken{"table beyond the file", elftest::Field::Size, 1u << 20}}) {
      SCOPED_TRACE(broken.label);
      // Each case starts from the intact bytes, so that a failure comes from one broken field
      // alone.
      std::string copy = bytes;
      // After the 4 bytes of sh_link come sh_info with 4 bytes and sh_addralign with one word,
      // which puts the entry size 16 bytes further on in ELF64 and 12 in ELF32. The value 7 fits
      // neither symbol record.
      if (broken.field == elftest::Field::Type) // entsize sits 8 + 2 words after sh_link
        elftest::put(copy,
                     elftest::sectionFieldAt(copy, spec, 2, elftest::Field::Link) + 8 +
                         elftest::wordWidth(variant.is64),
                     7, elftest::wordWidth(variant.is64), variant.order);
      else
        elftest::setSectionField(copy, spec, 2, broken.field, broken.value);
      // Opening checks the section header table but not the symbol table, so these faults first
      // appear when symbols are requested.
      auto brokenObject = ObjectFile::create(copy);
      ASSERT_TRUE(brokenObject);
      EXPECT_FALSE((*brokenObject)->definedGlobalSymbols());
    }
    // A symbol whose name offset lies outside the string table.
    std::string copy = bytes;
    // Ten bytes end the table before "global" at offset 13. One name that cannot be read makes the
    // whole call fail instead of being left out of the list.
    elftest::setSectionField(copy, spec, 3, elftest::Field::Size, 10);
    auto cut = ObjectFile::create(copy);
    ASSERT_TRUE(cut);
    EXPECT_FALSE((*cut)->definedGlobalSymbols());
  }
}

// Real objects from the GNU tools, against GNU nm and readelf as the peers.
class RealObjects : public testsupport::ScratchDirTest {
protected:
  // For a pipeline the shell returns the status of its last command, so a failing readelf or nm in
  // front of awk shows up as a short output file. The minimum counts in the test catch that.
  bool run(const std::string& command) const { return std::system(command.c_str()) == 0; }
};

TEST_F(RealObjects, SectionNamesAndSymbolsMatchGnuTools) {
  const std::string source = path("a.c");
  // Covers the cases that matter to the symbol filter: defined, static, weak, undefined and
  // common. The stream is a temporary, so the file is closed and flushed at the end of the
  // statement, before gcc reads it.
  std::ofstream(source) << "int counter = 1;\n"
                           "static int hidden(void) { return 2; }\n"
                           "__attribute__((weak)) int soft(void) { return 3; }\n"
                           "extern int elsewhere(void);\n"
                           "int entry(void) { return hidden() + elsewhere() + counter; }\n"
                           "int common_symbol;\n";
  const std::string assembly = path("b.s");
  // .bundle_like has an empty flag string and a single zero byte, like a read-only data section
  // added by the object writer.
  std::ofstream(assembly) << ".text\n.globl start32\nstart32: ret\n"
                             ".data\n.globl value32\nvalue32: .long 7\n"
                             ".section .bundle_like,\"\",@progbits\n.byte 0\n";
  struct Build {
    const char* label;
    std::string command;
    std::string object;
  };
  // With -fcommon, common_symbol in a.o gets SHN_COMMON, which is not SHN_UNDEF and must be
  // reported. The shared library adds a linked file with many more sections, and "as --32" a real
  // ELF32 object.
  const Build builds[] = {
      {"gcc -c", "gcc -c -fcommon -o '" + path("a.o") + "' '" + source + "'", path("a.o")},
      {"gcc -shared", "gcc -shared -fPIC -o '" + path("a.so") + "' '" + source + "'", path("a.so")},
      {"as --32", "as --32 -o '" + path("b.o") + "' '" + assembly + "'", path("b.o")},
  };
  for (const Build& build : builds) {
    SCOPED_TRACE(build.label);
    ASSERT_TRUE(run(build.command + " 2>/dev/null"));
    const std::string bytes = readFile(build.object);
    auto object = ObjectFile::create(bytes);
    ASSERT_TRUE(object) << object.error().message();

    // sed keeps the rows that begin with a bracketed number and strips it. Section 0 has no name,
    // so its first column is the type NULL, and awk turns that into an empty line to match the
    // reader's empty name.
    ASSERT_TRUE(run("readelf -S -W '" + build.object +
                    "' | sed -n 's/^ *\\[ *[0-9]*\\] //p' "
                    "| awk '{print ($1 ~ /^[A-Z]+$/ && NR == 1) ? \"\" : $1}' > '" +
                    path("sections") + "'"));
    std::vector<std::string> ours;
    for (std::size_t i = 0; i < (*object)->sectionCount(); ++i) {
      auto name = (*object)->sectionName(i);
      ASSERT_TRUE(name) << name.error().message();
      ours.emplace_back(*name);
    }
    const std::vector<std::string> peerSections = lines(readFile(path("sections")));
    // Guards against two empty lists comparing equal.
    EXPECT_GT(peerSections.size(), 5u);
    EXPECT_EQ(ours, peerSections);

    // The -p option keeps nm from sorting, so its output is in symbol-table order, the order in
    // which definedGlobalSymbols returns names. The other two options select what that method
    // selects, and the third column is the name.
    ASSERT_TRUE(run("nm -p --defined-only --extern-only '" + build.object +
                    "' | awk '{print $3}' > '" + path("symbols") + "'"));
    auto symbols = (*object)->definedGlobalSymbols();
    ASSERT_TRUE(symbols) << symbols.error().message();
    const std::vector<std::string> peerSymbols = lines(readFile(path("symbols")));
    EXPECT_GE(peerSymbols.size(), 2u);
    // Compares the order as well as the names, so the reader must not sort or merge entries.
    EXPECT_EQ(std::vector<std::string>(symbols->begin(), symbols->end()), peerSymbols);
  }
}

} // namespace
