// Tests of the archive reader: GNU and BSD archives built byte by byte here, the members
// they yield, and malformed archives that must be refused with a message naming the fault
// rather than read outside the buffer.
#include "formats/archive_reader.h"
#include "tests/support/archive_members.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using support::ArchiveMember;
using support::ArchiveReader;
using testsupport::readArchiveMembers;

// Defaults describe a well-formed header, so a test overrides just the field it is about, for
// example `{.mode = "689"}`, and a refusal can be traced to that one field. The terminator is kept
// here as well, because it is appended verbatim and can therefore be spoiled like the others.
struct HeaderFields {
  std::string date = "0";
  std::string owner = "0";
  std::string group = "0";
  std::string mode = "644";
  std::string terminator = "`\n";
};

// `resize` pads a short value with spaces on the right and cuts a long one at `width`, so a header
// keeps its length whatever text a test passes in. A name of more than 16 bytes would lose its
// tail here without notice, so long names go through a "//" table or `bsdMember`.
std::string field(std::string_view value, std::size_t width) {
  std::string out(value);
  out.resize(width, ' ');
  return out;
}

// A member header with `sizeText` as the size field verbatim.
std::string rawHeader(std::string_view name, std::string_view sizeText,
                      const HeaderFields& fields = {}) {
  // The widths 16 + 12 + 6 + 6 + 8 + 10 make 58 bytes, and the two-byte terminator brings the
  // header to 60. The size text is not compared with any data, which lets a case claim more bytes
  // than follow.
  return field(name, 16) + field(fields.date, 12) + field(fields.owner, 6) +
         field(fields.group, 6) + field(fields.mode, 8) + field(sizeText, 10) + fields.terminator;
}

// A member: header, data, and the pad byte after odd data.
std::string member(std::string_view name, std::string_view data) {
  // The size field counts the data alone, not the pad byte: "odd" is stored with size 3 but takes
  // 4 bytes, so the next header starts at an even offset.
  std::string out = rawHeader(name, std::to_string(data.size())) + std::string(data);
  if (data.size() % 2 != 0)
    out += '\n';
  return out;
}

// Puts the name, NUL-padded to `nameBytes`, in front of the data, so the size field covers both.
// `bsdMember("x.o", 3, "defg")` has the name field "#1/3" and size 7, followed by a pad byte.
// `nameBytes` must be at least the length of the name, or the name is cut.
std::string bsdMember(std::string_view name, std::size_t nameBytes, std::string_view data) {
  std::string stored(name);
  stored.resize(nameBytes, '\0');
  return member("#1/" + std::to_string(nameBytes), stored + std::string(data));
}

// Eight bytes long, which is why the first member header in these archives is at offset 8.
const std::string magic = "!<arch>\n";

using Members = std::vector<std::pair<std::string, std::string>>;

// Copies the views into strings, so that a result compares directly with the brace-written
// expectations. Order is kept, so the comparison also checks that members come in archive order.
Members namesAndContents(const std::vector<ArchiveMember>& members) {
  Members out;
  for (const ArchiveMember& m : members)
    out.emplace_back(std::string(m.name), std::string(m.contents));
  return out;
}

TEST(ArchiveReader, ReadsWellFormedArchives) {
  // The first entry is 27 name bytes plus "/\n", 29 in all, so "/0" refers to the first name and
  // "/29" to the second. Changing the first name means changing that reference too.
  const std::string longNames = "a_rather_long_member_name.o/\nanother_long_name_here.o/\n";
  struct Case {
    std::string label;
    std::string bytes;
    Members expected;
  };
  // Contents made of NUL bytes are built with an explicit length, since a plain literal would end
  // at its first NUL. The 17-byte name "a long bsd name.o" is stored in 20 bytes, so three padding
  // NULs have to be gone from the name that is read back.
  const std::vector<Case> cases = {
      {"empty archive", magic, {}},
      {"GNU short names with padding",
       magic + member("a.o/", "odd") + member("b.o/", "even") + member("c.o/", ""),
       {{"a.o", "odd"}, {"b.o", "even"}, {"c.o", ""}}},
      {"final odd member without its pad byte",
       magic + member("a.o/", "xy") + rawHeader("b.o/", "3") + "abc",
       {{"a.o", "xy"}, {"b.o", "abc"}}},
      {"GNU symbol tables and long names",
       magic + member("/", std::string("\0\0\0\0", 4)) + member("/SYM64/", std::string(8, '\0')) +
           member("//", longNames) + member("/0", "1") + member("short.o/", "2") +
           member("/29", "3"),
       {{"a_rather_long_member_name.o", "1"}, {"short.o", "2"}, {"another_long_name_here.o", "3"}}},
      {"GNU names with spaces, and a GNU member named like a BSD symbol table",
       magic + member("a b.o/", "1") + member("__.SYMDEF/", "2"),
       {{"a b.o", "1"}, {"__.SYMDEF", "2"}}},
      {"long name whose entry holds a slash",
       magic + member("//", "dir/x.o/\n") + member("/0", "z"),
       {{"dir/x.o", "z"}}},
      {"BSD names after the header, NUL-padded, and BSD symbol tables skipped",
       magic + bsdMember("__.SYMDEF SORTED", 20, std::string(8, '\0')) +
           member("__.SYMDEF", std::string(8, '\0')) + bsdMember("a long bsd name.o", 20, "abc") +
           bsdMember("x.o", 3, "defg") + member("plain.o", "p") +
           bsdMember("__.SYMDEF_64", 12, std::string(16, '\0')),
       {{"a long bsd name.o", "abc"}, {"x.o", "defg"}, {"plain.o", "p"}}},
      {"blank time stamp, owner, group and mode",
       magic + rawHeader("a.o/", "1", {"", "", "", "", "`\n"}) + "x\n",
       {{"a.o", "x"}}},
      {"right-justified numbers",
       magic + rawHeader("a.o/", "    1", {"  0", " 0", "0", " 644"}) + "x\n",
       {{"a.o", "x"}}},
  };
  for (const Case& c : cases) {
    // The members are views into `c.bytes`, which belongs to `cases` and so outlives them.
    support::Expected<std::vector<ArchiveMember>> members = readArchiveMembers(c.bytes, "lib.a");
    ASSERT_TRUE(members.has_value()) << c.label << ": " << members.error().message();
    EXPECT_EQ(namesAndContents(*members), c.expected) << c.label;
    for (const ArchiveMember& m : *members) {
      // Views into the archive, not copies.
      EXPECT_GE(m.contents.data(), c.bytes.data()) << c.label;
      // Equality is allowed because the last member may end exactly where the archive does, as
      // "abc" does in the case without a pad byte.
      EXPECT_LE(m.contents.data() + m.contents.size(), c.bytes.data() + c.bytes.size()) << c.label;
    }
  }
}

TEST(ArchiveReader, ReportsHeaderOffsets) {
  const std::string bytes =
      magic + member("/", std::string(4, '\0')) + member("a.o/", "abc") + member("b.o/", "d");
  support::Expected<std::vector<ArchiveMember>> members = readArchiveMembers(bytes, "lib.a");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  // The skipped symbol table still takes up space: 8 bytes of magic, its 60-byte header and 4
  // bytes of data put "a.o" at 72. Its own header, 3 data bytes and a pad byte then put "b.o" at
  // 136.
  EXPECT_EQ((*members)[0].headerOffset, 8u + 60 + 4);
  EXPECT_EQ((*members)[1].headerOffset, 8u + 60 + 4 + 60 + 4);
}

TEST(ArchiveReader, RefusesMalformedArchives) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string message;
  };
  // The table holds 24 bytes, an even number, so no pad byte follows. The reference "/25" below
  // therefore points past its end, and the expected message quotes the 24; both depend on this
  // name's length.
  const std::string table = member("//", "long_name_number_one.o/\n");
  // Each message is a fragment to be found in the full error, so a case spells out only the part
  // it is about. Offsets follow from the layout: the stray byte is at 8 + 60 + 2 = 70.
  const std::vector<Case> cases = {
      {"no magic", "!<arc>\nxx", "'lib.a': not an archive (it does not begin with \"!<arch>\")"},
      {"too short for the magic", "!<ar", "'lib.a': not an archive"},
      {"thin archive", "!<thin>\n" + member("a.o/", ""),
       "'lib.a': thin archives are not supported"},
      {"truncated header", magic + std::string(59, ' '),
       "'lib.a': malformed archive: member header at offset 8: truncated header (59 of 60 bytes "
       "present)"},
      {"stray byte after the last member", magic + member("a.o/", "ab") + "\n",
       "member header at offset 70: truncated header (1 of 60 bytes present)"},
      {"missing terminator", magic + rawHeader("a.o/", "1", {.terminator = "`x"}) + "a\n",
       "member header at offset 8: the header does not end with \"`\\n\""},
      {"size not decimal", magic + rawHeader("a.o/", "1x") + "ab",
       "member header at offset 8: size field '1x' is not a decimal number"},
      {"size with a sign", magic + rawHeader("a.o/", "-1") + "ab", "size field '-1'"},
      {"size blank", magic + rawHeader("a.o/", "") + "ab", "size field '' is not a decimal"},
      {"size beyond the file", magic + rawHeader("a.o/", "10") + "abc",
       "member header at offset 8: member size 10 exceeds the 3 bytes left in the archive"},
      {"huge size", magic + rawHeader("a.o/", "9999999999") + "abc", "member size 9999999999"},
      {"time stamp not decimal", magic + rawHeader("a.o/", "1", {.date = "12:00"}) + "a\n",
       "time stamp field '12:00' is not a decimal number"},
      {"owner not decimal", magic + rawHeader("a.o/", "1", {.owner = "root"}) + "a\n",
       "owner field 'root' is not a decimal number"},
      {"group with inner space", magic + rawHeader("a.o/", "1", {.group = "1 2"}) + "a\n",
       "group field '1 2' is not a decimal number"},
      {"mode not octal", magic + rawHeader("a.o/", "1", {.mode = "689"}) + "a\n",
       "mode field '689' is not an octal number"},
      {"long name without a table", magic + member("/0", "a"),
       "long name reference /0 but the archive has no long-name table"},
      {"long name offset beyond the table", magic + table + member("/25", "a"),
       "long name offset 25 is outside the long-name table (24 bytes)"},
      {"long name not ended by a newline", magic + member("//", "abc/") + member("/0", "a"),
       "the long name at offset 0 of the long-name table is not ended by a newline"},
      {"bad special name", magic + member("/x1", "a"),
       "member name '/x1' is neither a GNU special member nor a long name reference"},
      {"BSD name length not decimal", magic + member("#1/1a", "abc"),
       "BSD name length '1a' is not a decimal number"},
      {"BSD name length beyond the member", magic + member("#1/5", "abc"),
       "BSD name length 5 exceeds the member size 3"},
  };
  for (const Case& c : cases) {
    support::Expected<std::vector<ArchiveMember>> members = readArchiveMembers(c.bytes, "lib.a");
    // Has to stop the test when an archive is accepted, because the lines below read `error()`,
    // which exists only on failure.
    ASSERT_FALSE(members.has_value()) << c.label;
    EXPECT_NE(members.error().message().find(c.message), std::string::npos)
        << c.label << ": " << members.error().message();
    // Checked apart from the fragment, since most fragments leave out the archive's name.
    EXPECT_TRUE(members.error().message().starts_with("'lib.a': ")) << c.label;
  }
}

// Calls `next` directly rather than through `readArchiveMembers`, so that the good member can be
// seen before the error.
TEST(ArchiveReader, StepErrorComesAfterTheGoodMembersAndEndsTheWalk) {
  const std::string bytes = magic + member("a.o/", "abc") + rawHeader("b.o/", "zz");
  support::Expected<ArchiveReader> reader = ArchiveReader::open(bytes, "lib.a");
  ASSERT_TRUE(reader.has_value());
  auto first = reader->next();
  // There are two layers to test: the outer value is missing on an error, the inner one at the end
  // of the archive.
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->name, "a.o");
  auto second = reader->next();
  ASSERT_FALSE(second.has_value());
  // The bad header follows 8 bytes of magic, a 60-byte header, 3 data bytes and a pad byte, hence
  // 72.
  EXPECT_NE(second.error().message().find("offset 72"), std::string::npos);
  auto third = reader->next();
  // The error is reported once; the next call succeeds with an empty optional, so a loop over
  // `next` ends.
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->has_value());
}

// Every prefix and every one-byte change of a valid archive is either refused or read into
// members that lie within the buffer (the sanitizer build catches any stray read).
TEST(ArchiveReader, DamagedArchivesStayWithinTheBuffer) {
  // Combines a symbol table, a long-name table with a reference into it, a BSD name and a short
  // name, so that damage reaches the handling of each kind.
  const std::string good = magic + member("/", std::string(4, '\0')) +
                           member("//", "long_name_number_one.o/\n") + member("/0", "abc") +
                           bsdMember("bsd name", 8, "xyz1") + member("s.o/", "q");
  // A failed ASSERT returns from this lambda only, so the loops below go on to the other damaged
  // archives; the label tells which one failed.
  auto check = [](const std::string& bytes, const std::string& label) {
    support::Expected<std::vector<ArchiveMember>> members = readArchiveMembers(bytes, "x.a");
    if (!members)
      return;
    for (const ArchiveMember& m : *members) {
      // Names are checked as well as contents, because they too are views, taken from a header,
      // the long-name table or the member's data.
      for (std::string_view view : {m.name, m.contents}) {
        ASSERT_GE(view.data(), bytes.data()) << label;
        ASSERT_LE(view.data() + view.size(), bytes.data() + bytes.size()) << label;
      }
    }
  };
  // Runs up to and including the full size, so the undamaged archive passes through the same
  // check.
  for (std::size_t length = 0; length <= good.size(); ++length)
    check(good.substr(0, length), "prefix " + std::to_string(length));
  for (std::size_t i = 0; i < good.size(); ++i)
    for (char replacement : {'\0', '9', ' ', '/', '\n', '#'}) {
      // Starts from a fresh copy each time, so that exactly one position differs. With 354 bytes
      // and six replacements this makes 2124 archives; where the replacement equals the byte
      // already there, the archive is simply unchanged.
      std::string damaged = good;
      damaged[i] = replacement;
      check(damaged, "byte " + std::to_string(i));
    }
}

} // namespace
