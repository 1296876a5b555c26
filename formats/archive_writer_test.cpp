// Tests of the archive writer: GNU archives compared byte for byte with what GNU `ar rcsD`
// makes of the same files, Darwin archives read back and checked for alignment and their
// symbol table, members that share their bytes, the 64-bit symbol tables, names that cannot
// be stored, and the file write.
#include "formats/archive_reader.h"
#include "formats/archive_writer.h"
#include "tests/support/archive_members.h"
#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::ArchiveFormat;
using support::NewArchiveMember;

// Hands the command to the shell and reports true only for exit status 0, so a missing tool and a
// failing command look the same. Tests use it both to probe for `ar` and to do real work, and they
// put single quotes around paths because some member names hold spaces.
bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Shifts the bytes in from the most significant end, so 00 00 01 02 at width 4 gives 258. The cast
// keeps bytes of 0x80 and above from being sign-extended over the value so far. There is no bounds
// check: `offset + width` must lie within `bytes`, and a width above 8 would lose the top bytes.
std::uint64_t bigEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The same accumulation from the last byte down. The loop tests `i` before decrementing it, so the
// body sees width - 1 down to 0 and the unsigned index never wraps inside it.
std::uint64_t littleEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// A scratch directory with two ELF objects compiled by gcc: one defining foo, bar, baz and a
// weak w (plus a static and an undefined reference, which stay out of the symbol table),
// and one without global symbols.
class ArchiveWriterTest : public testsupport::ScratchDirTest {
protected:
  // The base class has to run first, since `path` and `writeFile` work in its scratch directory; a
  // fatal failure there ends this function too. A skip here keeps the test body from running, so
  // tests of this fixture can count on both objects being filled.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    // Five symbols reach an archive's table from this source: foo, bar, baz, w and use. The Darwin
    // and 64-bit tests below spell out or count these five, so a change here has to be carried
    // over to them.
    writeFile("syms.c", "extern int ext(void);\nint foo(void){return ext();}\nint bar;\n"
                        "int baz=3;\n__attribute__((weak)) int w(void){return 0;}\n"
                        "static int s(void){return 2;}\nint use(void){return s();}\n");
    // A static variable is local and the function is only declared, so the object is real ELF but
    // gives the symbol table nothing.
    writeFile("none.c", "static int q;\nint *p(void);\n");
    if (!run("gcc -c -o '" + path("syms.o") + "' '" + path("syms.c") + "' && gcc -c -o '" +
             path("none.o") + "' '" + path("none.c") + "'"))
      GTEST_SKIP() << "gcc is needed to make ELF objects";
    symsObject_ = readFile(path("syms.o"));
    noSymbolsObject_ = readFile(path("none.o"));
  }

  // Members are built as views of these two strings, and a layout views the members' contents in
  // turn, so the strings must stay unchanged while a layout made from them is in use.
  std::string symsObject_;
  std::string noSymbolsObject_;
};

TEST_F(ArchiveWriterTest, GnuArchivesMatchGnuAr) {
  if (!run("ar --version >/dev/null 2>&1"))
    GTEST_SKIP() << "GNU ar is the peer of this test";
  // The two names sit on either side of the GNU limit: 15 bytes still fit the 16-byte header field
  // with the closing "/", while 16 bytes have to go to the long-name table.
  const std::string fifteen = "fifteen_chars.o";
  const std::string sixteen = "sixteen_chars_.o";
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> members;
  };
  // The contents are chosen for their lengths as well as their kind: "xyz" and "1" are odd and
  // need a padding byte before the next header, and "b c.o" has no bytes at all. The vector owns
  // the strings that `members` views in the loop.
  const std::vector<Case> cases = {
      {"objects, data, long names and spaces",
       {{"a.o", symsObject_},
        {"odd.bin", "xyz"},
        {fifteen, symsObject_},
        {sixteen, "1"},
        {"a name with spaces.o", noSymbolsObject_},
        {"b c.o", ""},
        {"a_second_rather_long_name.o", symsObject_}}},
      {"no object members: no symbol table", {{"one.txt", "1"}, {"another_long_name.txt", "22"}}},
      {"an object without global symbols: an empty symbol table", {{"none.o", noSymbolsObject_}}},
      {"no members", {}},
      {"the same name twice", {{"a.o", symsObject_}, {"a.o", "different"}}},
  };
  for (const Case& c : cases) {
    const std::string caseDir = path("case");
    // The directory is reused for each case, and `ar q` appends to an archive that already exists,
    // so a peer.a left from the previous case would end up in the comparison.
    fs::remove_all(caseDir);
    fs::create_directories(caseDir + "/files");
    std::vector<NewArchiveMember> members;
    // The `q` operation appends without looking for a member of the same name, which the case with
    // two a.o members depends on; `r` replaces by name. `D` zeroes time stamps and owners, without
    // which the bytes would differ from run to run.
    std::string command = "cd '" + caseDir + "' && ar qcsD peer.a";
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      // Each member from its own directory, so that equal names can be given twice.
      const std::string file = "case/files/" + std::to_string(i) + "/" + c.members[i].first;
      fs::create_directories(fs::path(path(file)).parent_path());
      writeFile(file, c.members[i].second);
      // `ar` stores only the last component of a path, so the numbered directories leave no trace
      // in peer.a and the stored names equal those given to `layoutArchive`.
      command += " 'files/" + std::to_string(i) + "/" + c.members[i].first + "'";
      members.push_back({c.members[i].first, c.members[i].second});
    }
    ASSERT_TRUE(run(command)) << c.label;
    support::Expected<support::ArchiveLayout> layout =
        support::layoutArchive(members, ArchiveFormat::Gnu);
    ASSERT_TRUE(layout.has_value()) << c.label << ": " << layout.error().message();
    EXPECT_EQ(testsupport::joinedArchive(*layout), readFile(caseDir + "/peer.a")) << c.label;
    // The size is a total kept apart from the segments, so it is checked against the length of the
    // joined pieces.
    EXPECT_EQ(layout->size(), testsupport::joinedArchive(*layout).size()) << c.label;
  }
}

// The members read back, each with its header offset, and the symbol table entries of an
// archive as (symbol, member header offset).
struct ReadBack {
  std::vector<support::ArchiveMember> members;
  std::vector<std::pair<std::string, std::uint64_t>> symbols;
};

// Decodes a ranlib table: a word with the byte count of the entries, the entries, a word with the
// size of the strings, then the strings. With 4-byte words and two entries, the count is 16, the
// string size sits at 20 and the strings start at 24.
std::vector<std::pair<std::string, std::uint64_t>> darwinSymbols(std::string_view table,
                                                                 bool wide) {
  const std::size_t word = wide ? 8 : 4;
  const std::uint64_t entryBytes = littleEndian(table, 0, word);
  const std::uint64_t stringsAt = word + entryBytes + word;
  const std::uint64_t stringsSize = littleEndian(table, word + entryBytes, word);
  // The strings must reach the exact end of the table, so any padding has to be counted in their
  // size. This is EXPECT and not ASSERT because a fatal assertion cannot return from a function
  // that has a result.
  EXPECT_EQ(stringsAt + stringsSize, table.size());
  std::vector<std::pair<std::string, std::uint64_t>> symbols;
  // Each entry is two words: the name's offset within the strings, then the offset of the defining
  // member's header.
  for (std::uint64_t entry = word; entry < word + entryBytes; entry += 2 * word) {
    const std::uint64_t nameAt = stringsAt + littleEndian(table, entry, word);
    symbols.emplace_back(std::string(table.substr(nameAt, table.find('\0', nameAt) - nameAt)),
                         littleEndian(table, entry + word, word));
  }
  return symbols;
}

TEST_F(ArchiveWriterTest, DarwinArchivesReadBackAligned) {
  const std::vector<NewArchiveMember> members = {
      {"a.o", symsObject_},      {"odd.bin", "xyz"}, {"a name with spaces and more.o", "12"},
      {"k.o", noSymbolsObject_}, {"dir/x", ""},      {"b.o", symsObject_},
  };
  support::Expected<support::ArchiveLayout> layout =
      support::layoutArchive(members, ArchiveFormat::Darwin);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  const std::string bytes = testsupport::joinedArchive(*layout);
  support::Expected<std::vector<support::ArchiveMember>> read =
      testsupport::readArchiveMembers(bytes, "d.a");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ((*read)[i].name, members[i].name);
    EXPECT_EQ((*read)[i].contents, members[i].contents);
    // The subtraction is meaningful only because the contents read back are views into `bytes`.
    // Alignment is measured from the start of the archive, not from the address in memory.
    EXPECT_EQ(static_cast<std::size_t>((*read)[i].contents.data() - bytes.data()) % 8, 0u)
        << members[i].name;
    // Even a short name such as "a.o" takes the "#1/" form, since the padding after the name is
    // what aligns the contents.
    EXPECT_EQ(bytes.substr((*read)[i].headerOffset, 3), "#1/");
  }
  // The symbol table is the first member, "__.SYMDEF" after its header.
  ASSERT_EQ(bytes.substr(8, 16), "#1/12           ");
  // The magic takes 8 bytes and the header 60, so the name starts at 68. Three NULs bring its 9
  // characters to 12, which puts the table at 80, a multiple of 8. The explicit length keeps those
  // NULs in the expected string.
  ASSERT_EQ(bytes.substr(68, 12), std::string("__.SYMDEF\0\0\0", 12));
  // The size field lies 48 bytes into the header and is 10 characters wide; `stoull` stops at the
  // padding spaces. In the "#1/" form the size covers the name too, so its 12 bytes come off.
  const std::uint64_t tableSize = std::stoull(bytes.substr(8 + 48, 10)) - 12;
  EXPECT_EQ(tableSize % 8, 0u);
  // Members 0 and 5 hold the same object, and their equal names must both appear, each with its
  // own header offset. Member 3 is an ELF object without global symbols and adds nothing.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"foo", (*read)[0].headerOffset}, {"bar", (*read)[0].headerOffset},
      {"baz", (*read)[0].headerOffset}, {"w", (*read)[0].headerOffset},
      {"use", (*read)[0].headerOffset}, {"foo", (*read)[5].headerOffset},
      {"bar", (*read)[5].headerOffset}, {"baz", (*read)[5].headerOffset},
      {"w", (*read)[5].headerOffset},   {"use", (*read)[5].headerOffset},
  };
  auto symbols = darwinSymbols(std::string_view(bytes).substr(80, tableSize), false);
  // Both lists are sorted before comparing, so this test does not fix the order of the entries.
  std::sort(symbols.begin(), symbols.end());
  std::vector<std::pair<std::string, std::uint64_t>> sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(symbols, sortedExpected);
}

// GNU ar reads BSD names too (the symbol table shows as a member, since it looks for BSD
// symbol tables only in BSD-format archives): the names and bytes come out as stored.
TEST_F(ArchiveWriterTest, GnuArReadsDarwinArchives) {
  if (!run("ar --version >/dev/null 2>&1"))
    GTEST_SKIP() << "GNU ar is the peer of this test";
  const std::vector<NewArchiveMember> members = {
      {"a.o", symsObject_}, {"odd.bin", "xyz"}, {"a name with spaces and more.o", "12"}};
  ASSERT_FALSE(testsupport::writeArchiveFile(path("d.a"), members, ArchiveFormat::Darwin).failed());
  ASSERT_TRUE(run("cd '" + dir() + "' && ar t d.a > list && ar p d.a odd.bin > odd"));
  // The names come back without the NULs that pad them in the archive.
  EXPECT_EQ(readFile(path("list")), "__.SYMDEF\na.o\nodd.bin\na name with spaces and more.o\n");
  EXPECT_EQ(readFile(path("odd")), "xyz");
}

TEST_F(ArchiveWriterTest, DarwinArchivesAlwaysHaveASymbolTable) {
  const std::vector<NewArchiveMember> members = {{"x.txt", "text"}};
  support::Expected<support::ArchiveLayout> layout =
      support::layoutArchive(members, ArchiveFormat::Darwin);
  ASSERT_TRUE(layout.has_value());
  const std::string bytes = testsupport::joinedArchive(*layout);
  EXPECT_EQ(bytes.substr(68, 12), std::string("__.SYMDEF\0\0\0", 12));
  // The smallest table is two zero words, 8 bytes: no entries and no strings. The size check in
  // `darwinSymbols` then reads 8 + 0 against 8.
  EXPECT_TRUE(darwinSymbols(std::string_view(bytes).substr(80, 8), false).empty());
  // With no members at all, the expected archive is the 8-byte magic and nothing else.
  support::Expected<support::ArchiveLayout> empty =
      support::layoutArchive({}, ArchiveFormat::Darwin);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(testsupport::joinedArchive(*empty), "!<arch>\n");
}

// An archive whose object member lies beyond 4 GiB needs 64-bit symbol offsets. The big
// member is untouched anonymous memory: it is laid out, never written.
TEST_F(ArchiveWriterTest, MembersSharingTheirBytesGiveTheArchiveOfCopies) {
  // Device members made from section headers that name one code object view the same
  // bytes; the archive must be the one their separate copies make, symbols and all.
  const std::vector<std::string> copies(3, symsObject_);
  // Three members here have the same data pointer and length, while `copied` gives each its own
  // buffer. If a layout treated equal addresses as one member, names or header offsets would go
  // wrong and the two archives would differ.
  const std::vector<NewArchiveMember> shared = {
      {"a.o", symsObject_}, {"x", "1"}, {"b.o", symsObject_}, {"c.o", symsObject_}};
  const std::vector<NewArchiveMember> copied = {
      {"a.o", copies[0]}, {"x", "1"}, {"b.o", copies[1]}, {"c.o", copies[2]}};
  for (ArchiveFormat format : {ArchiveFormat::Gnu, ArchiveFormat::Darwin}) {
    support::Expected<support::ArchiveLayout> fromShared = support::layoutArchive(shared, format);
    support::Expected<support::ArchiveLayout> fromCopies = support::layoutArchive(copied, format);
    ASSERT_TRUE(fromShared.has_value() && fromCopies.has_value());
    EXPECT_EQ(testsupport::joinedArchive(*fromShared), testsupport::joinedArchive(*fromCopies));
  }
}

TEST_F(ArchiveWriterTest, OffsetsBeyond32BitsUseTheWideTables) {
  // Just over 4 GiB puts the next header beyond what 32 bits can hold, and the even size means no
  // padding byte comes between.
  constexpr std::size_t bigSize = (std::size_t{1} << 32) + 2;
  // Anonymous pages read as zeros, so this member is not an ELF object and adds no symbols.
  // NORESERVE asks for address space without setting aside swap for it.
  void* big =
      ::mmap(nullptr, bigSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (big == MAP_FAILED)
    GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const std::vector<NewArchiveMember> members = {
      {"big.bin", std::string_view(static_cast<const char*>(big), bigSize)},
      {"a.o", symsObject_},
  };
  for (ArchiveFormat format : {ArchiveFormat::Gnu, ArchiveFormat::Darwin}) {
    support::Expected<support::ArchiveLayout> layout = support::layoutArchive(members, format);
    ASSERT_TRUE(layout.has_value());
    // The pieces are examined directly because joining them would copy more than 4 GiB.
    const std::vector<support::OutputPiece> pieces = layout->pieces();
    // Magic, the symbol table and the first header come before the big member's bytes.
    std::string before;
    std::size_t bigPiece = 0;
    // Collects bytes until the piece that starts at the mapping itself. This relies on the layout
    // viewing the big member in place; if it were copied, no piece would match and the assertion
    // after the loop would fail.
    while (bigPiece < pieces.size() && pieces[bigPiece].bytes.data() != big)
      before += pieces[bigPiece++].bytes;
    ASSERT_LT(bigPiece, pieces.size());
    const std::string_view head = before;
    // The big member's size is even, so the object's header follows its bytes directly.
    const std::uint64_t expectedObjectHeader = head.size() + bigSize;
    if (format == ArchiveFormat::Gnu) {
      ASSERT_EQ(head.substr(8, 16), "/SYM64/         ");
      // The table follows the 8-byte magic and 60-byte header: an 8-byte count at 68, then five
      // 8-byte offsets from 76, one per symbol of a.o.
      EXPECT_EQ(bigEndian(head, 68, 8), 5u);
      for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(bigEndian(head, 76 + 8 * i, 8), expectedObjectHeader);
      EXPECT_EQ(std::stoull(std::string(head.substr(8 + 48, 10))) % 8, 0u);
    } else {
      // This name is exactly 12 characters, so it needs no NULs and the table starts at 80, as in
      // the 32-bit form.
      ASSERT_EQ(head.substr(68, 12), "__.SYMDEF_64");
      const std::uint64_t tableSize = std::stoull(std::string(head.substr(8 + 48, 10))) - 12;
      const auto symbols = darwinSymbols(head.substr(80, tableSize), true);
      ASSERT_EQ(symbols.size(), 5u);
      for (const auto& symbol : symbols)
        EXPECT_EQ(symbol.second, expectedObjectHeader) << symbol.first;
    }
  }
  ::munmap(big, bigSize);
}

TEST(ArchiveWriter, RefusesNamesItCannotStore) {
  struct Case {
    std::string name;
    ArchiveFormat format;
    std::string message;
  };
  // Names with a NUL are built with an explicit length, as the constructor from a literal alone
  // would stop at "a". The first row gives the full message; the others give only the reason,
  // which is why the check below searches for a substring.
  const std::vector<Case> cases = {
      {"", ArchiveFormat::Gnu, "cannot store the member name '' in an archive: the name is empty"},
      {"", ArchiveFormat::Darwin, "the name is empty"},
      {std::string("a\0b", 3), ArchiveFormat::Gnu, "it holds a NUL byte"},
      {std::string("a\0b", 3), ArchiveFormat::Darwin, "it holds a NUL byte"},
      {"a\nb", ArchiveFormat::Gnu, "it holds a newline"},
      {"__.SYMDEF", ArchiveFormat::Darwin, "readers take it for the symbol table"},
      {"__.SYMDEF SORTED", ArchiveFormat::Darwin, "readers take it for the symbol table"},
  };
  for (const Case& c : cases) {
    // The bad name comes second, so a check that looked only at the first member would not pass.
    const std::vector<NewArchiveMember> members = {{"ok.o", "1"}, {c.name, "2"}};
    support::Expected<support::ArchiveLayout> layout = support::layoutArchive(members, c.format);
    ASSERT_FALSE(layout.has_value()) << c.message;
    EXPECT_NE(layout.error().message().find(c.message), std::string::npos)
        << layout.error().message();
  }
  // What one format refuses, the other stores faithfully.
  for (auto [name, format] : {std::pair<std::string, ArchiveFormat>{"a\nb", ArchiveFormat::Darwin},
                              {"__.SYMDEF", ArchiveFormat::Gnu}}) {
    // GNU long names end at a newline in their table, while the Darwin form stores a length and
    // can hold one. In turn, "__.SYMDEF" is an ordinary name in a GNU archive, whose own table is
    // called "/".
    const std::vector<NewArchiveMember> members = {{name, "2"}};
    support::Expected<support::ArchiveLayout> layout = support::layoutArchive(members, format);
    ASSERT_TRUE(layout.has_value()) << name;
    const std::string bytes = testsupport::joinedArchive(*layout);
    auto read = testsupport::readArchiveMembers(bytes, "x.a");
    // Exactly one member must come back, which also shows that the reader did not take "__.SYMDEF"
    // for a symbol table here.
    ASSERT_TRUE(read.has_value() && read->size() == 1) << name;
    EXPECT_EQ((*read)[0].name, name);
  }
}

TEST_F(ArchiveWriterTest, WritesTheFileAndNamesItOnFailure) {
  const std::vector<NewArchiveMember> members = {{"a.o", symsObject_}, {"x", "1"}};
  // The output exists beforehand, so comparing the whole file shows that the old contents were
  // replaced and not extended.
  const std::string out = writeFile("out.a", "old contents");
  ASSERT_FALSE(testsupport::writeArchiveFile(out, members, ArchiveFormat::Gnu).failed());
  EXPECT_EQ(readFile(out),
            testsupport::joinedArchive(*support::layoutArchive(members, ArchiveFormat::Gnu)));

  // The parent directories do not exist, so the layout succeeds and the failure comes from the
  // file write.
  const std::string missing = path("no/such/dir.a");
  support::Error error = testsupport::writeArchiveFile(missing, members, ArchiveFormat::Gnu);
  ASSERT_TRUE(error.failed());
  EXPECT_NE(error.message().find(missing), std::string::npos) << error.message();

  const std::vector<NewArchiveMember> badName = {{"", "1"}};
  // Here the failure comes from the layout, before any member is written. The message is compared
  // whole: the quoted path, then the layout's own message unchanged.
  error = testsupport::writeArchiveFile(out, badName, ArchiveFormat::Gnu);
  ASSERT_TRUE(error.failed());
  EXPECT_EQ(error.message(), "'" + out +
                                 "': cannot store the member name '' in an archive: the name is "
                                 "empty");
}

} // namespace
