// Tests of the ELF layout: the record codecs read what the hand-built files hold, in both
// classes and byte orders, and the writer's records read back field for field.
#include "formats/elf_format.h"
#include "tests/support/elf_test_builder.h"

#include <gtest/gtest.h>

namespace {

using elftest::Variant;
using elftest::variants;
namespace elf = support::elf;
using support::Expected;

// The file is first built and identified in each class and byte order, then single defects are
// applied to one valid file. Every rejected row must give no identity at all.
TEST(ElfIdentity, ClassAndByteOrderFromTheIdent) {
  for (const Variant& variant : variants) {
    const std::string bytes = elftest::build({.is64 = variant.is64, .order = variant.order});
    const std::optional<elf::Identity> identity = elf::readIdentity(bytes);
    ASSERT_TRUE(identity) << variant.label;
    EXPECT_EQ(identity->is64, variant.is64) << variant.label;
    EXPECT_EQ(identity->order, variant.order) << variant.label;
  }

  const std::string valid = elftest::build({});
  // Works on a copy of the valid file, so one row's damage cannot leak into another and the row's
  // label names the sole defect.
  auto withByte = [&](std::size_t index, char value) {
    std::string bytes = valid;
    bytes[index] = value;
    return bytes;
  };
  const struct {
    const char* label;
    std::string bytes;
  } rejected[] = {
      {"empty", ""},
      {"ident cut short", valid.substr(0, EI_NIDENT - 1)},
      {"wrong magic", withByte(1, 'e')},
      {"class 0", withByte(EI_CLASS, ELFCLASSNONE)},
      {"class 3", withByte(EI_CLASS, 3)},
      {"byte order 0", withByte(EI_DATA, ELFDATANONE)},
      {"byte order 3", withByte(EI_DATA, 3)},
  };
  for (const auto& row : rejected)
    EXPECT_FALSE(elf::readIdentity(row.bytes)) << row.label;
  // Pins the lower limit: EI_NIDENT bytes pass although the file header behind them is missing,
  // while the row above with one byte fewer is refused. ElfObjectFile::create relies on this split
  // and checks the header's length itself.
  EXPECT_TRUE(elf::readIdentity(valid.substr(0, EI_NIDENT))) << "the ident alone suffices";
}

TEST(ElfRecords, FileAndSectionHeadersOfBuiltFiles) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    // The link, info and entsize values are arbitrary but all different, so a codec that mixed up
    // two of these fields would fail.
    const elftest::Spec spec{
        .is64 = variant.is64,
        .order = variant.order,
        .type = ET_DYN,
        .sections = {{.name = ".data",
                      .contents = "abc",
                      .flags = SHF_WRITE | SHF_ALLOC,
                      .link = 7,
                      .info = 9,
                      .entsize = 3}},
    };
    const std::string bytes = elftest::build(spec);
    const support::ByteReader reader(bytes, variant.order);

    const Expected<support::ElfHeader> header =
        elf::readFileHeader(reader, {variant.is64, variant.order});
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->type, ET_DYN);
    EXPECT_EQ(header->machine, variant.is64 ? EM_X86_64 : EM_386);
    EXPECT_EQ(header->ehsize, elftest::headerSize(variant.is64));
    EXPECT_EQ(header->shentsize, elftest::sectionHeaderSize(variant.is64));
    // The three sections are the null section, .data and the section-name table, which comes last
    // and so has index 2.
    EXPECT_EQ(header->rawShnum, 3u);
    EXPECT_EQ(header->rawShstrndx, 2u);
    // The expected offset is taken from the raw bytes with the builder's own helpers, not with the
    // codec under test.
    EXPECT_EQ(header->shoff, elftest::readField(bytes, elftest::shoffField(variant.is64),
                                                elftest::wordWidth(variant.is64), variant.order));

    // One entry past the start of the table skips the null section and lands on .data.
    const Expected<support::SectionHeader> data =
        elf::readSectionHeader(reader, header->shoff + header->shentsize, variant.is64);
    ASSERT_TRUE(data) << data.error().message();
    // Offset 0 of the name table holds the empty name, so the first real name starts at 1.
    EXPECT_EQ(data->name, 1u);
    EXPECT_EQ(data->type, SHT_PROGBITS);
    EXPECT_EQ(data->flags, SHF_WRITE | SHF_ALLOC);
    EXPECT_EQ(data->offset, elftest::headerSize(variant.is64));
    EXPECT_EQ(data->size, 3u);
    EXPECT_EQ(data->link, 7u);
    EXPECT_EQ(data->info, 9u);
    EXPECT_EQ(data->addralign, 1u);
    EXPECT_EQ(data->entsize, 3u);

    // Just one byte is left at this offset, so the read has to fail rather than return a partly
    // filled header.
    EXPECT_FALSE(elf::readSectionHeader(reader, bytes.size() - 1, variant.is64))
        << "a header past the end of the file";
  }
}

TEST(ElfRecords, WrittenSectionHeadersReadBackFieldForField) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    // A distinct value in every field, each as wide as the class allows.
    const std::uint64_t wide = variant.is64 ? 0x1122334455667788 : 0x11223344;
    // Flipping different low bits keeps the wide fields distinct: in ELF32 the last byte 0x44
    // becomes 0x45 for flags, 0x46 for addr and 0x47 for offset. Two swapped fields would
    // therefore show up below.
    const support::SectionHeader written{
        .name = 0x01020304,
        .type = SHT_NOTE,
        .flags = wide ^ 1,
        .addr = wide ^ 2,
        .offset = wide ^ 3,
        .size = wide ^ 4,
        .link = 0x05060708,
        .info = 0x090a0b0c,
        .addralign = wide ^ 5,
        .entsize = wide ^ 6,
    };
    // Existing content shows that the codec appends instead of overwriting, and it makes the
    // record start at offset 6, which is not aligned.
    std::string out = "prefix";
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE(elf::appendSectionHeader(out, written, variant.is64, variant.order));
    ASSERT_EQ(out.size(), 6 + elftest::sectionHeaderSize(variant.is64));
    EXPECT_TRUE(out.starts_with("prefix"));

    const Expected<support::SectionHeader> read =
        elf::readSectionHeader(support::ByteReader(out, variant.order), 6, variant.is64);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->name, written.name);
    EXPECT_EQ(read->type, written.type);
    EXPECT_EQ(read->flags, written.flags);
    EXPECT_EQ(read->addr, written.addr);
    EXPECT_EQ(read->offset, written.offset);
    EXPECT_EQ(read->size, written.size);
    EXPECT_EQ(read->link, written.link);
    EXPECT_EQ(read->info, written.info);
    EXPECT_EQ(read->addralign, written.addralign);
    EXPECT_EQ(read->entsize, written.entsize);
  }
}

TEST(ElfRecords, ValuesBeyondAnElf32FieldAreRefused) {
  for (const std::endian order : {std::endian::little, std::endian::big}) {
    std::string out = "prefix";
    // This is 2^32, one more than the largest value that a 4-byte field holds.
    const support::SectionHeader tooFar{.offset = 0x100000000};
    EXPECT_TRUE(elf::appendSectionHeader(out, tooFar, false, order));
    // The four fields before offset do fit, so a writer that appended field by field would have
    // left 16 bytes here.
    EXPECT_EQ(out, "prefix") << "a refused header leaves nothing behind";
    EXPECT_FALSE(elf::appendSectionHeader(out, tooFar, true, order)) << "ELF64 holds it";
  }
}

TEST(ElfRecords, PlacedFileHeaderFieldsReadBack) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    std::string bytes = elftest::build({.is64 = variant.is64, .order = variant.order});
    const elf::FileHeaderLayout& layout = elf::fileHeaderLayout(variant.is64);
    // The bytes of 0x1234 differ from each other, so a value placed in the wrong byte order would
    // not read back the same.
    ASSERT_FALSE(support::placeField(bytes, 0, layout.shnum, 0x1234, variant.order));
    ASSERT_FALSE(support::placeField(bytes, 0, layout.shoff, 0x0badcafe, variant.order));
    EXPECT_TRUE(support::placeField(bytes, 0, layout.shstrndx, 0x10000, variant.order))
        << "e_shstrndx has 16 bits";
    const Expected<support::ElfHeader> header = elf::readFileHeader(
        support::ByteReader(bytes, variant.order), {variant.is64, variant.order});
    ASSERT_TRUE(header);
    EXPECT_EQ(header->rawShnum, 0x1234u);
    EXPECT_EQ(header->shoff, 0x0badcafeu);
    // The file was built without sections of its own, so its name table follows the null section
    // at index 1.
    EXPECT_EQ(header->rawShstrndx, 1u) << "the refused value left the old one";
  }
}

TEST(ElfSymbols, FieldsOfBothClasses) {
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.label);
    const std::string table = elftest::symbolTable(
        variant.is64, variant.order,
        {{.name = 0x0a0b0c0d, .binding = STB_WEAK, .kind = STT_FUNC, .sectionIndex = 0x0102}});
    const support::ByteReader reader(table, variant.order);
    const std::uint64_t size = elf::symbolLayout(variant.is64).recordSize;
    // The builder puts one record ahead of the requested symbol, which is why the symbol is read
    // at offset size and not at 0.
    ASSERT_EQ(table.size(), 2 * size);
    const Expected<support::ElfSymbol> symbol = elf::readSymbol(reader, size, variant.is64);
    ASSERT_TRUE(symbol) << symbol.error().message();
    EXPECT_EQ(symbol->name, 0x0a0b0c0du);
    // The binding sits in the upper four bits and the type in the lower four: STB_WEAK and
    // STT_FUNC are both 2, which gives 0x22 in either class.
    EXPECT_EQ(symbol->info, ELF64_ST_INFO(STB_WEAK, STT_FUNC));
    EXPECT_EQ(symbol->sectionIndex, 0x0102u);
    // Starting one byte late makes the last record end one byte past the table.
    EXPECT_FALSE(elf::readSymbol(reader, size + 1, variant.is64)) << "a symbol past the end";
  }
}

} // namespace
