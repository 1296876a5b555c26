// Tests of the UTF-8 rules and of the escapes that keep file-borne names on one line.
#include "formats/utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the sequence measure directly and through the functions built on it, mostly with tables
// of raw input and expected result. Failing rows are printed through PrintToString, so control and
// malformed bytes stay readable in the test log.
TEST(Utf8, Validity) {
  const std::pair<const char*, bool> rows[] = {
      {"", true},
      {"hip-amdgcn-amd-amdhsa-gfx906", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},             // cut short
      {"\xe0\x80\x80", false},     // overlong
      {"\xc0\xaf", false},         // overlong slash
      {"\xed\xa0\x80", false},     // a surrogate
      {"\xf4\x90\x80\x80", false}, // past U+10FFFF
      {"\xff", false},
      {"\x80", false},
  };
  for (const auto& [text, valid] : rows)
    EXPECT_EQ(support::isValidUtf8(text), valid) << testing::PrintToString(std::string(text));
}

TEST(Utf8, IncompleteSequenceAtTheEnd) {
  EXPECT_EQ(support::utf8SequenceLength("\xe2\x82"), support::utf8Incomplete);
  EXPECT_EQ(support::utf8SequenceLength("\xe2\x82\xac"), 3u);
  // Also only two bytes of a three-byte form, but 0x41 is no continuation byte, so the answer is
  // malformed rather than incomplete.
  EXPECT_EQ(support::utf8SequenceLength("\xe2\x41"), 0u);
}

TEST(Utf8, EscapesForDisplay) {
  // Pairs of std::string let the NUL row carry its explicit length of 4.
  const std::pair<std::string, std::string> rows[] = {
      {"host-x86_64-unknown-linux-gnu", "host-x86_64-unknown-linux-gnu"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"two\nlines", "two\\x0alines"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x1b[31m", "\\x1b[31m"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xe9", "caf\\xe9"},
      {"\x7f", "\\x7f"},
  };
  for (const auto& [raw, shown] : rows)
    EXPECT_EQ(support::escapeForDisplay(raw), shown) << testing::PrintToString(raw);
}

TEST(Utf8, ReportsShowLongNamesCut) {
  // Exactly at the limit, so this text passes whole and one more byte triggers the cut. The sizes
  // in the rows are those of the full input: 199 + 2 + 1 = 202 for the two-byte character and "z",
  // 198 + 3 = 201 for the three-byte one.
  const std::string limit(support::shownNameLimit, 'a');
  const std::pair<std::string, std::string> rows[] = {
      {"two\nlines", "two\\x0alines"},
      {limit, limit},
      {limit + "b", limit + "... (201 bytes)"},
      // A character that the limit would split is left out whole.
      {limit.substr(1) + "\xc3\xa9z", limit.substr(1) + "... (202 bytes)"},
      {limit.substr(2) + "\xe2\x82\xac", limit.substr(2) + "... (201 bytes)"},
      // What is kept is escaped as always.
      {"\n" + limit, "\\x0a" + limit.substr(1) + "... (201 bytes)"},
  };
  for (const auto& [raw, shown] : rows)
    EXPECT_EQ(support::escapeForReport(raw), shown) << testing::PrintToString(raw);
}

TEST(Utf8, ReplacesMalformedBytes) {
  // The literals are split because a hex escape takes every hex digit after it: "\xffb" would be
  // read as one oversized escape. The closing 0xc3 is an incomplete sequence, and it is replaced
  // just like the malformed 0xff.
  EXPECT_EQ(support::replaceInvalidUtf8("a\xff"
                                        "b\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(support::replaceInvalidUtf8("\xc3\xa9"), "\xc3\xa9");
}

} // namespace
