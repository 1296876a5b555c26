// Tests of adding sections to COFF objects: every layout of symbol and string table that the
// writer meets, read back with the object reader, and the inputs it must refuse.
#include "formats/coff_object.h"
#include "tests/support/coff_test_builder.h"

#include <gtest/gtest.h>

namespace {

namespace coff = support::coff;
using support::CoffObjectFile;
using support::NewSection;

// Parsed while the program starts and dereferenced at once, so the text has to be one that
// parseSectionFlags accepts.
const support::SectionFlags excluded = *support::parseSectionFlags("readonly,exclude");

// An OutputImage keeps its bytes as a sequence of pieces. Joined in order they are the whole file,
// which the tests compare with expected bytes or open again with the reader.
std::string concatenate(const support::OutputImage& image) {
  std::string out;
  for (const support::OutputPiece& piece : image.pieces())
    out += piece.bytes;
  return out;
}

// ".rdata$a_long_name" has 18 characters and "a_global_with_a_long_name" 25, more than the 8 that
// a name field holds, so a section and a symbol both refer to the string table. The .bss section
// has a size of 64 but no bytes in the file. Other code here relies on the order of the entries
// and on the 5 bytes of .text.
cofftest::Spec hostSpec(bool bigObj) {
  cofftest::Spec spec{.bigObj = bigObj};
  spec.sections = {
      {.name = ".text",
       .contents = "\x55\x48\x89\xe5\xc3",
       .characteristics = coff::scnContainsCode | coff::scnExecute | coff::scnRead},
      {.name = ".bss", .contents = std::string(64, '\0'), .noRawData = true},
      {.name = ".rdata$a_long_name", .contents = "abcd"},
  };
  // Symbols number sections from 1, so 3 means sections[2]. The auxiliary record after ".text"
  // occupies a place in the symbol table that has to be stepped over to reach "main".
  spec.symbols = {
      {.name = ".text", .sectionNumber = 1, .storageClass = 3, .auxCount = 1},
      {.name = "main", .sectionNumber = 1},
      {.name = "a_global_with_a_long_name", .sectionNumber = 3},
  };
  return spec;
}

// The shapes of input the writer must handle: where the string table is, if anywhere.
struct Shape {
  const char* label;
  cofftest::Spec spec;
  // Null where the built bytes serve as they are; otherwise it edits them in place, using the spec
  // to find the fields.
  void (*reshape)(std::string& bytes, const cofftest::Spec& spec);
};

std::vector<Shape> shapes() {
  cofftest::Spec noSymbols = hostSpec(false);
  // The long section name stays, so the file still needs a string table although no symbols come
  // before it.
  noSymbols.symbols.clear();
  cofftest::Spec noTables = noSymbols;
  noTables.sections[2].name = ".rdata";
  noTables.stringTableWithoutSymbols = false;
  // Both long names become short ones, ".rdata" and "global". Nothing refers to the string table
  // any more, so the edits below can cut it off or empty it and still leave a readable object.
  cofftest::Spec endsWithSymbols = hostSpec(false);
  endsWithSymbols.sections[2].name = ".rdata";
  endsWithSymbols.symbols[2].name = "global";
  return {
      {"object", hostSpec(false), nullptr},
      {"big object", hostSpec(true), nullptr},
      {"no symbols, a string table", noSymbols, nullptr},
      {"neither symbol nor string table", noTables, nullptr},
      {"ends with its symbol table", endsWithSymbols,
       [](std::string& b, const cofftest::Spec& s) { b.resize(cofftest::stringTableAt(b, s)); }},
      {"stray bytes after the symbol table, shorter than a string table's size field",
       endsWithSymbols,
       [](std::string& b, const cofftest::Spec& s) {
         // Cutting at the string table and adding two bytes leaves fewer than the four that a size
         // field takes, which the reader treats as no string table.
         b.resize(cofftest::stringTableAt(b, s));
         b += "\n\n";
       }},
      {"an empty symbol table that ends the file", noTables,
       [](std::string& b, const cofftest::Spec& s) {
         // The offset is the file's size and the symbol count is zero, so the table starts and
         // ends at the end of the file.
         cofftest::setField(b, 0, cofftest::symbolTableOffsetField(s), b.size());
       }},
      {"string table of size 0", endsWithSymbols,
       [](std::string& b, const cofftest::Spec& s) {
         cofftest::setField(b, cofftest::stringTableAt(b, s), {0, 4}, 0);
       }},
      {"contents after the string table", hostSpec(false),
       [](std::string& b, const cofftest::Spec& s) {
         // .text's bytes move to the end of the file, after the string table.
         const std::uint64_t record = cofftest::sectionRecordAt(s, 0);
         // The old offset has to be read before the next line overwrites it.
         const std::uint64_t at = cofftest::getField(b, record, coff::sectionHeader.rawDataOffset);
         // The size before the append is exactly where the five moved bytes will land.
         cofftest::setField(b, record, coff::sectionHeader.rawDataOffset, b.size());
         b += b.substr(at, 5);
         // Overwriting the old place means that anything still reading .text there gets "xxxxx"
         // instead of the code.
         b.replace(at, 5, 5, 'x');
       }},
  };
}

// Each shape goes through the same round trip: build, reshape, open, add, join the pieces, open
// the result and compare it with the object before. Checking old sections against the opened
// input, not against the spec, lets one loop serve the reshaped files too.
TEST(CoffAddSections, KeepsEverySectionAndSymbolWhateverTheTables) {
  // The explicit length keeps the NUL in the middle as part of the contents.
  const std::string device = std::string("device image \x7f\x00 bytes", 20);
  // The names cover each way to store one: longer than 8 characters, short enough for the field,
  // and "/2", which would fit but would then be read as string-table offset 2. The last entry has
  // a long name and no contents.
  const std::vector<NewSection> added = {
      {"__BRAMO_OFFLOAD_BUNDLE__host-x86_64-w64-windows-gnu", {"\0", 1}, excluded},
      {"__BRAMO_OFFLOAD_BUNDLE__hip-amdgcn-amd-amdhsa-gfx906", device, excluded},
      {".short", "s", std::nullopt},
      {"/2", "looks like a long name", std::nullopt},
      {"empty_and_long", "", excluded},
  };
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.label);
    std::string input = cofftest::build(shape.spec);
    if (shape.reshape)
      shape.reshape(input, shape.spec);
    auto object = CoffObjectFile::create(input);
    ASSERT_TRUE(object) << object.error().message();
    auto image = (*object)->addSections(added, nullptr);
    ASSERT_TRUE(image) << image.error().message();
    const std::string output = concatenate(*image);
    // The size that the image reports must equal the sum of its pieces.
    EXPECT_EQ(output.size(), image->size());

    auto result = CoffObjectFile::create(output);
    ASSERT_TRUE(result) << result.error().message();
    const std::size_t oldCount = (*object)->sectionCount();
    ASSERT_EQ((*result)->sectionCount(), oldCount + added.size());
    EXPECT_EQ((*result)->header().bigObj, shape.spec.bigObj);
    for (std::size_t i = 0; i < oldCount; ++i) {
      SCOPED_TRACE("old section " + std::to_string(i));
      EXPECT_EQ((*result)->sectionName(i).value(), (*object)->sectionName(i).value());
      EXPECT_EQ((*result)->sectionContents(i).value(), (*object)->sectionContents(i).value());
      const support::CoffSection& before = (*object)->sections()[i];
      const support::CoffSection& after = (*result)->sections()[i];
      // The raw data offset is left out of the comparison, since a longer section table can push
      // the contents along. The size is compared by itself because .bss reads as empty contents
      // while its header says 64.
      EXPECT_EQ(after.characteristics, before.characteristics);
      EXPECT_EQ(after.rawDataSize, before.rawDataSize);
    }
    EXPECT_EQ((*result)->definedGlobalSymbols().value(), (*object)->definedGlobalSymbols().value());
    for (std::size_t i = 0; i < added.size(); ++i) {
      SCOPED_TRACE(added[i].name);
      const std::size_t index = oldCount + i;
      EXPECT_EQ((*result)->sectionName(index).value(), added[i].name);
      EXPECT_EQ((*result)->sectionContents(index).value(), added[i].contents);
      const support::CoffSection& section = (*result)->sections()[index];
      EXPECT_EQ(section.characteristics, support::coffSectionCharacteristics(added[i].flags));
      EXPECT_EQ(section.rawDataOffset % 4, 0u) << "contents start at 4-byte boundaries";
      // A leading slash marks a name kept in the string table. Index 3 is "/2", which has to go
      // there despite its two characters; ".short" has to stay in the field.
      EXPECT_EQ(section.name.starts_with('/'), added[i].name.size() > 8 || i == 3);
    }
    // The headers keep every field but the section count and the symbol table's offset.
    std::string headers = input.substr(0, cofftest::headerSize(shape.spec));
    // Both fields that may change are copied from the output into the expected bytes, so a single
    // comparison covers the rest of the header.
    for (coff::Field field :
         {cofftest::sectionCountField(shape.spec), cofftest::symbolTableOffsetField(shape.spec)})
      cofftest::setField(headers, 0, field, cofftest::getField(output, 0, field));
    EXPECT_EQ(output.substr(0, headers.size()), headers);

    // Adding again to the result works the same way.
    const std::vector<NewSection> more = {{"a_second_round_of_sections", "again", excluded}};
    auto twice = (*result)->addSections(more, nullptr);
    ASSERT_TRUE(twice) << twice.error().message();
    const std::string twiceBytes = concatenate(*twice);
    auto reread = CoffObjectFile::create(twiceBytes);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ((*reread)->sectionName(oldCount + added.size()).value(), more[0].name);
    EXPECT_EQ((*reread)->sectionName(oldCount).value(), added[0].name);
  }
}

// A string table that already reaches past the largest offset GNU reads in decimal: the new
// names go first, and every old string moves behind them, with the offsets that refer to it.
TEST(CoffAddSections, NewNamesGoFirstInAStringTablePastDecimalOffsets) {
  // Seven digits are what fits after the slash in an 8-byte name field, hence the limit of
  // 9999999. One string of that length pushes whatever follows it past the limit.
  const std::string longest(coff::maxDecimalNameOffset, 'x');
  for (bool bigObj : {false, true}) {
    SCOPED_TRACE(bigObj ? "big object" : "object");
    cofftest::Spec spec = hostSpec(bigObj);
    // A symbol record holds its string offset as a four-byte number, so symbols may refer beyond
    // the decimal limit that binds section names. The auxiliary record checks that rewriting the
    // offsets steps over records that hold no name.
    spec.symbols.push_back({.name = "a_" + longest, .sectionNumber = 1, .auxCount = 1});
    spec.symbols.push_back({.name = "beyond_the_long_one", .sectionNumber = 3});
    const std::string input = cofftest::build(spec);
    auto object = CoffObjectFile::create(input);
    ASSERT_TRUE(object) << object.error().message();
    const std::vector<NewSection> added = {
        {"__BRAMO_OFFLOAD_BUNDLE__host-x86_64-w64-windows-gnu", {"\0", 1}, excluded},
        {".short", "s", std::nullopt},
        {"__BRAMO_OFFLOAD_BUNDLE__hip-amdgcn-amd-amdhsa-gfx906", "device", excluded}};
    auto image = (*object)->addSections(added, nullptr);
    ASSERT_TRUE(image) << image.error().message();
    const std::string output = concatenate(*image);
    auto result = CoffObjectFile::create(output);
    ASSERT_TRUE(result) << result.error().message();
    const std::size_t oldCount = (*object)->sectionCount();
    for (std::size_t i = 0; i < oldCount; ++i) {
      EXPECT_EQ((*result)->sectionName(i).value(), (*object)->sectionName(i).value());
      EXPECT_EQ((*result)->sectionContents(i).value(), (*object)->sectionContents(i).value());
    }
    // The old long name moved by the new names; every field says "/" and decimal digits.
    const std::size_t newNames = added[0].name.size() + added[2].name.size() + 2;
    std::string movedField = "/" + std::to_string(4 + newNames);
    // The parsed section keeps the raw 8-byte field, so the expected text needs its NUL padding.
    movedField.resize(8, '\0');
    EXPECT_EQ((*result)->sections()[2].name, movedField);
    EXPECT_EQ((*result)->sections()[oldCount].name, std::string_view("/4\0\0\0\0\0\0", 8));
    EXPECT_EQ((*result)->sections()[oldCount + 1].name, std::string_view(".short\0\0", 8));
    for (std::size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ((*result)->sectionName(oldCount + i).value(), added[i].name);
      EXPECT_EQ((*result)->sectionContents(oldCount + i).value(), added[i].contents);
    }
    EXPECT_EQ((*result)->definedGlobalSymbols().value(), (*object)->definedGlobalSymbols().value());
    // The string table holds the new names, then the old strings as they were.
    const std::uint64_t strings = cofftest::stringTableAt(output, spec);
    EXPECT_EQ(output.substr(strings + 4, newNames),
              added[0].name + '\0' + added[2].name + '\0');
    const std::uint64_t oldStrings = cofftest::stringTableAt(input, spec);
    const std::uint64_t oldSize = cofftest::getField(input, oldStrings, {0, 4});
    // The size field counts its own four bytes, so the old strings take oldSize - 4 bytes and the
    // new size grows by the names alone.
    EXPECT_EQ(cofftest::getField(output, strings, {0, 4}), oldSize + newNames);
    // Comparing in place and testing for true keeps a mismatch from printing two strings of some
    // ten million characters.
    EXPECT_TRUE(output.compare(strings + 4 + newNames, oldSize - 4, input, oldStrings + 4,
                               oldSize - 4) == 0);
  }

  // An old section name that the move would carry past the decimal offsets is refused.
  cofftest::Spec spec = hostSpec(false);
  // With this symbol the table is longer than 9999999 bytes, so new names have to go to the front
  // and the old strings have to move.
  spec.symbols.push_back({.name = "a_" + longest, .sectionNumber = 1});
  std::string input = cofftest::build(spec);
  // Section 2's name now refers to the tail of the long symbol's name.
  input.replace(cofftest::sectionRecordAt(spec, 2), 8, "/9999990");
  auto object = CoffObjectFile::create(input);
  ASSERT_TRUE(object) << object.error().message();
  // The name takes 23 characters and a NUL. Moved by 24, offset 9999990 would become 10000014,
  // which no longer fits in seven digits.
  const std::vector<NewSection> added = {{"a_new_long_section_name", "x", std::nullopt}};
  auto image = (*object)->addSections(added, nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(),
            "cannot add sections: the name of section 2 lies at string-table offset 9999990, too "
            "close to the largest offset that GNU tools read (9999999) to move");
}

// An empty list must give back the input byte for byte, with no table rewritten or padding added.
TEST(CoffAddSections, NothingToAddCopiesTheInput) {
  const cofftest::Spec spec = hostSpec(false);
  const std::string input = cofftest::build(spec);
  auto object = CoffObjectFile::create(input);
  ASSERT_TRUE(object);
  auto image = (*object)->addSections({}, nullptr);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(concatenate(*image), input);
}

TEST(CoffAddSections, RefusedInputsAndSections) {
  const cofftest::Spec spec = hostSpec(false);
  const std::string input = cofftest::build(spec);
  struct Row {
    const char* label;
    std::string bytes;
    std::vector<NewSection> sections;
    std::string message;
  };
  // A nonzero optional header size is what marks an image. Opening still succeeds, so the refusal
  // comes from addSections.
  std::string image = input;
  cofftest::setField(image, 0, coff::fileHeader.optionalHeaderSize, 40);
  std::string headerData = input;
  // Offset 8 falls inside the 20-byte file header.
  cofftest::setField(headerData, cofftest::sectionRecordAt(spec, 2),
                     coff::sectionHeader.rawDataOffset, 8);
  std::string headerRelocations = input;
  // Offset 30 falls inside the section table, which starts at 20. The count set next gives the
  // offset a relocation to point to.
  cofftest::setField(headerRelocations, cofftest::sectionRecordAt(spec, 0),
                     coff::sectionHeader.relocationsOffset, 30);
  cofftest::setField(headerRelocations, cofftest::sectionRecordAt(spec, 0),
                     coff::sectionHeader.relocationCount, 1);
  // That is 65277 new sections, and with the 3 of the input 65280, one more than fits. They share
  // one name, so the expected message also shows that the count is checked before the names.
  std::vector<NewSection> tooMany(coff::maxSections - 2, NewSection{"s", "", std::nullopt});
  const Row rows[] = {
      {"an existing name", input, {{".text", "x", std::nullopt}}, "section '.text' already exists"},
      {"an existing long name",
       input,
       {{".rdata$a_long_name", "x", std::nullopt}},
       "section '.rdata$a_long_name' already exists"},
      {"a name twice",
       input,
       {{"twice_over", "a", std::nullopt}, {"twice_over", "b", std::nullopt}},
       "section 'twice_over' already exists"},
      {"a NUL in a name",
       input,
       {{std::string("nul\0name", 8), "x", std::nullopt}},
       "a COFF section name cannot hold a NUL byte"},
      {"an image",
       image,
       {{"x", "x", std::nullopt}},
       "cannot add sections to a COFF file with an optional header (an executable image rather "
       "than an object)"},
      {"contents within the headers",
       headerData,
       {{"x", "x", std::nullopt}},
       "malformed COFF file: the contents of section 2 at offset 8 lie within the headers"},
      {"relocations within the headers",
       headerRelocations,
       {{"x", "x", std::nullopt}},
       "malformed COFF file: the relocations of section 0 at offset 30 lie within the headers"},
      {"more sections than numbers", input, tooMany,
       "a COFF object holds at most 65279 sections; 3 and 65277 new ones are too many"},
  };
  // Each input has to open, so that the refusal is known to come from addSections; the whole
  // message is compared.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto object = CoffObjectFile::create(row.bytes);
    ASSERT_TRUE(object) << object.error().message();
    auto added = (*object)->addSections(row.sections, nullptr);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), row.message);
  }
  // The largest count that fits is fine.
  tooMany.pop_back();
  // Now 3 and 65276 make exactly 65279. The count passes and the repeated name is what stops the
  // first attempt.
  auto object = CoffObjectFile::create(input);
  auto most = (*object)->addSections(tooMany, nullptr);
  ASSERT_FALSE(most) << "the names repeat";
  // The names run from "s0" to "s65275", at most six characters, so they are distinct and fit in
  // the name field.
  for (std::size_t i = 0; i < tooMany.size(); ++i)
    tooMany[i].name = "s" + std::to_string(i);
  most = (*object)->addSections(tooMany, nullptr);
  ASSERT_TRUE(most) << most.error().message();
  const std::string fullBytes = concatenate(*most);
  auto full = CoffObjectFile::create(fullBytes);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ((*full)->sectionCount(), coff::maxSections);
}

} // namespace
