#!/usr/bin/env python3
"""End-to-end tests of archive unbundling (-type=a -unbundle).

The input libraries are made the way users make them: host objects compiled by gcc, bundle
sections added by GNU objcopy (one "__BRAMO_OFFLOAD_BUNDLE__<ID>" section per bundle, the
host bundle a single 0 byte), archives made by GNU ar in its several modes, and BSD archives
and damaged archives built here byte by byte. The device archives are checked against GNU
binutils: `ar t` lists the expected members in order, `ar p` gives their exact bytes, GNU
`ar qcsD` of the same files gives the same archive byte for byte, `nm -s` shows the symbol
index and GNU ld links through it.

Run as: python3 tests/test_archive.py --bin-dir <build>/bin
"""

import os
import subprocess
import tempfile
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import BUNDLE_MAGIC, GFX906, GFX908, HOST, TOOL, WorkDirTestCase, binary_bundle

GFX906_XNACK = "hip-amdgcn-amd-amdhsa-gfx906:xnack+"
SM70 = "hip-nvptx64-nvidia-cuda-sm_70"
OPENMP_X86 = "openmp-x86_64-pc-linux-gnu"
EMPTY_ARCHIVE = b"!<arch>\n"
# The host bundle of a bundled object: one 0 byte standing for the whole object.
HOST_PLACEHOLDER = b"\0"


def ar_header(name, size, date=b"0", owner=b"0", group=b"0", mode=b"644", end=b"`\n"):
    return (name.ljust(16) + date.ljust(12) + owner.ljust(6) + group.ljust(6) +
            mode.ljust(8) + str(size).encode().ljust(10) + end)


def ar_member(name_field, data):
    return ar_header(name_field, len(data)) + data + (b"\n" if len(data) % 2 else b"")


def bsd_archive(members):
    """A BSD archive: a "__.SYMDEF SORTED" table, then every member named "#1/NN"."""
    out = EMPTY_ARCHIVE + ar_member(b"#1/20", b"__.SYMDEF SORTED\0\0\0\0" + b"\0" * 8)
    for name, data in members:
        stored = name + b"\0" * (-len(name) % 4)
        out += ar_member(b"#1/%d" % len(stored), stored + data)
    return out


class ArchiveFixtures(WorkDirTestCase):
    """Making input libraries, running the tool on them and checking device archives."""

    def setUp(self):
        super().setUp()
        self.serial = 0

    # Files and fixtures.

    def write(self, name, data):
        """Writes `data` to `name`, making its directories, and returns the name."""
        os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
        super().write(name, data)
        return name

    def check(self, *command, cwd=None):
        result = subprocess.run(list(command), cwd=cwd or self.dir, capture_output=True)
        self.assertEqual(result.returncode, 0, "%s: %s" % (command, result.stderr.decode()))
        return result.stdout

    def compile(self, name, source):
        self.write(name + ".c", source.encode())
        self.check("gcc", "-c", "-o", name, name + ".c")
        return self.read(name)

    def host_object(self, name):
        """A small host object of its own (each one defines a different symbol)."""
        self.serial += 1
        return self.compile(name, "int host_function_%d(void) { return %d; }\n"
                            % (self.serial, self.serial))

    def bundled_object(self, name, bundles):
        """A host object `name` with one bundle section per (ID, bytes), in that order."""
        self.host_object(name)
        for bundle_id, data in bundles:
            payload = self.write(name + ".payload", data)
            section = (BUNDLE_MAGIC + bundle_id.encode()).decode()
            # One section per objcopy run keeps them in the order given.
            self.check("objcopy", "--add-section", section + "=" + payload, name, name)
        return name

    def ar(self, archive, members, flags="rcs"):
        self.check("ar", flags, archive, *members)
        return archive

    # Running the tool.

    def unbundle(self, archive, targets, outputs, *extra, input_bytes=None):
        args = [TOOL, "-type=a", "-unbundle", "-inputs=" + archive,
                "-targets=" + ",".join(targets), "-outputs=" + ",".join(outputs), *extra]
        return subprocess.run(args, cwd=self.dir, capture_output=True, input=input_bytes)

    def assert_success(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")

    def assert_failure(self, result, message):
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(), "%s: error: %s\n" % (TOOL, message))

    def listing(self, archive):
        return self.check("ar", "t", archive).decode().splitlines()

    def assert_archive(self, archive, members):
        """The archive holds exactly `members` ((name, bytes), in order), `ar t` and `ar p`
        agree, and GNU `ar qcsD` of the same files makes the same bytes."""
        self.assertEqual(self.listing(archive), [name for name, _ in members])
        names = [name for name, _ in members]
        for name, data in members:
            if names.count(name) == 1:
                self.assertEqual(self.check("ar", "p", archive, name), data, name)
        peer_dir = tempfile.mkdtemp(dir=self.dir, prefix="peer.")
        files = []
        for i, (name, data) in enumerate(members):
            os.makedirs(os.path.join(peer_dir, str(i)))
            with open(os.path.join(peer_dir, str(i), name), "wb") as f:
                f.write(data)
            files.append(os.path.join(str(i), name))
        self.check("ar", "qcsD", "peer.a", *files, cwd=peer_dir)
        with open(os.path.join(peer_dir, "peer.a"), "rb") as f:
            self.assertEqual(self.read(archive), f.read(), "compared with GNU ar")


class ArchiveUnbundleTest(ArchiveFixtures):
    def two_member_library(self):
        self.bundled_object("a.o", [(HOST, HOST_PLACEHOLDER), (GFX906, b"device code of a")])
        self.bundled_object("b.o", [(HOST, HOST_PLACEHOLDER), (GFX906, b"device code of b!")])
        return self.ar("lib.a", ["a.o", "b.o"])

    def test_device_archive_holds_every_member_code_object_in_order(self):
        lib = self.two_member_library()
        result = self.unbundle(lib, [HOST, GFX906], ["host.a", "hip.a"], "-allow-missing-bundles")
        self.assert_success(result)
        self.assert_archive("hip.a", [("a-hip-amdgcn-amd-amdhsa-gfx906a.bc", b"device code of a"),
                                      ("b-hip-amdgcn-amd-amdhsa-gfx906b.bc", b"device code of b!")])
        # Host bundles are never extracted: the host target gets an archive without members.
        self.assertEqual(self.read("host.a"), EMPTY_ARCHIVE)

    def test_missing_code_objects_fail_in_target_order(self):
        lib = self.two_member_library()
        before = os.listdir(self.dir)
        message = ("no compatible code object found for the target '%s' in heterogeneous "
                   "archive library: lib.a" % HOST)
        # Host first: the run fails before any archive is written.
        self.assert_failure(self.unbundle(lib, [HOST, GFX906], ["host.a", "hip.a"]), message)
        self.assertFalse(os.path.exists(self.path("host.a")))
        self.assertFalse(os.path.exists(self.path("hip.a")))
        # Host last: the hip archive, complete by then, is not left behind either.
        self.assert_failure(self.unbundle(lib, [GFX906, HOST], ["hip.a", "host.a"]), message)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(before))

    def test_code_objects_are_chosen_by_kind_triple_and_processor(self):
        self.bundled_object("k.o", [
            (HOST, HOST_PLACEHOLDER),
            (GFX906, b"plain gfx906"),
            (GFX906_XNACK, b"gfx906 with xnack"),
            ("hipv4-amdgcn-amd-amdhsa-gfx906", b"hipv4 is another kind"),
            ("hip-amdgcn-amd-amdpal-gfx906", b"another os"),
            (OPENMP_X86 + ":ignored", b"openmp, no processor"),
        ])
        lib = self.ar("lib.a", ["k.o"])
        # A triple with an empty environment is compatible with one without it, so this
        # second gfx906 target receives the same code object.
        gfx906_too = "hip-amdgcn-amd-amdhsa--gfx906"
        targets = [GFX906_XNACK, GFX906, gfx906_too, OPENMP_X86, GFX908]
        outputs = ["xnack.a", "gfx906.a", "gfx906too.a", "openmp.a", "gfx908.a"]
        self.assert_success(self.unbundle(lib, targets, outputs, "-allow-missing-bundles"))
        self.assert_archive("xnack.a", [("k-hip-amdgcn-amd-amdhsa-gfx906_xnack+k.bc",
                                         b"gfx906 with xnack")])
        gfx906 = [("k-hip-amdgcn-amd-amdhsa-gfx906k.bc", b"plain gfx906")]
        self.assert_archive("gfx906.a", gfx906)
        self.assert_archive("gfx906too.a", gfx906)
        self.assert_archive("openmp.a", [("k-openmp-x86_64-pc-linux-gnu_ignoredk.o",
                                          b"openmp, no processor")])
        self.assertEqual(self.read("gfx908.a"), EMPTY_ARCHIVE)

    def test_members_without_bundles_contribute_nothing(self):
        self.host_object("plain.o")
        self.write("notes.txt", b"not an object at all\n")
        self.bundled_object("host_only.o", [(HOST, HOST_PLACEHOLDER)])
        self.bundled_object("z.o", [(GFX906, b"z code")])
        lib = self.ar("lib.a", ["plain.o", "notes.txt", "host_only.o", "z.o"])
        self.assert_success(self.unbundle(lib, [GFX906], ["hip.a"]))
        self.assert_archive("hip.a", [("z-hip-amdgcn-amd-amdhsa-gfx906z.bc", b"z code")])

    def test_an_empty_bundle_id_ends_the_walk_over_its_member(self):
        self.bundled_object("e.o", [(GFX906_XNACK, b"before"), ("", b"empty id"),
                                    (GFX906, b"after the empty id")])
        self.bundled_object("f.o", [(GFX906, b"next member")])
        lib = self.ar("lib.a", ["e.o", "f.o"])
        self.assert_success(self.unbundle(lib, [GFX906, GFX906_XNACK], ["hip.a", "xnack.a"]))
        self.assert_archive("hip.a", [("f-hip-amdgcn-amd-amdhsa-gfx906f.bc", b"next member")])
        self.assert_archive("xnack.a", [("e-hip-amdgcn-amd-amdhsa-gfx906_xnack+e.bc", b"before")])

    def test_equal_names_are_kept_and_binary_bundle_members_are_read(self):
        # Two members called a.o (from two directories) with the same bundle ID, and a
        # member that is a binary bundle file rather than an object.
        os.makedirs(self.path("one"))
        os.makedirs(self.path("two"))
        self.bundled_object("one/a.o", [(GFX906, b"first")])
        self.bundled_object("two/a.o", [(GFX906, b"second")])
        self.write("k.bin", binary_bundle([(HOST, b"host bytes"),
                                           (GFX906, b"from a binary bundle")]))
        lib = self.ar("lib.a", ["one/a.o", "two/a.o", "k.bin"], flags="qcs")
        self.assert_success(self.unbundle(lib, [GFX906], ["hip.a"]))
        self.assert_archive("hip.a", [("a-hip-amdgcn-amd-amdhsa-gfx906a.bc", b"first"),
                                      ("a-hip-amdgcn-amd-amdhsa-gfx906a.bc", b"second"),
                                      ("k-hip-amdgcn-amd-amdhsa-gfx906k.bc",
                                       b"from a binary bundle")])

    def test_archives_from_every_gnu_ar_mode_are_read(self):
        long_name = "a_member_name_longer_than_fifteen_bytes.o"
        self.bundled_object(long_name, [(GFX906, b"long")])
        self.bundled_object("s.o", [(GFX906, b"short")])
        expected = [("a_member_name_longer_than_fifteen_bytes-hip-amdgcn-amd-amdhsa-gfx906"
                     "a_member_name_longer_than_fifteen_bytes.bc", b"long"),
                    ("s-hip-amdgcn-amd-amdhsa-gfx906s.bc", b"short")]
        # Plain (real time stamps, owners and modes), with symbol table, without (S), and
        # deterministic (D).
        for flags in ["rc", "rcs", "rcS", "rcsD", "rcSD"]:
            with self.subTest(flags=flags):
                lib = self.ar("lib-%s.a" % flags, [long_name, "s.o"], flags=flags)
                self.assert_success(self.unbundle(lib, [GFX906], ["out.a"]))
                self.assert_archive("out.a", expected)

    def test_bsd_archives_are_read(self):
        self.bundled_object("lib.o", [(SM70, b"cubin bytes")])
        self.bundled_object("x.o", [(SM70, b"x")])
        archive = bsd_archive([(b"dir/lib.o", self.read("lib.o")),
                               (b"name with spaces.o", b"no bundles"),
                               (b"x.o", self.read("x.o"))])
        self.write("bsd.a", archive)
        self.assert_success(self.unbundle("bsd.a", [SM70], ["cuda.a"]))
        # The member's last path component names the device member.
        self.assert_archive("cuda.a", [("lib-hip-nvptx64-nvidia-cuda-sm_70lib.cubin",
                                        b"cubin bytes"),
                                       ("x-hip-nvptx64-nvidia-cuda-sm_70x.cubin", b"x")])

    def test_device_archives_have_a_symbol_index_that_ld_uses(self):
        device = self.compile("device.o", "int device_answer(void) { return 42; }\n")
        self.bundled_object("j.o", [(OPENMP_X86, b"odd")])
        self.bundled_object("k.o", [(HOST, HOST_PLACEHOLDER), (OPENMP_X86, device)])
        lib = self.ar("lib.a", ["j.o", "k.o"])
        self.assert_success(self.unbundle(lib, [OPENMP_X86], ["dev.a"]))
        member = "k-openmp-x86_64-pc-linux-gnuk.o"
        # The odd-sized member ahead of the object moves the offset in the symbol index.
        self.assert_archive("dev.a", [("j-openmp-x86_64-pc-linux-gnuj.o", b"odd"),
                                      (member, device)])
        index = self.check("nm", "-s", "dev.a").decode()
        self.assertIn("Archive index:\ndevice_answer in %s\n" % member, index)
        self.write("main.c", b"int device_answer(void);\n"
                             b"int main(void) { return device_answer(); }\n")
        self.check("gcc", "-o", "prog", "main.c", "dev.a")
        self.assertEqual(subprocess.run([self.path("prog")]).returncode, 42)

    def test_bundle_ids_cannot_name_paths_outside_the_directory(self):
        self.bundled_object("k.o", [(OPENMP_X86 + ":/../../escaped", b"payload")])
        lib = self.ar("lib.a", ["k.o"])
        self.assert_success(self.unbundle(lib, [OPENMP_X86], ["dev.a"]))
        name = "k-openmp-x86_64-pc-linux-gnu__.._.._escapedk.o"
        self.assert_archive("dev.a", [(name, b"payload")])
        os.makedirs(self.path("x/y"))
        self.check("ar", "x", os.path.join("..", "..", "dev.a"), cwd=self.path("x/y"))
        self.assertEqual(os.listdir(self.path("x/y")), [name])
        self.assertEqual(sorted(os.listdir(self.path("x"))), ["y"])

    def test_output_is_deterministic(self):
        device = self.compile("device.o", "int f(void) { return 1; }\n")
        self.bundled_object("k.o", [(OPENMP_X86, device), (GFX906, b"gpu")])
        lib = self.ar("lib.a", ["k.o"], flags="rc")
        first = self.unbundle(lib, [OPENMP_X86, GFX906], ["one.a", "one-hip.a"])
        os.makedirs(self.path("elsewhere"))
        second = self.unbundle(lib, [OPENMP_X86, GFX906],
                               ["elsewhere/two.a", "elsewhere/two-hip.a"])
        self.assert_success(first)
        self.assert_success(second)
        self.assertEqual(self.read("one.a"), self.read("elsewhere/two.a"))
        self.assertEqual(self.read("one-hip.a"), self.read("elsewhere/two-hip.a"))

    def test_empty_archive(self):
        self.write("empty.a", EMPTY_ARCHIVE)
        self.assert_success(self.unbundle("empty.a", [GFX906, HOST], ["1.a", "2.a"],
                                          "-allow-missing-bundles"))
        self.assertEqual(self.read("1.a"), EMPTY_ARCHIVE)
        self.assertEqual(self.read("2.a"), EMPTY_ARCHIVE)
        os.remove(self.path("1.a"))
        self.assert_failure(self.unbundle("empty.a", [GFX906, HOST], ["1.a", "2.a"]),
                            "no compatible code object found for the target '%s' in "
                            "heterogeneous archive library: empty.a" % GFX906)
        self.assertFalse(os.path.exists(self.path("1.a")))

    def test_input_from_standard_input(self):
        lib = self.two_member_library()
        result = self.unbundle("-", [GFX906], ["hip.a"], input_bytes=self.read(lib))
        self.assert_success(result)
        self.assertEqual(self.listing("hip.a"), ["a-hip-amdgcn-amd-amdhsa-gfx906a.bc",
                                                 "b-hip-amdgcn-amd-amdhsa-gfx906b.bc"])

    def test_unreadable_and_foreign_inputs(self):
        self.write("text.a", b"just some text\n")
        self.write("thin.a", b"!<thin>\n" + ar_member(b"a.o/", b"xx"))
        os.makedirs(self.path("adir"))
        cases = [
            ("missing.a", "'missing.a': No such file or directory"),
            ("adir", "'adir': Is a directory"),
            ("text.a", "'text.a': not an archive (it does not begin with \"!<arch>\")"),
            ("thin.a", "'thin.a': thin archives are not supported (their members are kept in "
                       "other files)"),
        ]
        for name, message in cases:
            with self.subTest(input=name):
                self.assert_failure(self.unbundle(name, [GFX906], ["out.a"]), message)
                self.assertFalse(os.path.exists(self.path("out.a")))

    def test_malformed_archives_give_the_reader_error_and_no_output(self):
        self.bundled_object("good.o", [(GFX906, b"good code")])
        good = self.read(self.ar("good.a", ["good.o"], flags="rcSD"))
        good_end = len(good)  # an archive of one member: 8 + 60 + size (+ pad)
        long_table = ar_member(b"//", b"long_member_name_here.o/\n")
        cases = [
            ("stray bytes after the last member", good + b"garbage",
             "member header at offset %d: truncated header (7 of 60 bytes present)" % good_end),
            ("member cut short", good[:-10],
             "member header at offset 8: member size %d exceeds the %d bytes left in the "
             "archive" % (len(good) - 68, len(good) - 78)),
            ("size not decimal", good + ar_header(b"b.o/", 0)[:48] + b"12x".ljust(10) + b"`\n",
             "member header at offset %d: size field '12x' is not a decimal number" % good_end),
            ("missing terminator", good + ar_header(b"b.o/", 1, end=b"``") + b"x\n",
             "member header at offset %d: the header does not end with \"`\\n\"" % good_end),
            ("owner not decimal", good + ar_header(b"b.o/", 1, owner=b"root") + b"x\n",
             "member header at offset %d: owner field 'root' is not a decimal number" % good_end),
            ("long name offset beyond the table", good + long_table + ar_member(b"/99", b"x"),
             "member header at offset %d: long name offset 99 is outside the long-name table "
             "(25 bytes)" % (good_end + len(long_table))),
            ("long name without a table", good + ar_member(b"/0", b"x"),
             "member header at offset %d: long name reference /0 but the archive has no "
             "long-name table" % good_end),
            ("BSD name longer than the member", good + ar_member(b"#1/40", b"short"),
             "member header at offset %d: BSD name length 40 exceeds the member size 5"
             % good_end),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                self.write("bad.a", data)
                self.assert_failure(self.unbundle("bad.a", [GFX906], ["out.a"]),
                                    "'bad.a': malformed archive: " + message)
                self.assertFalse(os.path.exists(self.path("out.a")))

    def test_damaged_archives_never_crash(self):
        self.bundled_object("a.o", [(GFX906, b"a code")])
        self.bundled_object("a_member_name_that_is_long.o", [(GFX906, b"long code")])
        good = self.read(self.ar("lib.a", ["a.o", "a_member_name_that_is_long.o"]))
        # Cut at, and overwrite, every header position and a sample of others.
        headers = [i for i in range(len(good)) if good[i:i + 2] == b"`\n"]
        spots = sorted(set(range(0, len(good), 97)) |
                       {h - 58 + k for h in headers for k in (0, 1, 16, 48, 49, 57, 58)})
        for spot in spots:
            for data in (good[:spot], good[:spot] + b"\xff" + good[spot + 1:]):
                self.write("bad.a", data)
                result = self.unbundle("bad.a", [GFX906], ["out.a"], "-allow-missing-bundles")
                self.assertIn(result.returncode, (0, 1), "spot %d: %s" % (spot, result.stderr))
                if result.returncode == 1:
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertFalse(os.path.exists(self.path("out.a")))
                elif os.path.exists(self.path("out.a")):
                    os.remove(self.path("out.a"))

    def test_write_failures_name_the_output(self):
        lib = self.two_member_library()
        result = self.unbundle(lib, [GFX906], ["no/such/dir/hip.a"])
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.decode().startswith(
            "%s: error: 'no/such/dir/hip.a': " % TOOL), result.stderr)
        if os.path.exists("/dev/full"):
            result = self.unbundle(lib, [GFX906], ["/dev/full"])
            self.assert_failure(result, "'/dev/full': No space left on device")

    def test_output_may_replace_the_input(self):
        lib = self.two_member_library()
        self.assert_success(self.unbundle(lib, [GFX906], [lib]))
        self.assertEqual(self.listing(lib), ["a-hip-amdgcn-amd-amdhsa-gfx906a.bc",
                                             "b-hip-amdgcn-amd-amdhsa-gfx906b.bc"])

    def test_a_large_input_may_be_replaced_or_overwritten_through_a_link(self):
        # Code objects are copied from the input's file when the device archive is written;
        # an output that is the input, by its name or through a link, must not lose them.
        code = [bytes((i * 7 + k) % 251 for i in range(300 * 1024)) for k in range(2)]
        expected = [("a-hip-amdgcn-amd-amdhsa-gfx906a.bc", code[0]),
                    ("b-hip-amdgcn-amd-amdhsa-gfx906b.bc", code[1])]
        for output in ("lib.a", "link.a"):
            with self.subTest(output=output):
                for name in ("lib.a", "link.a"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))
                self.bundled_object("a.o", [(HOST, HOST_PLACEHOLDER), (GFX906, code[0])])
                self.bundled_object("b.o", [(HOST, HOST_PLACEHOLDER), (GFX906, code[1])])
                lib = self.ar("lib.a", ["a.o", "b.o"])
                os.symlink("lib.a", self.path("link.a"))
                self.assert_success(self.unbundle(lib, [GFX906], [output]))
                self.assertTrue(os.path.islink(self.path("link.a")))
                self.assert_archive(lib, expected)


if __name__ == "__main__":
    unittest.main()
