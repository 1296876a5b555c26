#!/usr/bin/env python3
"""End-to-end tests of the tool on malformed input files.

Bundle files, object files and archives reach the tool from anywhere. Each hand-made damaged
file below (cut short at each field, offsets and sizes that overflow, counts that lie, name
and string offsets outside their tables, archive headers with bad sizes and names) is run
through every mode that reads its format: listing, unbundling with and without
-allow-missing-bundles, and archive unbundling. Every run must end by itself within the
time limit, with status 0 or 1; with 1, standard error holds exactly one line in the tool's
form "<argv0>: error: ...", and with 0 nothing at all. No run may leave a file in TMPDIR.
Where the format defines the outcome (a damaged binary or text bundle has fewer bundles, it
is never an error), the status is checked too.

Run as: python3 tests/test_malformed.py --bin-dir <build>/bin
"""

import os
import struct
import subprocess
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import BUNDLE_MAGIC, TOOL, WorkDirTestCase, binary_bundle, text_bundle

HOST = b"host-x86_64-unknown-linux-gnu"
GFX906 = b"hip-amdgcn-amd-amdhsa-gfx906"
U64_MAX = 2 ** 64 - 1
# A run that takes longer than this has hung.
RUN_TIMEOUT = 60

# --- binary bundles ----------------------------------------------------------------------


GOOD_BINARY = binary_bundle([(HOST, b"host bit code"), (GFX906, b"device bit code")])
# Field positions of the first entry, and where the header ends.
FIRST_OFFSET, FIRST_SIZE, FIRST_ID_LENGTH, FIRST_ID = 32, 40, 48, 56
HEADER_END = 32 + 2 * 24 + len(HOST) + len(GFX906)


def patched(data, offset, fmt, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, *values)
    return bytes(out)


def binary_cases():
    cuts = [0, 1, 23, 24, 31, 32, 36, 40, 44, 48, 52, 56, 70, FIRST_ID + len(HOST),
            FIRST_ID + len(HOST) + 12, HEADER_END - 1, HEADER_END, HEADER_END + 5,
            len(GOOD_BINARY) - 1]
    cases = [("cut at %d" % cut, GOOD_BINARY[:cut]) for cut in cuts]
    cases += [
        ("magic in lower case", BUNDLE_MAGIC.lower() + GOOD_BINARY[24:]),
        ("count 0 and entries", patched(GOOD_BINARY, 24, "<Q", 0)),
        ("count 3 for 2 entries", patched(GOOD_BINARY, 24, "<Q", 3)),
        ("count 2^64-1", patched(GOOD_BINARY, 24, "<Q", U64_MAX)),
        ("offset 0", patched(GOOD_BINARY, FIRST_OFFSET, "<Q", 0)),
        ("offset at the end, size 0",
         patched(GOOD_BINARY, FIRST_OFFSET, "<QQ", len(GOOD_BINARY), 0)),
        ("offset past the end", patched(GOOD_BINARY, FIRST_OFFSET, "<Q", len(GOOD_BINARY) + 1)),
        ("offset 2^64-1", patched(GOOD_BINARY, FIRST_OFFSET, "<Q", U64_MAX)),
        ("offset plus size wraps", patched(GOOD_BINARY, FIRST_OFFSET, "<QQ", 16, U64_MAX - 8)),
        ("size 2^64-1", patched(GOOD_BINARY, FIRST_SIZE, "<Q", U64_MAX)),
        ("size one past the end",
         patched(GOOD_BINARY, FIRST_SIZE, "<Q", len(GOOD_BINARY) - HEADER_END + 1)),
        ("ID length 2^64-1", patched(GOOD_BINARY, FIRST_ID_LENGTH, "<Q", U64_MAX)),
        # 56 + L wraps around to a position inside the header.
        ("ID length wraps the position",
         patched(GOOD_BINARY, FIRST_ID_LENGTH, "<Q", 2 ** 64 - 40)),
        ("ID length past the end", patched(GOOD_BINARY, FIRST_ID_LENGTH, "<Q", 4096)),
        ("second entry broken", patched(GOOD_BINARY, FIRST_ID + len(HOST), "<Q", U64_MAX)),
        ("same ID, second one out of range",
         binary_bundle([(GFX906, b"a"), (GFX906, b"b")])[:-1]),
        ("entries describe the header", patched(GOOD_BINARY, FIRST_OFFSET, "<QQ", 1, 31)),
    ]
    return cases


# --- text bundles ------------------------------------------------------------------------


GOOD_TEXT = text_bundle([(HOST, b"\tmov %rax, %rbx\n"), (GFX906, b"\ts_endpgm")], b"#")


def text_cases():
    start = b"\n# " + BUNDLE_MAGIC + b"__START__ "
    end = b"\n# " + BUNDLE_MAGIC + b"__END__ "
    marker_at = GOOD_TEXT.index(end)
    cases = [("cut at %d" % cut, GOOD_TEXT[:cut])
             for cut in (0, 1, 10, len(start), len(start) + 5, len(start) + len(HOST),
                         len(start) + len(HOST) + 1, marker_at, marker_at + 10,
                         marker_at + len(end), len(GOOD_TEXT) - 1)]
    cases += [
        ("only a newline", b"\n"),
        ("marker on the first line", GOOD_TEXT[1:]),
        ("end marker before start marker", end + HOST + b"\n" + start + HOST + b"\nx"),
        ("start markers without end markers", (start + GFX906 + b"\n") * 2000),
        ("end markers without start markers", (end + HOST + b"\n") * 2000),
        ("empty ID and carriage return", start + b"\n" + end + b"\n" + start + HOST + b"\r\n"),
        ("start marker inside contents", start + HOST + b"\n" + start + GFX906 + b"\n" + end),
        ("markers of another comment text", GOOD_TEXT.replace(b"\n#", b"\n;")),
        ("NUL bytes", GOOD_TEXT.replace(b" ", b"\0")),
    ]
    return cases


# --- ELF objects -------------------------------------------------------------------------

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_NOBITS = 1, 2, 3, 8


def elf_object(is64=True, big=False, sections=None, header=None, section_fields=None,
               symbols=True):
    """An ELF relocatable file: .text, .symtab, .strtab, two bundle sections, .shstrtab.

    `header` replaces ELF header fields (e_shoff, e_shentsize, e_shnum, e_shstrndx, class,
    data) after layout; `section_fields` maps a section index to fields (name, type, offset,
    size, link, entsize) that replace its header's.
    """
    e = ">" if big else "<"
    if sections is None:
        strtab = b"\0bump\0"
        if is64:
            symtab = b"\0" * 24 + struct.pack(e + "IBBHQQ", 1, 0x12, 0, 1, 0, 1)
        else:
            symtab = b"\0" * 16 + struct.pack(e + "IIIBBH", 1, 0, 1, 0x12, 0, 1)
        sections = [(b".text", SHT_PROGBITS, b"\xc3"),
                    (b".symtab", SHT_SYMTAB, symtab if symbols else b""),
                    (b".strtab", SHT_STRTAB, strtab),
                    (BUNDLE_MAGIC + HOST, SHT_PROGBITS, b"\0"),
                    (BUNDLE_MAGIC + GFX906, SHT_PROGBITS, b"\x7fELF device code")]
    names = b"\0"
    name_offsets = []
    for name, _, _ in sections:
        name_offsets.append(len(names))
        names += name + b"\0"
    shstrtab_name = len(names)
    names += b".shstrtab\0"
    all_sections = sections + [(b".shstrtab", SHT_STRTAB, names)]
    name_offsets.append(shstrtab_name)

    header_size = 64 if is64 else 52
    entry_size = 64 if is64 else 40
    body = b""
    placed = []
    for _, _, data in all_sections:
        placed.append(header_size + len(body))
        body += data
    while (header_size + len(body)) % 8:
        body += b"\0"
    shoff = header_size + len(body)

    fields = {"e_shoff": shoff, "e_shentsize": entry_size, "e_shnum": len(all_sections) + 1,
              "e_shstrndx": len(all_sections), "class": 2 if is64 else 1,
              "data": 2 if big else 1}
    fields.update(header or {})
    rows = [dict(name=0, type=0, offset=0, size=0, link=0, info=0, entsize=0)]
    for index, ((_, kind, data), name, offset) in enumerate(
            zip(all_sections, name_offsets, placed), start=1):
        # The symbol table's names are in .strtab (section 3); its first global is symbol 1.
        link, info = (3, 1) if kind == SHT_SYMTAB else (0, 0)
        entsize = (24 if is64 else 16) if kind == SHT_SYMTAB else 0
        rows.append(dict(name=name, type=kind, offset=offset, size=len(data), link=link,
                         info=info, entsize=entsize))
    for index, changes in (section_fields or {}).items():
        rows[index].update(changes)
    table = b""
    for row in rows:
        if is64:
            table += struct.pack(e + "IIQQQQIIQQ", row["name"], row["type"], 0, 0, row["offset"],
                                 row["size"], row["link"], row["info"], 1, row["entsize"])
        else:
            table += struct.pack(e + "IIIIIIIIII", row["name"], row["type"], 0, 0, row["offset"],
                                 row["size"], row["link"], row["info"], 1, row["entsize"])
    ident = b"\x7fELF" + bytes([fields["class"], fields["data"], 1]) + b"\0" * 9
    if is64:
        elf_header = ident + struct.pack(e + "HHIQQQIHHHHHH", 1, 62, 1, 0, 0, fields["e_shoff"],
                                         0, header_size, 0, 0, fields["e_shentsize"],
                                         fields["e_shnum"], fields["e_shstrndx"])
    else:
        elf_header = ident + struct.pack(e + "HHIIIIIHHHHHH", 1, 3, 1, 0, 0, fields["e_shoff"],
                                         0, header_size, 0, 0, fields["e_shentsize"],
                                         fields["e_shnum"], fields["e_shstrndx"])
    return elf_header + body + table


GOOD_ELF = elf_object()
# Section indices of the default layout.
TEXT, SYMTAB, STRTAB, HOST_SECTION, GFX906_SECTION, SHSTRTAB = 1, 2, 3, 4, 5, 6


def object_cases():
    shoff = struct.unpack_from("<Q", GOOD_ELF, 40)[0]
    cases = [("cut at %d" % cut, GOOD_ELF[:cut])
             for cut in (4, 16, 20, 40, 63, 64, 100, shoff, shoff + 100, len(GOOD_ELF) - 1)]
    cases += [
        ("class 3", elf_object(header={"class": 3})),
        ("byte order 0", elf_object(header={"data": 0})),
        ("section table past the end", elf_object(header={"e_shoff": len(GOOD_ELF) + 64})),
        ("section table at 2^64-8", elf_object(header={"e_shoff": U64_MAX - 7})),
        ("e_shnum 65279", elf_object(header={"e_shnum": 65279})),
        ("e_shentsize 0", elf_object(header={"e_shentsize": 0})),
        ("e_shentsize 65", elf_object(header={"e_shentsize": 65})),
        ("no section table but e_shnum", elf_object(header={"e_shoff": 0})),
        ("extended count 2^64-1",
         elf_object(header={"e_shnum": 0}, section_fields={0: {"size": U64_MAX}})),
        ("extended count 0", elf_object(header={"e_shnum": 0})),
        ("extended name table index out of range",
         elf_object(header={"e_shstrndx": 0xffff}, section_fields={0: {"link": 0xfffffff}})),
        ("name table index out of range", elf_object(header={"e_shstrndx": 99})),
        ("name table is NOBITS", elf_object(section_fields={SHSTRTAB: {"type": SHT_NOBITS}})),
        ("name table past the end",
         elf_object(section_fields={SHSTRTAB: {"offset": len(GOOD_ELF) * 2}})),
        ("name table offset plus size wraps",
         elf_object(section_fields={SHSTRTAB: {"offset": 8, "size": U64_MAX}})),
        ("name offset past the table", elf_object(section_fields={GFX906_SECTION: {"name": 4000}})),
        ("name offset 2^32-1", elf_object(section_fields={TEXT: {"name": 0xffffffff}})),
        ("name table without final NUL",
         elf_object(section_fields={SHSTRTAB: {"size": len(b"\0.text\0.symtab\0.strtab\0") +
                                               len(BUNDLE_MAGIC + HOST) + 1 +
                                               len(BUNDLE_MAGIC) + 4}})),
        ("bundle contents past the end",
         elf_object(section_fields={GFX906_SECTION: {"offset": len(GOOD_ELF)}})),
        ("bundle contents at 2^64-1",
         elf_object(section_fields={GFX906_SECTION: {"offset": U64_MAX, "size": 2}})),
        ("bundle size 2^64-1", elf_object(section_fields={GFX906_SECTION: {"size": U64_MAX}})),
        ("bundle section is NOBITS",
         elf_object(section_fields={GFX906_SECTION: {"type": SHT_NOBITS, "size": U64_MAX}})),
        ("host placeholder past the end",
         elf_object(section_fields={HOST_SECTION: {"offset": U64_MAX}})),
        ("symbol table entry size 0", elf_object(section_fields={SYMTAB: {"entsize": 0}})),
        ("symbol names in a missing table", elf_object(section_fields={SYMTAB: {"link": 77}})),
        ("symbol name offset past its table",
         elf_object(section_fields={STRTAB: {"size": 1}})),
        ("symbol table of odd size", elf_object(section_fields={SYMTAB: {"size": 30}})),
        ("32-bit big-endian, name offset past the table",
         elf_object(is64=False, big=True, section_fields={GFX906_SECTION: {"name": 4000}})),
        ("32-bit, section table past the end",
         elf_object(is64=False, header={"e_shoff": 0xfffffff0})),
        ("64-bit big-endian, bundle past the end",
         elf_object(big=True, section_fields={GFX906_SECTION: {"offset": U64_MAX - 1}})),
    ]
    return cases


# --- archives ----------------------------------------------------------------------------


def member_header(name, size, mode=b"644", terminator=b"`\n"):
    return (name.ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6) + mode.ljust(8) +
            size.ljust(10) + terminator)


def member(name, data):
    return member_header(name, str(len(data)).encode()) + data + b"\n" * (len(data) % 2)


def archive_cases():
    long_names = b"a-long-member-name-of-bundles.o/\n"
    good = member(b"k.o/", GOOD_ELF)
    cases = [
        ("cut inside the first header", b"!<arch>\n" + good[:30]),
        ("cut inside the first member", b"!<arch>\n" + good[:200]),
        ("bad terminator", b"!<arch>\n" + member_header(b"k.o/", b"4", terminator=b"!\n") +
         b"abcd"),
        ("size not decimal", b"!<arch>\n" + member_header(b"k.o/", b"12ab") + b"x" * 12),
        ("size negative", b"!<arch>\n" + member_header(b"k.o/", b"-1") + b"xx"),
        ("size with a space inside", b"!<arch>\n" + member_header(b"k.o/", b"1 2") + b"x" * 12),
        ("size past the end", b"!<arch>\n" + member_header(b"k.o/", b"9999999999") + b"x"),
        ("mode not octal", b"!<arch>\n" + member_header(b"k.o/", b"2", mode=b"999") + b"xx"),
        ("long name without a name table", b"!<arch>\n" + member(b"/0", GOOD_ELF)),
        ("long name offset past the table",
         b"!<arch>\n" + member(b"//", long_names) + member(b"/4000", GOOD_ELF)),
        ("long name offset of ten digits",
         b"!<arch>\n" + member(b"//", long_names) + member(b"/9999999999", GOOD_ELF)),
        ("long name without its newline",
         b"!<arch>\n" + member(b"//", long_names[:-2]) + member(b"/0", GOOD_ELF)),
        ("name neither special nor a reference", b"!<arch>\n" + member(b"/ab", GOOD_ELF)),
        ("BSD name longer than the member", b"!<arch>\n" + member(b"#1/99", b"short.o\0")),
        ("BSD name length not decimal", b"!<arch>\n" + member(b"#1/x", b"short.o\0")),
        ("thin archive", b"!<thin>\n" + member(b"k.o/", b"")),
        ("odd last member without padding", b"!<arch>\n" + member(b"k.o/", b"abc")[:-1]),
        ("second header cut", b"!<arch>\n" + good + member(b"m.o/", GOOD_ELF)[:59]),
        ("member that is a damaged binary bundle",
         b"!<arch>\n" + member(b"b.bc/", patched(GOOD_BINARY, FIRST_SIZE, "<Q", U64_MAX))),
    ]
    # Every damaged object also arrives as an archive member.
    cases += [("member: " + name, b"!<arch>\n" + member(b"k.o/", data))
              for name, data in object_cases()]
    return cases


# --- the runs ----------------------------------------------------------------------------


@unittest.skipUnless(os.access(TOOL, os.X_OK), "the tool is not built")
class MalformedInputTest(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.mkdir(self.tmpdir)

    def modes(self, file_type, path):
        """Every command line that reads `path` as `file_type`, each with its own outputs."""
        outputs = lambda count: ",".join(os.path.join(self.dir, "out%d" % i)
                                         for i in range(count))
        listing = ["-list", "-type=" + file_type, "-inputs=" + path]
        if file_type == "a":
            unbundle = ["-unbundle", "-type=a", "-inputs=" + path,
                        "-targets=" + GFX906.decode() + "," + HOST.decode(),
                        "-outputs=" + outputs(2)]
        else:
            unbundle = ["-unbundle", "-type=" + file_type, "-inputs=" + path,
                        "-targets=" + HOST.decode() + "," + GFX906.decode(),
                        "-outputs=" + outputs(2)]
        return {"list": listing, "unbundle": unbundle,
                "unbundle, missing allowed": unbundle + ["-allow-missing-bundles"]}

    def check_file(self, file_type, name, data, listing_succeeds=False):
        path = os.path.join(self.dir, "input")
        with open(path, "wb") as f:
            f.write(data)
        for mode, args in self.modes(file_type, path).items():
            with self.subTest(type=file_type, case=name, mode=mode):
                try:
                    result = subprocess.run([TOOL] + args, capture_output=True, cwd=self.dir,
                                            env=dict(os.environ, TMPDIR=self.tmpdir),
                                            timeout=RUN_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.fail("the run did not end within %d s" % RUN_TIMEOUT)
                stderr = result.stderr.decode(errors="replace")
                self.assertIn(result.returncode, (0, 1), stderr)
                if result.returncode == 0:
                    self.assertEqual(stderr, "")
                else:
                    lines = stderr.splitlines()
                    self.assertEqual(len(lines), 1, stderr)
                    self.assertTrue(lines[0].startswith(TOOL + ": error: "), stderr)
                if mode == "list" and listing_succeeds:
                    self.assertEqual(result.returncode, 0, stderr)
                self.assertEqual(os.listdir(self.tmpdir), [])
                for leftover in os.listdir(self.dir):
                    if leftover.startswith("out"):
                        os.remove(os.path.join(self.dir, leftover))

    def test_binary_bundles(self):
        for file_type in ("bc", "o"):
            for name, data in binary_cases():
                self.check_file(file_type, name, data, listing_succeeds=True)

    def test_text_bundles(self):
        for name, data in text_cases():
            self.check_file("s", name, data, listing_succeeds=True)
        for name, data in text_cases()[:4]:
            self.check_file("i", name, data.replace(b"\n#", b"\n//"), listing_succeeds=True)

    def test_objects(self):
        for name, data in object_cases():
            self.check_file("o", name, data)

    def test_archives(self):
        for name, data in archive_cases():
            self.check_file("a", name, data, listing_succeeds=True)

    def test_listing_keeps_the_ids_found_before_a_failure(self):
        # The host's section name reads; the device's points past the name table.
        path = os.path.join(self.dir, "input")
        with open(path, "wb") as f:
            f.write(elf_object(section_fields={GFX906_SECTION: {"name": 4000}}))
        result = subprocess.run([TOOL, "-list", "-type=o", "-inputs=" + path],
                                capture_output=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, HOST + b"\n")
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_well_formed_files_pass_these_checks(self):
        # The builders themselves: their undamaged output reads as intended.
        for file_type, data, expected in (("bc", GOOD_BINARY, HOST + b"\n" + GFX906 + b"\n"),
                                          ("s", GOOD_TEXT, HOST + b"\n" + GFX906 + b"\n"),
                                          ("o", GOOD_ELF, HOST + b"\n" + GFX906 + b"\n")):
            with self.subTest(file_type):
                path = os.path.join(self.dir, "good")
                with open(path, "wb") as f:
                    f.write(data)
                result = subprocess.run([TOOL, "-list", "-type=" + file_type, "-inputs=" + path],
                                        capture_output=True, timeout=RUN_TIMEOUT)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(sorted(result.stdout.splitlines()),
                                 sorted(expected.splitlines()))
        # GNU readelf reads the object builder's file without a complaint.
        path = os.path.join(self.dir, "good.o")
        with open(path, "wb") as f:
            f.write(GOOD_ELF)
        listed = subprocess.run(["readelf", "-S", "-s", "-W", path], capture_output=True)
        self.assertEqual((listed.returncode, listed.stderr), (0, b""))
        self.assertIn(BUNDLE_MAGIC + GFX906, listed.stdout)
        self.assertRegex(listed.stdout, rb"GLOBAL +DEFAULT +1 bump")

if __name__ == "__main__":
    unittest.main()
