#!/usr/bin/env python3
"""End-to-end tests of Windows host objects (PE/COFF) in object bundles, against MinGW-w64.

A host object made by MinGW-w64's gcc is bundled with device images; MinGW-w64's objdump and
objcopy must see a COFF object whose old sections, symbols and relocations are those of the
input and which has one read-only, linker-removed section per target holding exactly the
target's bytes. Listing and unbundling read it back, gcc links it into a program without
the bundles, and an archive of such objects splits into a device archive exactly as one of
ELF objects does. quox-objcopy is compared with MinGW-w64's objcopy on the same arguments,
section for section, for x86-64 and i386 objects. A Mach-O host is refused with one line.

Run as: python3 tests/test_coff.py --bin-dir <build>/bin
"""

import itertools
import json
import os
import re
import shutil
import struct
import subprocess
import unittest

from e2e import GFX906, GFX908, OBJCOPY, TOOL, ToolTestCase  # takes --bin-dir out of sys.argv

MAGIC = "__BRAMO_OFFLOAD_BUNDLE__"
HOST = "host-x86_64-w64-windows-gnu"
MINGW = "x86_64-w64-mingw32-"
HOST_SOURCE = b"""
#include <stdio.h>
int counter = 41;
static int twice(int x) { return 2 * x; }
int bump(void) { printf("bump\\n"); return twice(++counter) / 2; }
"""
MAIN_SOURCE = b"int bump(void);\nint main(void) { return bump() == 42 ? 0 : 1; }\n"
# Device images whose sizes are no multiple of 4: GNU objcopy would pad them.
GFX906_CODE = b"\x7fELF gfx906 code \0\1"
GFX908_CODE = bytes(range(256)) * 3 + b"end"
assert len(GFX906_CODE) % 4 and len(GFX908_CODE) % 4
# Where a section record's fields lie: name, SizeOfRawData, PointerToRawData, Characteristics.
SECTION_RECORD = 40


def coff_sections(data):
    """The section records of a regular COFF object: (name field, size, characteristics)."""
    count, = struct.unpack_from("<H", data, 2)
    optional, = struct.unpack_from("<H", data, 16)
    records = []
    for i in range(count):
        at = 20 + optional + SECTION_RECORD * i
        name = data[at:at + 8]
        size, = struct.unpack_from("<I", data, at + 16)
        characteristics, = struct.unpack_from("<I", data, at + 36)
        records.append((name, size, characteristics))
    return records


class CoffTestCase(ToolTestCase):
    # The MinGW-w64 tools of the machine the objects are for, and the name objdump gives the
    # object format.
    mingw_prefix = MINGW
    object_format = "pe-x86-64"

    def run_ok(self, *command):
        result = subprocess.run(list(command), cwd=self.dir, capture_output=True)
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""), command)
        return result.stdout

    def mingw(self, tool, *args):
        return self.run_ok(self.mingw_prefix + tool, *args)

    def host_object(self, name="host.o", source=HOST_SOURCE):
        self.write(name + ".c", source)
        self.mingw("gcc", "-c", "-O1", "-g", "-o", name, name + ".c")
        return name

    def bundle(self, host="host.o", output="bundled.o"):
        self.write("gfx906.bin", GFX906_CODE)
        self.write("gfx908.bin", GFX908_CODE)
        self.assert_ok(self.run_tool("-type=o", "-targets=%s,%s,%s" % (HOST, GFX906, GFX908),
                                     "-inputs=%s,gfx906.bin,gfx908.bin" % host,
                                     "-outputs=" + output))
        return output

    def headers(self, path):
        """objdump -h's section rows: (name, size, alignment, flags), in order."""
        out = self.mingw("objdump", "-h", path).decode()
        self.assertIn("file format %s\n" % self.object_format, out)
        rows = re.findall(r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+"
                          r"(2\*\*\d+)\n\s+(.*)$", out, re.M)
        return [(name, int(size, 16), align, flags) for name, size, align, flags in rows]

    def dump(self, path, section):
        self.mingw("objcopy", "--dump-section", "%s=dumped" % section, path, "scratch.o")
        return self.read("dumped")

    def compare(self, host, args):
        """Runs quox-objcopy and MinGW-w64's objcopy on `args` and checks that every section
        matches, by name."""
        self.run_ok(OBJCOPY, *args, host, "ours.o")
        self.mingw("objcopy", *args, host, "gnu.o")
        old = [row[0] for row in self.headers(host)]
        added = [arg.split("=")[1] for arg in args if arg.startswith("--add-section=")]
        ours = dict(zip([row[0] for row in self.headers("ours.o")],
                        zip(self.headers("ours.o"), coff_sections(self.read("ours.o")))))
        gnu = dict(zip([row[0] for row in self.headers("gnu.o")],
                       zip(self.headers("gnu.o"), coff_sections(self.read("gnu.o")))))
        # The new sections follow the old ones in argument order (GNU objcopy moves empty
        # ones to the end).
        self.assertEqual(list(ours), old + added)
        self.assertEqual(sorted(gnu), sorted(ours))
        for name, ((_, size, align, flags), (_, _, characteristics)) in ours.items():
            (_, gnu_size, gnu_align, gnu_flags), (_, _, gnu_characteristics) = gnu[name]
            self.assertEqual((align, flags, characteristics),
                             (gnu_align, gnu_flags, gnu_characteristics), name)
            if "CONTENTS" not in flags:
                continue
            # GNU objcopy pads an added section to its alignment, which would change a
            # bundle's bytes; quox-objcopy keeps them exact.
            contents = self.dump("ours.o", name)
            self.assertEqual(len(contents), size)
            self.assertEqual(gnu_size, -(-size // 4) * 4 if name in added else size, name)
            self.assertEqual(self.dump("gnu.o", name), contents + b"\0" * (gnu_size - size))
        # Symbols, and the host's code with its relocations.
        self.assertEqual(self.symbols("ours.o"), self.symbols("gnu.o"))
        self.assertEqual(self.disassembly("ours.o"), self.disassembly("gnu.o"))

    def objdump_body(self, path, *options):
        """What objdump prints for `options` after the line that names the file."""
        return self.mingw("objdump", *options, path).decode().split("\n", 2)[2]

    def symbols(self, path):
        return self.objdump_body(path, "-t")

    def disassembly(self, path):
        return self.objdump_body(path, "-dr", "-j", ".text")


class BundleTest(CoffTestCase):
    def test_bundle_sections_hold_the_images_read_only_and_removed_by_the_linker(self):
        host = self.host_object()
        bundled = self.bundle(host)
        old = self.headers(host)
        rows = self.headers(bundled)
        self.assertEqual(rows[:len(old)], old, "the host's sections stay as they were")
        self.assertEqual(rows[len(old):], [
            (MAGIC + HOST, 1, "2**2", "CONTENTS, READONLY, EXCLUDE"),
            (MAGIC + GFX906, len(GFX906_CODE), "2**2", "CONTENTS, READONLY, EXCLUDE"),
            (MAGIC + GFX908, len(GFX908_CODE), "2**2", "CONTENTS, READONLY, EXCLUDE"),
        ])
        for target, contents in ((HOST, b"\0"), (GFX906, GFX906_CODE), (GFX908, GFX908_CODE)):
            self.assertEqual(self.dump(bundled, MAGIC + target), contents, target)
        # Symbols, code with its relocations, debugging information and every old section's
        # bytes are the host's.
        self.assertEqual(self.symbols(bundled), self.symbols(host))
        self.assertEqual(self.disassembly(bundled), self.disassembly(host))
        self.assertEqual(self.objdump_body(bundled, "-g"), self.objdump_body(host, "-g"))
        self.assertEqual(self.objdump_body(bundled, "-s").split("Contents of section " + MAGIC)[0],
                         self.objdump_body(host, "-s"))
        self.assertEqual(self.mingw("nm", bundled), self.mingw("nm", host))

    def test_list_and_unbundle_read_the_bundles_back(self):
        bundled = self.bundle(self.host_object())
        rc, out, err = self.run_tool("-type=o", "-list", "-inputs=" + bundled)
        self.assertEqual((rc, out.decode(), err), (0, "\n".join([HOST, GFX906, GFX908]) + "\n", ""))
        self.assert_ok(self.run_tool("-type=o", "-unbundle", "-inputs=" + bundled,
                                     "-targets=%s,%s,%s" % (GFX908, HOST, GFX906),
                                     "-outputs=out908,outhost.o,out906"))
        self.assertEqual(self.read("out906"), GFX906_CODE)
        self.assertEqual(self.read("out908"), GFX908_CODE)
        # The host's output is the bundled object itself, as for ELF hosts.
        self.assertEqual(self.read("outhost.o"), self.read(bundled))

    def test_in_process_and_child_copies_agree_in_bytes_and_failures(self):
        # The tool adds the sections itself for its own quox-objcopy; a wrapper script of that
        # very program runs as a child. The two must write the same object and refuse the same
        # host, the child with its own line before the tool's.
        host = self.host_object()
        self.write("gfx906.bin", GFX906_CODE)
        wrapper = self.write("wrapper", ("#!/bin/sh\nexec '%s' \"$@\"\n" % OBJCOPY).encode(),
                             0o755)
        args = ["-type=o", "-targets=%s,%s" % (HOST, GFX906)]
        self.assert_ok(self.run_tool(*args, "-inputs=%s,gfx906.bin" % host, "-outputs=here.o"))
        self.assert_ok(self.run_tool(*args, "-inputs=%s,gfx906.bin" % host, "-outputs=child.o",
                                     "-objcopy=" + wrapper))
        self.assertEqual(self.read("here.o"), self.read("child.o"))
        exists = "error: 'here.o': section '%s%s' already exists\n" % (MAGIC, HOST)
        for label, extra, stderr in [
            ("in process", [], "%s: %s" % (TOOL, exists)),
            ("child", ["-objcopy=" + wrapper],
             "%s: %s%s: error: 'quox-objcopy' tool failed\n" % (OBJCOPY, exists, TOOL)),
        ]:
            with self.subTest(label):
                self.assertEqual(self.run_tool(*args, "-inputs=here.o,gfx906.bin",
                                               "-outputs=again.o", *extra), (1, b"", stderr))
                self.assertFalse(os.path.exists(self.path("again.o")))

    def test_linked_program_has_no_bundle_section(self):
        bundled = self.bundle(self.host_object())
        self.host_object("main.o", MAIN_SOURCE)
        self.mingw("gcc", "-o", "bundled.exe", bundled, "main.o")
        self.mingw("gcc", "-o", "plain.exe", "host.o", "main.o")
        out = self.mingw("objdump", "-h", "bundled.exe").decode()
        self.assertIn("file format pei-x86-64", out)
        self.assertNotIn(MAGIC, out)
        self.assertEqual([row[:3] for row in self.headers_of_image("bundled.exe")],
                         [row[:3] for row in self.headers_of_image("plain.exe")])
        wine = shutil.which("wine64") or shutil.which("wine")
        if wine:
            ran = subprocess.run([wine, "bundled.exe"], cwd=self.dir, capture_output=True)
            self.assertEqual((ran.returncode, ran.stdout.replace(b"\r", b"")), (0, b"bump\n"))

    def headers_of_image(self, path):
        out = self.mingw("objdump", "-h", path).decode()
        return re.findall(r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+"
                          r"(2\*\*\d+)$", out, re.M)

    def test_archive_of_coff_bundles_splits_like_one_of_elf_bundles(self):
        for stem, code in (("a", b"device code of a"), ("b", b"device code of b!")):
            self.host_object(stem + ".o", b"int f_%s(void) { return 1; }\n" % stem.encode())
            self.write(stem + ".906", code)
            self.assert_ok(self.run_tool("-type=o", "-targets=%s,%s" % (HOST, GFX906),
                                         "-inputs=%s.o,%s.906" % (stem, stem),
                                         "-outputs=%s.bundled.o" % stem))
            os.replace(self.path(stem + ".bundled.o"), self.path(stem + ".o"))
        self.mingw("ar", "rcs", "lib.a", "a.o", "b.o")
        self.assert_ok(self.run_tool("-type=a", "-unbundle", "-inputs=lib.a",
                                     "-targets=" + GFX906, "-outputs=hip.a"))
        self.assertEqual(self.mingw("ar", "t", "hip.a").decode().split(),
                         ["a-%sa.bc" % GFX906, "b-%sb.bc" % GFX906])
        self.assertEqual(self.mingw("ar", "p", "hip.a", "a-%sa.bc" % GFX906),
                         b"device code of a")
        self.assertEqual(self.mingw("ar", "p", "hip.a", "b-%sb.bc" % GFX906),
                         b"device code of b!")
        # The same library of ELF objects, bundled by GNU objcopy, gives the same archive.
        os.mkdir(self.path("elf"))
        for stem, code in (("a", b"device code of a"), ("b", b"device code of b!")):
            elf = os.path.join("elf", stem + ".o")
            self.write(elf + ".c", b"int f_%s(void) { return 1; }\n" % stem.encode())
            self.run_ok("gcc", "-c", "-o", elf, elf + ".c")
            self.write(elf + ".906", code)
            self.run_ok("objcopy", "--add-section", "%s%s=%s.906" % (MAGIC, GFX906, elf), elf)
        self.run_ok("ar", "rcs", "elf/lib.a", "elf/a.o", "elf/b.o")
        self.assert_ok(self.run_tool("-type=a", "-unbundle", "-inputs=elf/lib.a",
                                     "-targets=" + GFX906, "-outputs=elf/hip.a"))
        self.assertEqual(self.read("hip.a"), self.read("elf/hip.a"))

    def test_device_archive_of_coff_code_objects_is_what_mingw_ar_makes(self):
        # Code objects that are COFF themselves (an offload target of the host's kind): the
        # device archive's symbol table lists what MinGW-w64's ar lists, weak externals and
        # common symbols included.
        target = "openmp-x86_64-w64-windows-gnu"
        self.host_object("code.obj", b"int entry(void) { return 1; }\n"
                                     b"__attribute__((weak)) int soft(void) { return 2; }\n"
                                     b"int common_symbol;\n")
        self.host_object("a.o", b"int host_function(void) { return 3; }\n")
        self.assert_ok(self.run_tool("-type=o", "-targets=%s,%s" % (HOST, target),
                                     "-inputs=a.o,code.obj", "-outputs=bundled.o"))
        self.mingw("ar", "rcs", "lib.a", "bundled.o")
        self.assert_ok(self.run_tool("-type=a", "-unbundle", "-inputs=lib.a",
                                     "-targets=" + target, "-outputs=device.a"))
        member = "bundled-%sbundled.o" % target
        self.assertEqual(self.mingw("ar", "t", "device.a").decode().split(), [member])
        os.mkdir(self.path("peer"))
        shutil.copy(self.path("code.obj"), self.path("peer", member))
        self.run_ok(MINGW + "ar", "qcsD", "peer/peer.a", "peer/" + member)
        self.assertEqual(self.read("device.a"), self.read("peer/peer.a"))
        self.assertIn(b"common_symbol in " + member.encode(), self.mingw("nm", "-s", "device.a"))

    def test_mach_o_host_is_refused_by_name(self):
        # A Mach-O header (64-bit, x86-64, an object file) without load commands.
        self.write("host.o", struct.pack("<IiiIIIII", 0xfeedfacf, 0x01000007, 3, 1, 0, 0, 0, 0))
        self.write("gfx906.bin", GFX906_CODE)
        line = "%s: error: 'host.o': Mach-O object files are not supported; bundled objects " \
               "are ELF or COFF\n" % TOOL
        runs = {
            "bundle": ["-targets=%s,%s" % (HOST, GFX906), "-inputs=host.o,gfx906.bin",
                       "-outputs=bundled.o"],
            "list": ["-list", "-inputs=host.o"],
            "unbundle": ["-unbundle", "-targets=" + GFX906, "-inputs=host.o", "-outputs=out"],
        }
        for mode, args in runs.items():
            rc, out, err = self.run_tool("-type=o", *args)
            self.assertEqual((rc, out, err), (1, b"", line), mode)
        self.assertFalse(os.path.exists(self.path("bundled.o")))
        self.assertFalse(os.path.exists(self.path("out")))
        result = subprocess.run([OBJCOPY, "--add-section=x=gfx906.bin", "host.o", "copy.o"],
                                cwd=self.dir, capture_output=True)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "%s: error: 'host.o': Mach-O object files are not supported; "
                             "bundled objects are ELF or COFF\n" % OBJCOPY))
        self.assertFalse(os.path.exists(self.path("copy.o")))


class LayoutTest(CoffTestCase):
    """Hosts laid out as GNU reads them though its own tools do not write them so, and bundled
    objects that GNU binutils copied afterwards."""

    def stripped_host(self):
        """An object without symbols or long names, as MinGW-w64's objcopy --strip-all leaves
        it: its symbol table offset is 0 and it has no string table."""
        self.write("a.s", b".text\nnop\n.data\n.byte 1\n")
        self.mingw("as", "-o", "a.o", "a.s")
        self.mingw("objcopy", "--strip-all", "a.o", "stripped.o")
        return bytearray(self.read("stripped.o"))

    def test_hosts_without_a_string_table_gain_one_that_gnu_reads(self):
        def empty_symbol_table_at_the_end():
            data = self.stripped_host()
            struct.pack_into("<II", data, 8, len(data), 0)
            return data

        def stray_bytes_after_the_symbol_table():
            self.write("a.s", b".text\nnop\n.globl start\nstart: ret\n.data\n.byte 1\n")
            self.mingw("as", "-o", "a.o", "a.s")
            data = self.read("a.o")
            symbols, count = struct.unpack_from("<II", data, 8)
            return data[:symbols + 18 * count] + b"\n\n"

        for label, make in [("an empty symbol table that ends the file",
                             empty_symbol_table_at_the_end),
                            ("two stray bytes after the symbol table",
                             stray_bytes_after_the_symbol_table)]:
            with self.subTest(label):
                self.write("host.o", bytes(make()))
                # GNU reads the host: with no long names it needs no string table.
                old = self.headers("host.o")
                bundled = self.bundle("host.o")
                self.assertEqual([row[0] for row in self.headers(bundled)],
                                 [row[0] for row in old] + [MAGIC + HOST, MAGIC + GFX906,
                                                            MAGIC + GFX908])
                self.assertEqual(self.dump(bundled, MAGIC + GFX908), GFX908_CODE)
                self.assertEqual(self.symbols(bundled), self.symbols("host.o"))
                rc, out, err = self.run_tool("-type=o", "-list", "-inputs=" + bundled)
                self.assertEqual((rc, out.decode(), err),
                                 (0, "\n".join([HOST, GFX906, GFX908]) + "\n", ""))
                self.assert_ok(self.run_tool("-type=o", "-unbundle", "-inputs=" + bundled,
                                             "-targets=%s,%s" % (HOST, GFX906),
                                             "-outputs=outhost.o,out906"))
                self.assertEqual(self.read("outhost.o"), self.read(bundled))
                self.assertEqual(self.read("out906"), GFX906_CODE)

    def test_a_string_table_beyond_the_file_is_an_error_not_a_binary_bundle(self):
        # The headers and the section table are a COFF object's: what is wrong after them is
        # the object's fault, named, as a broken ELF section-name table is.
        self.write("a.s", b".text\nnop\n.section .a_long_section_name,\"dr\"\n.byte 2\n")
        self.mingw("as", "-o", "a.o", "a.s")
        data = bytearray(self.read("a.o"))
        symbols, count = struct.unpack_from("<II", data, 8)
        strings = symbols + 18 * count
        struct.pack_into("<I", data, strings, 0x10000)
        self.write("host.o", bytes(data))
        self.write("gfx906.bin", GFX906_CODE)
        fault = ("malformed COFF file: the string table of 65536 bytes at offset %d lies beyond "
                 "the end of the file (%d bytes)" % (strings, len(data)))
        rc, out, err = self.run_tool("-type=o", "-targets=%s,%s" % (HOST, GFX906),
                                     "-inputs=host.o,gfx906.bin", "-outputs=bundled.o")
        self.assertEqual((rc, out, err), (1, b"", "%s: error: 'host.o': %s\n" % (TOOL, fault)))
        self.assertFalse(os.path.exists(self.path("bundled.o")))
        rc, out, err = self.run_tool("-type=o", "-list", "-inputs=host.o")
        self.assertEqual((rc, out, err),
                         (1, b"", "%s: error: 'host.o': cannot read the name of section 3: %s\n"
                          % (TOOL, fault)))

    def test_a_string_table_past_ten_million_bytes_keeps_names_gnu_reads(self):
        # GNU binutils read a long section name only as "/" and seven decimal digits, so the
        # bundles' names go before the symbols' 10 MB of names, which move behind them.
        lines = [".text", ".globl start", "start: ret",
                 '.section .rdata$a_long_section_name,"dr"', ".byte 1", ".data"]
        for i in range(1001):
            name = "sym_%04d_" % i + "x" * 10000
            lines += [".globl " + name, name + ": .byte 1"]
        self.write("big.s", ("\n".join(lines) + "\n").encode())
        self.mingw("as", "-o", "big.o", "big.s")
        data = self.read("big.o")
        symbols, count = struct.unpack_from("<II", data, 8)
        self.assertGreater(struct.unpack_from("<I", data, symbols + 18 * count)[0], 10 ** 7)
        bundled = self.bundle("big.o")
        names = [MAGIC + HOST, MAGIC + GFX906, MAGIC + GFX908]
        self.assertEqual([row[0] for row in self.headers(bundled)],
                         [row[0] for row in self.headers("big.o")] + names)
        self.assertEqual(self.dump(bundled, MAGIC + GFX906), GFX906_CODE)
        self.assertEqual(self.dump(bundled, ".rdata$a_long_section_name"),
                         self.dump("big.o", ".rdata$a_long_section_name"))
        self.assertEqual(self.mingw("nm", bundled), self.mingw("nm", "big.o"))
        self.assertEqual(self.symbols(bundled), self.symbols("big.o"))
        # A pass of GNU strip leaves every name readable, to it and to the tool.
        self.mingw("strip", "--strip-debug", bundled, "-o", "stripped.o")
        self.assertEqual([row[0] for row in self.headers("stripped.o")][-3:], names)
        for name in (bundled, "stripped.o"):
            rc, out, err = self.run_tool("-type=o", "-list", "-inputs=" + name)
            self.assertEqual((rc, out.decode(), err),
                             (0, "\n".join([HOST, GFX906, GFX908]) + "\n", ""))
        # The linker takes it, and drops the bundles.
        self.host_object("main.o", b"int main(void) { return 0; }\n")
        self.mingw("gcc", "-o", "big.exe", "main.o", bundled)
        self.assertNotIn(MAGIC, self.mingw("objdump", "-h", "big.exe").decode())

    def test_sections_that_gnu_binutils_padded_keep_the_host_whole(self):
        # MinGW-w64's binutils pad every section they write to its alignment, 4 bytes here:
        # the host's placeholder becomes 4 zero bytes, which still stand for the object, and
        # a device image gains zeros that nothing can tell from its own.
        host = self.host_object()
        self.write("gfx906.bin", GFX906_CODE)
        args = ["-type=o", "-targets=%s,%s" % (HOST, GFX906), "-inputs=%s,gfx906.bin" % host]
        self.assert_ok(self.run_tool(*args, "-outputs=bundled.o"))
        self.mingw("strip", "--strip-debug", "bundled.o", "-o", "stripped.o")
        self.assert_ok(self.run_tool(*args, "-outputs=gnu.o",
                                     "-objcopy=/usr/bin/%sobjcopy" % self.mingw_prefix))
        padded = GFX906_CODE + b"\0" * (-len(GFX906_CODE) % 4)
        for name, device in (("bundled.o", GFX906_CODE), ("stripped.o", padded),
                             ("gnu.o", padded)):
            with self.subTest(name):
                self.assertEqual(self.dump(name, MAGIC + HOST), b"\0" * (1 if device ==
                                                                         GFX906_CODE else 4))
                self.assert_ok(self.run_tool("-type=o", "-unbundle", "-inputs=" + name,
                                             "-targets=%s,%s" % (HOST, GFX906),
                                             "-outputs=host.out,device.out"))
                self.assertEqual(self.read("host.out"), self.read(name))
                self.assertEqual(self.read("device.out"), device)
                rc, out, err = self.run_tool("-type=o", "-list", "-list-format=json",
                                             "-inputs=" + name)
                self.assertEqual((rc, err), (0, ""))
                bundles = json.loads(out)["bundles"]
                self.assertEqual({b["id"]: b["hostPlaceholder"] for b in bundles},
                                 {HOST: True, GFX906: False})


class ObjcopyTest(CoffTestCase):
    """quox-objcopy against MinGW-w64's objcopy: the same sections, flags and bytes."""

    FLAG_NAMES = ["alloc", "load", "noload", "readonly", "debug", "code", "data", "rom",
                  "exclude", "share", "contents", "merge", "strings"]

    def test_every_flag_list_gives_gnu_objcopys_characteristics(self):
        host = self.host_object()
        self.write("payload", b"bundle bytes!")
        lists = [None] + [[name] for name in self.FLAG_NAMES] + [
            list(pair) for pair in itertools.combinations(
                ["alloc", "load", "noload", "readonly", "code", "data", "exclude", "debug"], 2)]
        for flags in lists:
            args = ["--add-section=%s%s=payload" % (MAGIC, GFX906)]
            if flags is not None:
                args.append("--set-section-flags=%s%s=%s" % (MAGIC, GFX906, ",".join(flags)))
            with self.subTest(flags=flags):
                self.compare(host, args)

    def test_many_sections_short_and_long_names(self):
        host = self.host_object()
        args = []
        for i, name in enumerate([".short", "exactly8", MAGIC + HOST, MAGIC + GFX906, ".x"]):
            self.write("p%d" % i, b"x" * i)
            args += ["--add-section=%s=p%d" % (name, i),
                     "--set-section-flags=%s=readonly,exclude" % name]
        self.compare(host, args)

    def test_big_object_input(self):
        self.write("big.s", b".text\n.globl start\nstart: ret\n"
                            b".section .a_long_section_name,\"dr\"\n.byte 7\n")
        self.mingw("as", "-mbig-obj", "-o", "big.o", "big.s")
        self.write("payload", GFX906_CODE)
        self.run_ok(OBJCOPY, "--add-section=%s%s=payload" % (MAGIC, GFX906),
                    "--set-section-flags=%s%s=readonly,exclude" % (MAGIC, GFX906),
                    "big.o", "ours.o")
        out = self.mingw("objdump", "-h", "ours.o").decode()
        self.assertIn("file format pe-bigobj-x86-64", out)
        self.assertIn(MAGIC + GFX906, out)
        self.assertEqual(self.dump("ours.o", MAGIC + GFX906), GFX906_CODE)
        self.assertEqual(self.dump("ours.o", ".a_long_section_name"), b"\7\0\0\0")
        self.assertEqual(self.mingw("nm", "ours.o"), self.mingw("nm", "big.o"))


class I386Test(CoffTestCase):
    """32-bit x86 objects, as MinGW-w64's i686 assembler makes them."""

    mingw_prefix = "i686-w64-mingw32-"
    object_format = "pe-i386"

    def test_i386_host_bundles_and_copies_as_x86_64_does(self):
        self.write("host.s", b".text\n.globl _start\n_start: ret\n"
                             b".data\n.globl _value\n_value: .long 7\n")
        self.mingw("as", "-o", "host.o", "host.s")
        bundled = self.bundle("host.o")
        self.assertEqual([row[0] for row in self.headers(bundled)][-3:],
                         [MAGIC + HOST, MAGIC + GFX906, MAGIC + GFX908])
        self.assertEqual(self.dump(bundled, MAGIC + GFX908), GFX908_CODE)
        self.assertEqual(self.mingw("nm", bundled), self.mingw("nm", "host.o"))
        rc, out, err = self.run_tool("-type=o", "-list", "-inputs=" + bundled)
        self.assertEqual((rc, out.decode(), err), (0, "\n".join([HOST, GFX906, GFX908]) + "\n", ""))
        self.compare("host.o", [
            "--add-section=%s%s=gfx906.bin" % (MAGIC, GFX906),
            "--set-section-flags=%s%s=readonly,exclude" % (MAGIC, GFX906),
            "--add-section=.data2=gfx908.bin"])


if __name__ == "__main__":
    unittest.main()
