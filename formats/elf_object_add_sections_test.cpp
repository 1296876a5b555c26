// Tests of adding sections to ELF objects, the core of quox-objcopy: GNU objcopy's flag
// names, and objects of both classes and byte orders with sections added, read back with the
// object reader.
#include "formats/elf_object.h"
#include "tests/support/elf_test_builder.h"

#include <gtest/gtest.h>

namespace {

using support::NewSection;
using ObjectFile = support::ElfObjectFile;

using elftest::Variant;
using elftest::variants;

// The flags the bundler gives its sections, and a writable allocated section.
const support::SectionFlags excluded = *support::parseSectionFlags("readonly,exclude");
// Both flag sets are dereferenced during static initialization, before a test can report anything,
// so their lists must parse. Since "readonly" is absent here, this one maps to SHF_WRITE |
// SHF_ALLOC.
const support::SectionFlags allocated = *support::parseSectionFlags("alloc");

// Joins the pieces in order into one contiguous file, so that the result can be compared with the
// input and opened again. The caller has to keep the returned string alive while an ElfObjectFile
// reads it, because the reader holds a view and no copy.
std::string concatenate(const support::OutputImage& image) {
  std::string out;
  for (const support::OutputPiece& piece : image.pieces())
    out += piece.bytes;
  return out;
}

// The builder puts the null section in front and .shstrtab behind, so these three get indices 1 to
// 3 and the name table gets 4. The .bss in the middle has a size of 64 but no bytes in the file,
// which tells apart code that treats sh_size as file space.
elftest::Spec hostSpec(const Variant& variant) {
  elftest::Spec spec{.is64 = variant.is64, .order = variant.order};
  spec.sections = {
      {.name = ".text", .contents = "\x55\x48\x89\xe5\xc3", .flags = SHF_ALLOC | SHF_EXECINSTR},
      {.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .nobitsSize = 64},
      {.name = ".data", .contents = "abcd", .flags = SHF_ALLOC | SHF_WRITE},
  };
  return spec;
}

// Each list goes through two steps, parsing into SectionFlags and mapping those to sh_flags.
// SHF_WRITE is the default that "readonly" removes, so "exclude" alone yields two bits and
// "readonly" alone yields 0.
TEST(ParseSectionFlags, GnuObjcopyMeanings) {
  // What GNU objcopy 2.40 gives an added ELF section, as readelf shows it.
  const struct {
    const char* list;
    std::uint64_t flags;
  } rows[] = {
      {"readonly,exclude", SHF_EXCLUDE},
      {"readonly", 0},
      {"exclude", SHF_WRITE | SHF_EXCLUDE},
      {"alloc", SHF_WRITE | SHF_ALLOC},
      {"readonly,alloc", SHF_ALLOC},
      {"alloc,code,readonly", SHF_ALLOC | SHF_EXECINSTR},
      {"code", SHF_WRITE | SHF_EXECINSTR},
      {"contents", SHF_WRITE},
      {"data", SHF_WRITE},
      {"load", SHF_WRITE},
      {"noload", SHF_WRITE},
      {"debug", SHF_WRITE},
      {"alloc,contents,load,readonly,data", SHF_ALLOC},
      {"merge,strings", SHF_WRITE | SHF_MERGE | SHF_STRINGS},
  };
  for (const auto& row : rows) {
    auto flags = support::parseSectionFlags(row.list);
    ASSERT_TRUE(flags) << row.list;
    EXPECT_EQ(support::elfSectionFlags(*flags), row.flags) << row.list;
  }
  // Empty items are errors, whether the whole list is empty or a comma stands at either end. Names
  // are case-sensitive, and a space does not separate them.
  for (const char* bad : {"", "readonly,", ",readonly", "Readonly", "large", "readonly exclude"}) {
    auto flags = support::parseSectionFlags(bad);
    ASSERT_FALSE(flags) << "'" << bad << "'";
    EXPECT_NE(flags.error().message().find("unrecognized section flag"), std::string::npos);
  }
}

// Adds three sections to each variant and compares the result with the input twice: as raw bytes,
// and section by section through the reader. It then adds to the output once more, which makes the
// moved name table the input of the second round.
TEST(AddSections, KeepsEveryExistingSectionAndByteInPlace) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    const elftest::Spec spec = hostSpec(variant);
    const std::string input = elftest::build(spec);
    auto inputObject = ObjectFile::create(input);
    ASSERT_TRUE(inputObject);

    const std::string device = "device image \x7f\x00 bytes";
    // The contents are a single NUL byte, a longer string and nothing at all. The last name holds
    // '=' and spaces to show that addSections takes a name as it is and does not parse it.
    const std::vector<NewSection> added = {
        {"__BRAMO_OFFLOAD_BUNDLE__host-x86_64-unknown-linux-gnu", {"\0", 1}, excluded},
        {"__BRAMO_OFFLOAD_BUNDLE__hip-amdgcn-amd-amdhsa-gfx906", device, excluded},
        {"odd=name with space", "", allocated},
    };
    // The input lives in a std::string, so there is no MemoryBuffer to pass as its source.
    auto image = (*inputObject)->addSections(added, nullptr);
    ASSERT_TRUE(image) << image.error().message();
    const std::string output = concatenate(*image);
    // The size the image announces must equal the sum of its pieces.
    EXPECT_EQ(output.size(), image->size());

    const std::uint64_t ehsize = elftest::headerSize(variant.is64);
    // Only e_ident is compared here, since e_shoff and e_shnum further on in the header have to
    // change.
    EXPECT_EQ(output.substr(0, 16), input.substr(0, 16)) << "e_ident";
    // This range takes in the old section header table and the old names, which stay in the output
    // although the header no longer points at them.
    EXPECT_EQ(output.substr(ehsize, input.size() - ehsize), input.substr(ehsize))
        << "everything after the ELF header is kept byte for byte";

    auto object = ObjectFile::create(output);
    ASSERT_TRUE(object) << object.error().message();
    const auto& before = (*inputObject)->sections();
    const auto& after = (*object)->sections();
    // An assertion that stops the test, because the loops below index `after` by positions
    // computed from these two counts.
    ASSERT_EQ(after.size(), before.size() + added.size());
    EXPECT_EQ((*object)->header().nameTableIndex, (*inputObject)->header().nameTableIndex);
    for (std::size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE("existing section " + std::to_string(i));
      EXPECT_EQ(*(*object)->sectionName(i), *(*inputObject)->sectionName(i));
      EXPECT_EQ(after[i].type, before[i].type);
      EXPECT_EQ(after[i].flags, before[i].flags);
      // The name table is the one existing section that moves and grows, so its offset and size
      // are left out; its index, type and flags still have to match.
      if (i != (*object)->header().nameTableIndex) {
        EXPECT_EQ(after[i].offset, before[i].offset);
        EXPECT_EQ(after[i].size, before[i].size);
      }
    }
    for (std::size_t k = 0; k < added.size(); ++k) {
      SCOPED_TRACE("added section " + std::to_string(k));
      // New sections follow the existing ones in the order given. With five sections in the input,
      // the first added one has index 5 and the third index 7.
      const std::size_t index = before.size() + k;
      EXPECT_EQ(*(*object)->sectionName(index), added[k].name);
      EXPECT_EQ(*(*object)->sectionContents(index), added[k].contents);
      EXPECT_EQ(after[index].type, static_cast<std::uint32_t>(SHT_PROGBITS));
      EXPECT_EQ(after[index].flags, support::elfSectionFlags(added[k].flags));
      EXPECT_EQ(after[index].addralign, 1u);
    }
    // The table needs the alignment of its widest field, 8 bytes in ELF64 and 4 in ELF32. The
    // contents and names before it have arbitrary lengths, so this holds only if the writer pads.
    EXPECT_EQ((*object)->header().shoff % (variant.is64 ? 8 : 4), 0u);

    // Adding to the output again keeps stacking sections.
    const std::vector<NewSection> more = {{"again", "x", {}}};
    auto second = (*object)->addSections(more, nullptr);
    ASSERT_TRUE(second);
    const std::string twice = concatenate(*second);
    auto reread = ObjectFile::create(twice);
    ASSERT_TRUE(reread);
    // The first output has eight sections, 0 to 7, so "again" must be section 8, and section 7
    // must still be the last one of the first round.
    EXPECT_EQ(*(*reread)->sectionName(after.size()), "again");
    EXPECT_EQ(*(*reread)->sectionName(after.size() - 1), added.back().name);
  }
}

// The rows collide with an ordinary section, with the name table itself and with another new
// section of the same call. The offending name is the last of its row, which is why the message is
// built from row.back().
TEST(AddSections, RejectsNamesThatExist) {
  const std::string input = elftest::build(hostSpec(variants[0]));
  auto object = ObjectFile::create(input);
  ASSERT_TRUE(object);
  const std::vector<std::vector<NewSection>> rows = {
      {{".data", "x", {}}},
      {{".shstrtab", "x", {}}},
      {{"new", "x", {}}, {"new", "y", {}}},
  };
  for (const auto& row : rows) {
    auto image = (*object)->addSections(row, nullptr);
    ASSERT_FALSE(image) << row.front().name;
    EXPECT_EQ(image.error().message(), "section '" + row.back().name + "' already exists");
  }
}

TEST(AddSections, InputWithoutSectionsGetsANameTable) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    std::string input = elftest::build({.is64 = variant.is64, .order = variant.order});
    // Cuts the file down to the bare ELF header. The three fields zeroed next must agree with
    // that: a count of 0 beside a nonzero table offset would mean extended numbering and send the
    // reader to a section 0 that is gone.
    input.resize(elftest::headerSize(variant.is64));
    for (std::uint64_t field : {elftest::shoffField(variant.is64)})
      elftest::put(input, field, 0, elftest::wordWidth(variant.is64), variant.order);
    elftest::put(input, elftest::shnumField(variant.is64), 0, 2, variant.order);
    elftest::put(input, elftest::shstrndxField(variant.is64), 0, 2, variant.order);
    auto object = ObjectFile::create(input);
    ASSERT_TRUE(object);
    ASSERT_EQ((*object)->sectionCount(), 0u);

    const std::vector<NewSection> added = {{"bundle", "contents", excluded}};
    auto image = (*object)->addSections(added, nullptr);
    ASSERT_TRUE(image) << image.error().message();
    const std::string output = concatenate(*image);
    auto result = ObjectFile::create(output);
    ASSERT_TRUE(result) << result.error().message();
    // The writer has to create the null section and a name table as well as the requested section.
    // With no existing index to preserve, .shstrtab goes last, after the added section.
    ASSERT_EQ((*result)->sectionCount(), 3u);
    EXPECT_EQ((*result)->sections()[0].type, static_cast<std::uint32_t>(SHT_NULL));
    EXPECT_EQ(*(*result)->sectionName(1), "bundle");
    EXPECT_EQ(*(*result)->sectionContents(1), "contents");
    EXPECT_EQ(*(*result)->sectionName(2), ".shstrtab");
    EXPECT_EQ((*result)->header().nameTableIndex, 2u);
  }
}

// Inputs with `existing` sections after the null one (the name table last) and `adding`
// more: whether the header fields or section 0 carry the count and the name-table index.
TEST(AddSections, ExtendedNumberingFromSHN_LORESERVESections) {
  const struct {
    int existing;
    int adding;
    bool extendedCount;
    bool extendedNameIndex;
  } rows[] = {
      {65270, 8, false, false}, // 65279 sections: the last count the header can hold
      {65270, 9, true, false},  // 65280 sections
      {65300, 2, true, true},   // the input already uses extended numbering
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.existing) + " + " + std::to_string(row.adding));
    elftest::Spec spec;
    // One short of `existing`, because the builder's own .shstrtab is the last of them. For 65270
    // that makes 65269 named sections, the name table and the null section, 65271 in total; adding
    // 8 gives 65279 and adding 9 gives 65280.
    for (int i = 0; i < row.existing - 1; ++i)
      spec.sections.push_back({.name = "s" + std::to_string(i), .contents = "e"});
    std::string input = elftest::build(spec);
    const std::uint64_t count = row.existing + 1;
    // The count and the name-table index switch to section 0 independently. With 65280 sections
    // the last index is 65279, which still fits the header, hence the second test on count - 1.
    if (count >= SHN_LORESERVE) {
      elftest::put(input, elftest::shnumField(true), 0, 2, std::endian::little);
      elftest::setSectionField(input, spec, 0, elftest::Field::Size, count);
    }
    if (count - 1 >= SHN_LORESERVE) {
      elftest::put(input, elftest::shstrndxField(true), SHN_XINDEX, 2, std::endian::little);
      elftest::setSectionField(input, spec, 0, elftest::Field::Link, count - 1);
    }
    auto object = ObjectFile::create(input);
    ASSERT_TRUE(object) << object.error().message();
    ASSERT_EQ((*object)->sectionCount(), count);

    std::vector<NewSection> added;
    for (int i = 0; i < row.adding; ++i)
      added.push_back({"new" + std::to_string(i), "n", excluded});
    auto image = (*object)->addSections(added, nullptr);
    ASSERT_TRUE(image) << image.error().message();
    const std::string output = concatenate(*image);
    auto result = ObjectFile::create(output);
    ASSERT_TRUE(result) << result.error().message();
    const support::ElfHeader& header = (*result)->header();
    EXPECT_EQ(header.sectionCount, count + row.adding);
    // In the second row the count moves to section 0 while the name table keeps index 65270, which
    // the header can still hold, so the two raw fields must be judged separately.
    EXPECT_EQ(header.rawShnum == 0, row.extendedCount);
    EXPECT_EQ(header.rawShstrndx == SHN_XINDEX, row.extendedNameIndex);
    // Without extended numbering, sh_size of section 0 must stay 0.
    EXPECT_EQ((*result)->sections()[0].size, row.extendedCount ? count + row.adding : 0);
    EXPECT_EQ(*(*result)->sectionName(count + row.adding - 1),
              "new" + std::to_string(row.adding - 1));
    EXPECT_EQ(*(*result)->sectionName(count - 1), ".shstrtab");
  }
}

TEST(AddSections, Elf32OutputMustFitIn32BitOffsets) {
  // The test relies on variants[2] being a 32-bit variant, as ELF64 offsets would have room for
  // this output.
  const std::string input = elftest::build(hostSpec(variants[2]));
  auto object = ObjectFile::create(input);
  ASSERT_TRUE(object);
  // Only the size of the contents is looked at, so the view may claim more than exists.
  const std::string_view huge(input.data(), 0xffffff00u);
  // 0xffffff00 is 256 bytes short of 2^32. The input alone needs more than that: a 52-byte header,
  // five 40-byte section headers and 9 bytes of contents make 261, even before the names.
  const std::vector<NewSection> added = {{"huge", huge, {}}};
  auto image = (*object)->addSections(added, nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "the output would be too large for a 32-bit ELF file");
}

} // namespace
