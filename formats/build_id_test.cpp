// Tests of reading a program's build ID: hand-built notes in all four ELF flavours, notes
// that are not a build ID, damaged ones, and a program GNU ld linked, against readelf.
#include "formats/build_id.h"
#include "tests/support/elf_test_builder.h"
#include "tests/support/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// A note of `type` owned by `owner` with `descriptor`, as GNU ld lays one out.
std::string note(std::endian order, std::string_view owner, std::string_view descriptor,
                 std::uint32_t type = NT_GNU_BUILD_ID) {
  // The three size and type words fill 12 bytes, so the owner starts at 12. `owner` must carry its
  // own NUL, because its size is written as given.
  std::string bytes;
  elftest::put(bytes, 0, owner.size(), 4, order);
  elftest::put(bytes, 4, descriptor.size(), 4, order);
  elftest::put(bytes, 8, type, 4, order);
  bytes.append(owner);
  // Rounding the whole length also aligns the name, since the 12 bytes before it are a multiple of
  // 4. With "GNU" and its NUL the length is already 16. Nothing pads the descriptor, so cutting
  // the last byte of a note shortens the ID itself.
  bytes.resize((bytes.size() + 3) & ~std::size_t{3}, '\0');
  bytes.append(descriptor);
  return bytes;
}

// The note comes after a .text section, so the reader has to search by name instead of taking the
// first section.
std::string program(const elftest::Variant& variant, std::string name, std::string contents) {
  elftest::Spec spec{.is64 = variant.is64, .order = variant.order, .type = ET_EXEC};
  spec.sections = {{.name = ".text", .contents = "\x90\xc3"},
                   {.name = std::move(name), .type = SHT_NOTE, .contents = std::move(contents)}};
  return elftest::build(spec);
}

TEST(ReadBuildID, NotesInEveryFlavour) {
  const std::string_view gnu{"GNU\0", 4};
  // Ten bytes give twenty digits. The first byte checks that a leading zero is kept, and those
  // from 0x89 up check that bytes above 0x7f are not sign-extended.
  const std::string id = "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc";
  for (const elftest::Variant& variant : elftest::variants) {
    SCOPED_TRACE(variant.label);
    const std::string good = note(variant.order, gnu, id);
    const struct {
      const char* label;
      std::string bytes;
      std::optional<std::string> expected;
    } rows[] = {
        {"a build ID", program(variant, ".note.gnu.build-id", good), "0123456789abcdeffedc"},
        {"another note type",
         program(variant, ".note.gnu.build-id", note(variant.order, gnu, id, 1)), std::nullopt},
        {"another owner",
         program(variant, ".note.gnu.build-id", note(variant.order, {"GNV\0", 4}, id)),
         std::nullopt},
        {"an empty ID", program(variant, ".note.gnu.build-id", note(variant.order, gnu, "")),
         std::nullopt},
        {"an ID past the section",
         program(variant, ".note.gnu.build-id", good.substr(0, good.size() - 1)), std::nullopt},
        {"a note header cut short", program(variant, ".note.gnu.build-id", good.substr(0, 10)),
         std::nullopt},
        {"the note in another section", program(variant, ".note.other", good), std::nullopt},
        {"no ELF file", "#!/bin/sh\nexec objcopy \"$@\"\n", std::nullopt},
    };
    // The good note is 12 + 4 + 10 = 26 bytes. Cut to 25 it still claims ten ID bytes at offset 16
    // where nine remain, and cut to 10 it ends inside the type word at offset 8.
    for (const auto& row : rows)
      EXPECT_EQ(support::readBuildID(row.bytes), row.expected) << row.label;
  }
}

class ReadBuildIDOfLinked : public testsupport::ScratchDirTest {};

TEST_F(ReadBuildIDOfLinked, ProgramLinkedByGnuLd) {
  const std::string source = writeFile("main.c", "int main(void) { return 0; }\n");
  const std::string linked = path("main");
  // The hash style is asked for by name because the default depends on how the toolchain was set
  // up. SHA-1 gives 20 bytes, hence the 40 digits taken from the listing.
  ASSERT_EQ(std::system(("gcc -Wl,--build-id=sha1 -o '" + linked + "' '" + source + "'").c_str()),
            0);
  FILE* readelf = ::popen(("readelf -n '" + linked + "'").c_str(), "r");
  ASSERT_NE(readelf, nullptr);
  std::string listing;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, readelf)) > 0;)
    listing.append(chunk, got);
  // Closing the pipe waits for readelf and returns its exit status, so a failed run is caught
  // before the listing is searched.
  ASSERT_EQ(::pclose(readelf), 0);
  const std::size_t at = listing.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << listing;
  // The label "Build ID: " is 10 characters long, so the digits start right after it.
  const std::string expected = listing.substr(at + 10, 40);

  EXPECT_EQ(support::readBuildID(readFile(linked)), expected);
}

} // namespace
