#!/usr/bin/env python3
"""End-to-end tests of -embedded: the bundle files that programs, shared libraries and object
files carry in their sections, listed, unbundled into device archives and verified.

The fixtures are built as a fat binary's build makes them: binary bundle files (two made here
byte for byte, one compressed by the tool into the indexed envelope, and a first-version
envelope kept in tests/fixtures), embedded with .incbin in an assembler file at a
page alignment, and linked by gcc into a program and a shared library. Where each bundle lies
is found in the linked file by its bytes and confirmed against GNU readelf's section headers;
device archives are checked with GNU ar (`ar t`, `ar p`, and `ar qcsD` of the same members).

Run as: python3 tests/test_embedded.py --bin-dir <build>/bin
"""

import json
import os
import struct
import subprocess
import unittest

from e2e import GFX906, HOST, TOOL, binary_bundle, index_entries
from test_archive import EMPTY_ARCHIVE, ArchiveFixtures

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
GFX90A = "hip-amdgcn-amd-amdhsa-gfx90a"
GFX908 = "hip-amdgcn-amd-amdhsa-gfx908"
HIPV4_GFX908 = "hipv4-amdgcn-amd-amdhsa-gfx908"
OPENMP = "openmp-x86_64-pc-linux-gnu"
SECTION = ".bramo_fatbin"

# (ID, code object) of each bundle file.
A = [(HOST, b"host part of a"), (GFX906, b"a for gfx906"), (GFX90A, b"a for gfx90a")]
B = [(HOST, b"host part of b"), (GFX906, b"b for gfx906")]
C = [(HOST, b"host part of c"), (GFX90A, b"c for gfx90a"), (HIPV4_GFX908, b"c for gfx908")]


def layout(entries, align=1):
    """(offset, size) of each bundle in binary_bundle(entries, align)."""
    pos = 32 + sum(24 + len(i) for i, _ in entries)
    out = []
    for _, data in entries:
        pos = (pos + align - 1) // align * align
        out.append((pos, len(data)))
        pos += len(data)
    return out


def embedding_source(files):
    """An assembler file that embeds `files` in SECTION, each at a 4096-byte alignment."""
    lines = ['  .section %s,"a",@progbits' % SECTION]
    for name in files:
        lines += ["  .p2align 12", '  .incbin "%s"' % name]
    lines.append('  .section .note.GNU-stack,"",@progbits')
    return ("\n".join(lines) + "\n").encode()


class EmbeddedFixtures(ArchiveFixtures):
    def setUp(self):
        super().setUp()
        self.plain_a = binary_bundle(A)
        self.plain_b = binary_bundle(B, align=8)
        self.write("a.bc", self.plain_a)
        self.write("b.bc", self.plain_b)
        # The compressed one is the tool's own -compress of the same bundles.
        for i, (_, data) in enumerate(C):
            self.write("c%d" % i, data)
        self.tool("-type=bc", "-compress", "-inputs=c0,c1,c2", "-outputs=c.bc",
                  "-targets=" + ",".join(i for i, _ in C))
        self.packed_c = self.read("c.bc")

    def tool(self, *args):
        result = subprocess.run([TOOL, *args], cwd=self.dir, capture_output=True)
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""), args)
        return result.stdout

    def run_tool(self, *args):
        return subprocess.run([TOOL, *args], cwd=self.dir, capture_output=True)

    def program(self):
        """app: a program carrying a, b and c."""
        self.write("app.s", embedding_source(["a.bc", "b.bc", "c.bc"]))
        self.write("main.c", b"int main(void) { return 0; }\n")
        self.check("gcc", "-o", "app", "main.c", "app.s")
        return "app"

    def library(self):
        """libk.so: a shared library carrying b and c."""
        self.write("lib.s", embedding_source(["b.bc", "c.bc"]))
        self.write("k.c", b"int k(void) { return 1; }\n")
        self.check("gcc", "-shared", "-fPIC", "-o", "libk.so", "k.c", "lib.s")
        return "libk.so"

    def section_range(self, name):
        """SECTION's file offset and size as GNU readelf reports them."""
        out = self.check("readelf", "-S", "-W", name).decode()
        for line in out.splitlines():
            fields = line.replace("[ ", "[").split()
            if len(fields) > 5 and fields[1] == SECTION:
                return int(fields[4], 16), int(fields[5], 16)
        self.fail("no section %s in %s" % (SECTION, name))

    def offsets(self, name, bundles):
        """Where each of `bundles` (bytes) lies in the file `name`, each inside SECTION."""
        data = self.read(name)
        start, size = self.section_range(name)
        found = []
        for bundle in bundles:
            at = data.find(bundle)
            self.assertGreaterEqual(at, start)
            self.assertLessEqual(at + len(bundle), start + size)
            found.append(at)
        return found


class Listing(EmbeddedFixtures):
    def test_plain_listing_names_each_bundle_id_once_in_order_of_first_appearance(self):
        ids = lambda *files: "".join(i + "\n" for i in dict.fromkeys(
            i for f in files for i, _ in f)).encode()
        rows = [(self.program, ids(A, B, C)), (self.library, ids(B, C))]
        for make, expected in rows:
            name = make()
            with self.subTest(name=name):
                self.assertEqual(self.tool("-type=bc", "-list", "-embedded", "-inputs=" + name),
                                 expected)

    def test_relocatable_object_lists_its_section(self):
        self.write("k.s", embedding_source(["a.bc", "c.bc"]))
        self.check("as", "-o", "k.o", "k.s")
        self.assertEqual(self.tool("-type=bc", "-list", "-embedded", "-inputs=k.o"),
                         ("%s\n%s\n%s\n%s\n" % (HOST, GFX906, GFX90A, HIPV4_GFX908)).encode())

    def test_json_gives_every_bundle_with_its_section_file_offset_and_size(self):
        name = self.program()
        text = self.tool("-type=bc", "-list", "-embedded", "-list-format=json",
                         "-inputs=" + name).decode()
        document = json.loads(text)
        self.assertEqual(text, json.dumps(document, indent=2, ensure_ascii=False) + "\n")
        self.assertEqual((document["file"], document["type"], document["form"], document["size"]),
                         (name, "bc", "embedded", len(self.read(name))))
        # Each bundle where it is stored: in the plain files by their layout, in the indexed
        # envelope its frame as the index gives it, with the frame's and the contents' sizes.
        frames = index_entries(self.packed_c)
        files = [
            (self.plain_a, [(i, o, s, None) for (i, _), (o, s) in zip(A, layout(A))]),
            (self.plain_b, [(i, o, s, None) for (i, _), (o, s) in zip(B, layout(B, 8))]),
            (self.packed_c, [(e["id"], e["offset"], e["frame"],
                              {"size": e["frame"], "uncompressedSize": len(data)})
                             for e, (_, data) in zip(frames, C)]),
        ]
        offsets = self.offsets(name, [f[0] for f in files])
        self.assertEqual(len(document["embeddedBundles"]), len(files))
        for got, (bytes_, bundles), offset in zip(document["embeddedBundles"], files, offsets):
            with self.subTest(offset=offset):
                self.assertEqual((got["section"], got["offset"], got["size"], got["form"],
                                  got["compressed"]),
                                 (SECTION, offset, len(bytes_), "binary", None))
                self.assertEqual([(b["id"], b["offset"], b["size"], b["compressed"])
                                  for b in got["bundles"]], bundles)

    def test_table_heads_each_embedded_bundle_with_its_place(self):
        name = self.library()
        table = self.tool("-type=bc", "-list", "-embedded", "-list-format=table",
                          "-inputs=" + name).decode()
        b, c = self.offsets(name, [self.plain_b, self.packed_c])
        groups = [line for line in table.splitlines() if line.startswith("embedded")]
        # The indexed envelope's bundles are compressed each on its own, not the file.
        self.assertEqual(groups, [
            "embedded in section %s at byte %d, %d bytes:" % (SECTION, b, len(self.plain_b)),
            "embedded in section %s at byte %d, %d bytes:" % (SECTION, c, len(self.packed_c))])
        self.assertEqual(table.count("\n"), 1 + 2 + 2 * (len(B) + len(C)))

    def test_programs_holding_the_magic_as_a_string_list_nothing(self):
        # The tool's own program holds both magics among its strings.
        with open(TOOL, "rb") as f:
            data = f.read()
        self.assertTrue(b"__BRAMO_OFFLOAD_BUNDLE__" in data and b"\x89BRAMOZ\n" in data)
        self.assertEqual(self.tool("-type=bc", "-list", "-embedded", "-inputs=" + TOOL), b"")
        document = json.loads(self.tool("-type=bc", "-list", "-embedded", "-list-format=json",
                                        "-inputs=" + TOOL))
        self.assertEqual(document["embeddedBundles"], [])


class Unbundling(EmbeddedFixtures):
    def unbundle(self, name, targets, outputs, *extra):
        return self.run_tool("-type=bc", "-unbundle", "-embedded", "-inputs=" + name,
                             "-targets=" + ",".join(targets), "-outputs=" + ",".join(outputs),
                             *extra)

    def test_one_device_archive_per_target_one_member_per_bundle_in_file_order(self):
        name = self.program()
        a, b, c = self.offsets(name, [self.plain_a, self.plain_b, self.packed_c])
        member = lambda offset, target: "%s@%d-%s.bc" % (name, offset, target)
        rows = [
            ([], {GFX906: [(member(a, GFX906), b"a for gfx906"),
                           (member(b, GFX906), b"b for gfx906")],
                  GFX90A: [(member(a, GFX90A), b"a for gfx90a"),
                           (member(c, GFX90A), b"c for gfx90a")],
                  GFX908: []}),
            # Under target-ID matching hip and hipv4 are alike.
            (["-match=target-id"], {GFX908: [(member(c, HIPV4_GFX908), b"c for gfx908")]}),
        ]
        for extra, archives in rows:
            with self.subTest(extra=extra):
                targets = list(archives)
                outputs = ["%d.a" % i for i in range(len(targets))]
                self.assert_success(self.unbundle(name, targets, outputs,
                                                  "-allow-missing-bundles", *extra))
                for output, target in zip(outputs, targets):
                    if archives[target]:
                        self.assert_archive(output, archives[target])
                    else:
                        self.assertEqual(self.read(output), EMPTY_ARCHIVE)

    def test_a_target_without_code_fails_and_leaves_every_output_as_it_was(self):
        name = self.library()
        self.write("old.a", b"old")
        for targets, missing in (([GFX906, OPENMP], OPENMP), ([HOST, GFX906], HOST)):
            with self.subTest(targets=targets):
                self.assert_failure(
                    self.unbundle(name, targets, ["new.a", "old.a"]),
                    "no compatible code object found for the target '%s' in the bundles "
                    "embedded in %s" % (missing, name))
                self.assertFalse(os.path.exists(self.path("new.a")))
                self.assertEqual(self.read("old.a"), b"old")

    def test_check_input_archive_judges_each_embedded_bundle_file_as_a_member(self):
        self.write("w.bc", binary_bundle([(HOST, b"host"), (GFX906 + ":xnack+:sramecc-", b"d")]))
        self.write("w.s", ('  .section %s,"a",@progbits\n  .incbin "w.bc"\n' % SECTION).encode())
        self.check("as", "-o", "w.o", "w.s")
        at = self.read("w.o").find(self.read("w.bc"))
        self.assert_success(self.unbundle("w.o", [GFX906], ["w.a"], "-allow-missing-bundles"))
        os.remove(self.path("w.a"))
        self.assert_failure(
            self.unbundle("w.o", [GFX906], ["w.a"], "-allow-missing-bundles",
                          "-check-input-archive"),
            "'w.o(%s at byte %d)': bundle ID '%s:xnack+:sramecc-' lists feature 'sramecc' out "
            "of alphabetical order" % (SECTION, at, GFX906))
        self.assertFalse(os.path.exists(self.path("w.a")))


class Verification(EmbeddedFixtures):
    def damaged(self, name, at, change):
        """A copy of `name` with `change(bytes)` written at file offset `at`."""
        data = bytearray(self.read(name))
        at, replacement = change(data, at)
        data[at:at + len(replacement)] = replacement
        return self.write("damaged-" + name, bytes(data))

    def test_sound_files_pass_and_each_damage_is_named_by_file_section_and_offset(self):
        program, library = self.program(), self.library()
        for name in (program, library):
            result = self.run_tool("-type=bc", "-verify", "-embedded", "-inputs=" + name)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

        a, b, c = self.offsets(program, [self.plain_a, self.plain_b, self.packed_c])
        # The second entry of a: its size field, and the first byte of its ID.
        size_field = 32 + 24 + len(HOST) + 8
        id_byte = 32 + 24 + len(HOST) + 24
        section_start, section_size = self.section_range(program)
        to_end = section_start + section_size - a
        gfx90a_frame = index_entries(self.packed_c)[1]
        frame_end = gfx90a_frame["offset"] + gfx90a_frame["frame"]
        damaged_gfx90a = ("'damaged-app(%s at byte %d)': damaged compressed bundle '%s': the "
                          "contents do not match the hash in the index" % (SECTION, c, GFX90A))
        # (label, bundle file, change, -verify's finding, [(arguments, error or None)]): each
        # run of the last list fails with that error and leaves no output, or succeeds.
        rows = [
            # Listing reads the index alone; unbundling a damaged bundle fails, and one of the
            # other, sound bundles of the same envelope still unbundles.
            ("the last bytes of a compressed bundle's frame", c,
             lambda d, at: (at + frame_end - 3, bytes([d[at + frame_end - 3] ^ 1])),
             "'damaged-app(%s at byte %d)': index entry 2: damaged compressed bundle '%s': the "
             "contents do not match the hash in the index" % (SECTION, c, GFX90A),
             [(["-list"], None),
              (["-unbundle", "-targets=" + GFX90A, "-outputs=x.a"], damaged_gfx90a),
              (["-unbundle", "-targets=" + GFX908, "-outputs=x.a", "-match=target-id"],
               None)]),
            ("a size beyond the section", a,
             lambda d, at: (at + size_field, struct.pack("<Q", 1 << 40)),
             "'damaged-app(%s at byte %d)': header entry 2 of 3: bundle '%s' at offset %d with "
             "size %d reaches beyond the end of the section (%d bytes from the magic)"
             % (SECTION, a, GFX906, layout(A)[1][0], 1 << 40, to_end),
             # Listing and unbundling refuse the file rather than pass a bundle over.
             [(args, "'damaged-app(%s at byte %d)': damaged bundle: header entry 2 of 3: bundle "
                     "'%s' at offset %d with size %d reaches beyond the end of the section (%d "
                     "bytes from the magic)" % (SECTION, a, GFX906, layout(A)[1][0], 1 << 40,
                                                to_end))
              for args in (["-list"], ["-unbundle", "-targets=" + GFX90A, "-outputs=x.a"])]),
            ("an ID that names no target", a, lambda d, at: (at + id_byte, b"x"),
             "'damaged-app(%s at byte %d)': bundle 'xip-amdgcn-amd-amdhsa-gfx906' at byte %d: "
             "the ID is no valid target: unknown offloading kind 'xip'" % (SECTION, a,
                                                                       layout(A)[1][0]),
             []),
        ]
        for label, at, change, finding, runs in rows:
            with self.subTest(label):
                name = self.damaged(program, at, change)
                result = self.run_tool("-type=bc", "-verify", "-embedded",
                                       "-inputs=%s,%s" % (library, name))
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (1, b"", "%s: error: %s\n" % (TOOL, finding)))
                for args, error in runs:
                    run = self.run_tool("-type=bc", "-embedded", "-inputs=" + name, *args)
                    if error is None:
                        self.assertEqual((run.returncode, run.stderr), (0, b""), args)
                    else:
                        self.assert_failure(run, error)
                        self.assertFalse(os.path.exists(self.path("x.a")))
                    if os.path.exists(self.path("x.a")):
                        os.remove(self.path("x.a"))

    def test_first_version_envelopes_embedded_read_in_every_mode(self):
        # A compressed bundle as earlier releases wrote it, kept byte for byte, beside the
        # indexed envelope of today's -compress.
        with open(os.path.join(FIXTURES, "envelope-v1", "bundle.bc"), "rb") as f:
            old = f.read()
        with open(os.path.join(FIXTURES, "envelope-v1", "gfx908.bin"), "rb") as f:
            gfx908_code = f.read()
        self.write("old.bc", old)
        self.write("mixed.s", embedding_source(["old.bc", "c.bc"]))
        self.write("main.c", b"int main(void) { return 0; }\n")
        self.check("gcc", "-o", "mixed", "main.c", "mixed.s")
        o, c = self.offsets("mixed", [old, self.packed_c])
        self.assertEqual(self.tool("-type=bc", "-list", "-embedded", "-inputs=mixed").decode(),
                         "".join(i + "\n" for i in (HOST, GFX906, GFX908, GFX90A, HIPV4_GFX908)))
        document = json.loads(self.tool("-type=bc", "-list", "-embedded", "-list-format=json",
                                        "-inputs=mixed"))
        self.assertEqual([(b["offset"], b["compressed"] and b["compressed"]["size"])
                          for b in document["embeddedBundles"]],
                         [(o, len(old)), (c, None)])
        self.assert_success(self.run_tool("-type=bc", "-verify", "-embedded", "-inputs=mixed"))
        self.assert_success(self.run_tool("-type=bc", "-unbundle", "-embedded", "-inputs=mixed",
                                          "-targets=" + GFX908, "-outputs=908.a"))
        self.assert_archive("908.a", [("mixed@%d-%s.bc" % (o, GFX908), gfx908_code)])

        # Its hash, in the envelope's header, damaged: every mode names it.
        data = bytearray(self.read("mixed"))
        data[o + 32] ^= 1
        self.write("damaged", bytes(data))
        message = ("'damaged(%s at byte %d)': damaged compressed bundle: the contents do not "
                   "match the hash in the header" % (SECTION, o))
        for args in (["-list"], ["-unbundle", "-targets=" + GFX908, "-outputs=x.a"]):
            self.assert_failure(self.run_tool("-type=bc", "-embedded", "-inputs=damaged", *args),
                                message)
        self.assertFalse(os.path.exists(self.path("x.a")))
        result = self.run_tool("-type=bc", "-verify", "-embedded", "-inputs=damaged")
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "%s: error: %s\n" % (TOOL, message)))

    def test_warnings_name_the_place_with_a_long_section_name_cut(self):
        # A bundle whose second ID lacks a feature's sign, in a section whose name is 301
        # bytes long: one warning line, exit 0, the name cut as every name read from a file.
        section = "." + "s" * 300
        entries = [(HOST, b"host"), (GFX906 + ":xnack", b"device")]
        self.write("w.bc", binary_bundle(entries))
        self.write("w.s", ('  .section %s,"a",@progbits\n  .incbin "w.bc"\n' % section).encode())
        self.check("as", "-o", "w.o", "w.s")
        at = self.read("w.o").find(self.read("w.bc"))
        result = self.run_tool("-type=bc", "-verify", "-embedded", "-inputs=w.o")
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()), (
            0, b"", "%s: warning: 'w.o(%s... (301 bytes) at byte %d)': byte %d: bundle ID "
            "'%s:xnack' has the malformed feature 'xnack' (a name and '+' or '-')\n"
            % (TOOL, section[:200], at, layout(entries)[1][0], GFX906)))

    def test_a_file_without_embedded_bundles_is_a_finding(self):
        self.write("main.c", b"int main(void) { return 0; }\n")
        self.check("gcc", "-o", "plain", "main.c")
        result = self.run_tool("-type=bc", "-verify", "-embedded", "-inputs=plain")
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "%s: error: 'plain': the file holds no embedded bundles\n" % TOOL))


class CoffObjects(EmbeddedFixtures):
    """COFF objects that MinGW-w64's objcopy makes of a bundle file: one section, number 0."""

    def test_a_bundle_in_the_only_section_lists_unbundles_and_verifies(self):
        rows = [("x86_64-w64-mingw32-", "pe-x86-64", "i386:x86-64", "a.bc", self.plain_a, A),
                ("i686-w64-mingw32-", "pe-i386", "i386", "c.bc", self.packed_c, C)]
        for prefix, target, machine, source, bundle, entries in rows:
            with self.subTest(target):
                self.check(prefix + "objcopy", "-I", "binary", "-O", target, "-B", machine,
                           source, "k.obj")
                out = self.check(prefix + "objdump", "-h", "k.obj").decode()
                # One section, .data, whose raw data lies where objdump says.
                section = [line.split() for line in out.splitlines()
                           if line.split()[:2] == ["0", ".data"]]
                self.assertEqual(len(section), 1, out)
                offset = int(section[0][5], 16)
                self.assertEqual(self.read("k.obj")[offset:offset + len(bundle)], bundle)
                self.assertEqual(self.tool("-type=bc", "-list", "-embedded", "-inputs=k.obj"),
                                 "".join(i + "\n" for i, _ in entries).encode())
                document = json.loads(self.tool("-type=bc", "-list", "-embedded",
                                                "-list-format=json", "-inputs=k.obj"))
                self.assertEqual([(b["section"], b["offset"], b["size"])
                                  for b in document["embeddedBundles"]],
                                 [(".data", offset, len(bundle))])
                self.assert_success(self.run_tool("-type=bc", "-verify", "-embedded",
                                                  "-inputs=k.obj"))
                device, code = entries[1]
                self.assert_success(self.run_tool("-type=bc", "-unbundle", "-embedded",
                                                  "-inputs=k.obj", "-targets=" + device,
                                                  "-outputs=k.a"))
                self.assert_archive("k.a", [("k.obj@%d-%s.bc" % (offset, device), code)])


class PeImages(EmbeddedFixtures):
    """Programs and DLLs that MinGW-w64's gcc links with bundle files in a section of their
    own: PE images, read for their sections (raw data pointers are file offsets)."""

    def image_section(self, prefix, image):
        """The file offset and size of SECTION in `image`, as MinGW-w64's objdump says."""
        out = self.check(prefix + "objdump", "-h", image).decode()
        for line in out.splitlines():
            fields = line.split()
            if len(fields) > 5 and fields[1] == SECTION:
                return int(fields[5], 16), int(fields[2], 16)
        self.fail("no section %s in %s" % (SECTION, image))

    def test_programs_and_dlls_list_unbundle_and_verify(self):
        source = embedding_source(["a.bc", "c.bc"]).replace(b',"a",@progbits', b',"dr"')
        source = source.replace(b'  .section .note.GNU-stack,"",@progbits\n', b"")
        self.write("fatbin.s", source)
        self.write("main.c", b"int main(void) { return 0; }\n")
        # MinGW-w64's i686 tools here are binutils alone: ld links the program on its own.
        self.write("start.s", b".text\n.globl _start\n_start: ret\n")
        rows = [("x86_64-w64-mingw32-", "app.exe",
                 [["gcc", "-o", "app.exe", "main.c", "fatbin.s"]]),
                ("x86_64-w64-mingw32-", "lib.dll",
                 [["gcc", "-shared", "-o", "lib.dll", "main.c", "fatbin.s"]]),
                ("i686-w64-mingw32-", "app32.exe",
                 [["as", "-o", "start.o", "start.s"], ["as", "-o", "fatbin.o", "fatbin.s"],
                  ["ld", "--enable-long-section-names", "-e", "_start", "-o", "app32.exe",
                   "start.o", "fatbin.o"]])]
        for prefix, image, commands in rows:
            with self.subTest(image):
                for command in commands:
                    self.check(prefix + command[0], *command[1:])
                start, size = self.image_section(prefix, image)
                data = self.read(image)
                a, c = data.find(self.plain_a), data.find(self.packed_c)
                self.assertTrue(start <= a < c and c + len(self.packed_c) <= start + size)
                self.assertEqual(self.tool("-type=bc", "-list", "-embedded", "-inputs=" + image),
                                 "".join(i + "\n" for i in dict.fromkeys(
                                     i for i, _ in A + C)).encode())
                document = json.loads(self.tool("-type=bc", "-list", "-embedded",
                                                "-list-format=json", "-inputs=" + image))
                self.assertEqual([(b["section"], b["offset"], b["size"])
                                  for b in document["embeddedBundles"]],
                                 [(SECTION, a, len(self.plain_a)),
                                  (SECTION, c, len(self.packed_c))])
                self.assert_success(self.run_tool("-type=bc", "-verify", "-embedded",
                                                  "-inputs=" + image))
                self.assert_success(self.run_tool("-type=bc", "-unbundle", "-embedded",
                                                  "-inputs=" + image, "-targets=" + GFX90A,
                                                  "-outputs=90a.a"))
                member = lambda offset: "%s@%d-%s.bc" % (image, offset, GFX90A)
                self.assert_archive("90a.a", [(member(a), b"a for gfx90a"),
                                              (member(c), b"c for gfx90a")])

    def test_an_image_is_no_host_to_bundle_into(self):
        self.write("main.c", b"int main(void) { return 0; }\n")
        self.check("x86_64-w64-mingw32-gcc", "-o", "app.exe", "main.c")
        self.write("code", b"device code")
        self.assert_failure(
            self.run_tool("-type=o", "-targets=host-x86_64-w64-windows-gnu," + GFX906,
                          "-inputs=app.exe,code", "-outputs=out.o"),
            "'app.exe': cannot add sections to a COFF file with an optional header (an "
            "executable image rather than an object)")
        self.assertFalse(os.path.exists(self.path("out.o")))


class Refusals(EmbeddedFixtures):
    def test_inputs_and_options_it_does_not_take(self):
        self.write("notes.txt", b"no object file\n")
        rows = [
            (["-type=bc", "-list", "-embedded", "-inputs=notes.txt"],
             "'notes.txt': not an object file"),
            (["-type=o", "-list", "-embedded", "-inputs=notes.txt"],
             "-embedded is only valid with -type=bc, the form that is embedded"),
            (["-type=bc", "-embedded", "-inputs=a.bc", "-targets=" + HOST, "-outputs=o.bc"],
             "-embedded is only valid for -list, -unbundle and -verify"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.assert_failure(self.run_tool(*args), message)
        self.assertFalse(os.path.exists(self.path("o.bc")))


if __name__ == "__main__":
    unittest.main()
