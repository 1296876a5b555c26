#!/usr/bin/env python3
"""End-to-end tests of bundling, unbundling and listing with the binary and text forms.

Each test runs the built bramo-offload-bundler as a user would, in its own temporary
directory, and compares exact bytes, messages and exit statuses. Usage:
    python3 tests/test_bundle.py --bin-dir <build>/bin
"""

import errno
import os
import struct
import subprocess
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import BUNDLE_MAGIC, GFX906, GFX908, HOST, ToolTestCase, binary_bundle, text_bundle

OPENMP = "openmp-x86_64-unknown-linux-gnu"  # 31 bytes
HIPV4 = "hipv4-amdgcn-amd-amdhsa-gfx906"


class BundlerTest(ToolTestCase):
    def assert_error(self, result, message):
        rc, out, err = result
        self.assertEqual(rc, 1)
        self.assertEqual(err, f"{self.tool}: error: {message}\n")
        return out

    def bundle(self, file_type, targets, inputs, output="out", *extra):
        return self.run_tool(f"-type={file_type}", "-targets=" + ",".join(targets),
                             "-inputs=" + ",".join(inputs), f"-outputs={output}", *extra)

    def unbundle(self, file_type, targets, outputs, input_name="out", *extra):
        return self.run_tool(f"-type={file_type}", "-unbundle", "-targets=" + ",".join(targets),
                             f"-inputs={input_name}", "-outputs=" + ",".join(outputs), *extra)

    def list_ids(self, file_type, input_name="out", stdin=None):
        return self.run_tool(f"-type={file_type}", "-list", f"-inputs={input_name}", stdin=stdin)


def file_error(name, code):
    return f"'{name}': {os.strerror(code)}"


class BinaryFormatTest(BundlerTest):
    def test_single_bundle_layout(self):
        contents = bytes(range(100))
        self.write("h", contents)
        self.assert_ok(self.bundle("bc", [HOST], ["h"]))
        data = self.read("out")
        self.assertEqual(len(data), 185)
        self.assertEqual(data[:24], BUNDLE_MAGIC)
        self.assertEqual(data[24:56].hex(" "),
                         "01 00 00 00 00 00 00 00 55 00 00 00 00 00 00 00 "
                         "64 00 00 00 00 00 00 00 1d 00 00 00 00 00 00 00")
        self.assertEqual(data[56:85], HOST.encode())
        self.assertEqual(data[85:], contents)

    def test_two_bundles_at_each_alignment(self):
        host, device = b"H" * 100, b"D" * 50
        self.write("h", host)
        self.write("d", device)
        for align, offsets, length in [(1, (140, 240), 290), (16, (144, 256), 306),
                                       (4096, (4096, 8192), 8242)]:
            with self.subTest(align=align):
                self.assert_ok(self.bundle("bc", [HOST, OPENMP], ["h", "d"], "out",
                                           f"-bundle-align={align}"))
                data = self.read("out")
                self.assertEqual(data, binary_bundle([(HOST, host), (OPENMP, device)], align))
                self.assertEqual(len(data), length)
                self.assertEqual(struct.unpack_from("<Q", data, 32)[0], offsets[0])
                self.assertEqual(struct.unpack_from("<Q", data, 32 + 24 + 29)[0], offsets[1])
                self.assert_ok(self.unbundle("bc", [OPENMP, HOST], ["d2", "h2"]))
                self.assertEqual((self.read("h2"), self.read("d2")), (host, device))

    def test_binary_types_round_trip_and_list(self):
        inputs = {HOST: b"\x00host\xffbytes\n", GFX906: b"", GFX908: bytes(range(256)) * 9}
        for name, data in zip("abc", inputs.values()):
            self.write(name, data)
        for file_type in ["bc", "gch", "ast", "o"]:
            with self.subTest(type=file_type):
                self.assert_ok(self.bundle(file_type, list(inputs), ["a", "b", "c"]))
                self.assertEqual(self.read("out"), binary_bundle(list(inputs.items())))
                rc, out, err = self.list_ids(file_type)
                self.assertEqual((rc, out, err), (0, ("\n".join(inputs) + "\n").encode(), ""))
                self.assert_ok(self.unbundle(file_type, list(inputs), ["x", "y", "z"]))
                self.assertEqual([self.read(n) for n in "xyz"], list(inputs.values()))

    def test_host_input_need_not_come_first(self):
        self.write("d", b"device")
        self.write("h", b"host")
        self.assert_ok(self.bundle("bc", [GFX906, HOST], ["d", "h"]))
        self.assertEqual(self.read("out"), binary_bundle([(GFX906, b"device"), (HOST, b"host")]))

    def test_only_hip_targets_bundle_without_host(self):
        self.write("a", b"A")
        self.write("b", b"BB")
        self.assert_ok(self.bundle("bc", [GFX906, HIPV4], ["a", "b"]))
        self.assertEqual(self.read("out"), binary_bundle([(GFX906, b"A"), (HIPV4, b"BB")]))

    def test_empty_last_input_survives_alignment(self):
        # The file is lengthened to the empty bundle's offset, so it is found again.
        self.write("h", b"xyz")
        self.write("e", b"")
        self.assert_ok(self.bundle("bc", [HOST, GFX906], ["h", "e"], "out", "-bundle-align=4096"))
        self.assertEqual(len(self.read("out")), 8192)
        self.assertEqual(self.list_ids("bc")[1], f"{HOST}\n{GFX906}\n".encode())
        self.assert_ok(self.unbundle("bc", [HOST, GFX906], ["h2", "e2"]))
        self.assertEqual((self.read("h2"), self.read("e2")), (b"xyz", b""))

    def test_listing_prints_ids_unchanged(self):
        # IDs the tool would never write, in a header made by hand: a newline, an empty ID
        # and a duplicate (listed once, at its first place).
        ids = [b"one\ntwo", b"", b"dup", b"dup"]
        header = BUNDLE_MAGIC + struct.pack("<Q", len(ids))
        size = 32 + sum(24 + len(i) for i in ids)
        for i in ids:
            header += struct.pack("<QQQ", size, 1, len(i)) + i
        self.write("hand", header + b"X")
        rc, out, err = self.list_ids("bc", "hand")
        self.assertEqual((rc, out, err), (0, b"one\ntwo\n\ndup\n", ""))

    def test_not_a_bundle_lists_nothing(self):
        for name, data in [("short", b"__BRAMO"), ("plain", b"just bytes " * 10),
                           ("off", b"__BRAMO_OFFLOAD_BUNDLE_-" + b"\1" + b"\0" * 40),
                           ("empty", b"")]:
            with self.subTest(name=name):
                self.write(name, data)
                self.assertEqual(self.list_ids("bc", name), (0, b"", ""))


class TextFormatTest(BundlerTest):
    def test_round_trips_with_each_comment_text(self):
        inputs = [(HOST, b"int host;\n"), (GFX906, b"no final newline"), (GFX908, b"")]
        for name, (_, data) in zip("abc", inputs):
            self.write(name, data)
        for file_type, comment in [("s", b"#"), ("d", b"#"), ("i", b"//"), ("ii", b"//"),
                                   ("cui", b"//"), ("qx", b";")]:
            with self.subTest(type=file_type):
                self.assert_ok(self.bundle(file_type, [t for t, _ in inputs], ["a", "b", "c"]))
                self.assertEqual(self.read("out"), text_bundle(inputs, comment))
                rc, out, _ = self.list_ids(file_type)
                self.assertEqual((rc, out), (0, f"{HOST}\n{GFX906}\n{GFX908}\n".encode()))
                self.assert_ok(self.unbundle(file_type, [GFX908, HOST, GFX906], ["z", "x", "y"]))
                self.assertEqual([self.read(n) for n in "xyz"], [d for _, d in inputs])

    def test_documented_assembler_example(self):
        self.write("h", b"mov\n")
        self.assert_ok(self.bundle("s", [HOST], ["h"]))
        self.assertEqual(self.read("out").split(b"\n"),
                         [b"", f"# __BRAMO_OFFLOAD_BUNDLE____START__ {HOST}".encode(), b"mov", b"",
                          f"# __BRAMO_OFFLOAD_BUNDLE____END__ {HOST}".encode(), b""])

    def test_duplicate_ids_list_twice_and_unbundle_the_first(self):
        self.write("dup", text_bundle([(HOST, b"first"), (HOST, b"second")], b"#"))
        self.assertEqual(self.list_ids("s", "dup")[1], f"{HOST}\n{HOST}\n".encode())
        self.assert_ok(self.unbundle("s", [HOST], ["h"], "dup"))
        self.assertEqual(self.read("h"), b"first")

    def test_missing_end_marker_takes_the_rest(self):
        damaged = text_bundle([(HOST, b"h")], b"#") + \
            f"\n# __BRAMO_OFFLOAD_BUNDLE____START__ {GFX906}\nrest\nof file".encode()
        self.write("damaged", damaged)
        self.assertEqual(self.list_ids("s", "damaged")[:2], (0, f"{HOST}\n{GFX906}\n".encode()))
        self.assert_ok(self.unbundle("s", [HOST, GFX906], ["h", "d"], "damaged"))
        self.assertEqual((self.read("h"), self.read("d")), (b"h", b"rest\nof file"))

    def test_other_comment_text_finds_nothing(self):
        self.write("asm", text_bundle([(HOST, b"x")], b"#"))
        self.assertEqual(self.list_ids("qx", "asm"), (0, b"", ""))


class UnbundleTest(BundlerTest):
    def setUp(self):
        super().setUp()
        self.write("h", b"host bytes")
        self.write("d", b"device bytes")
        self.assert_ok(self.bundle("bc", [HOST, GFX906], ["h", "d"]))

    def test_only_device_requested(self):
        self.assert_ok(self.unbundle("bc", [GFX906], ["d2"]))
        self.assertEqual(self.read("d2"), b"device bytes")
        self.assertEqual(sorted(os.listdir(self.dir)), ["d", "d2", "h", "out"])

    def test_missing_bundles_message(self):
        cases = [
            ([GFX906, GFX908], f"Can't find bundles for {GFX908}"),
            ([GFX908, HOST, OPENMP, HIPV4], f"Can't find bundles for {GFX908}, {HIPV4}, and {OPENMP}"),
            ([OPENMP, GFX906, GFX908], f"Can't find bundles for {GFX908} and {OPENMP}"),
        ]
        for targets, message in cases:
            with self.subTest(targets=targets):
                outputs = [f"o{i}" for i in range(len(targets))]
                self.assert_error(self.unbundle("bc", targets, outputs), message)
                # Not even the outputs of the bundles that were found are left.
                for target, output in zip(targets, outputs):
                    self.assertFalse(os.path.exists(self.path(output)), target)

    def test_not_a_bundle_goes_whole_to_the_host(self):
        plain = b"\x7fELF-ish but not a bundle\n" * 3
        self.write("plain", plain)
        self.assert_error(self.unbundle("bc", [HOST, GFX906], ["h2", "d2"], "plain"),
                          f"Can't find bundles for {GFX906} and {HOST}")
        self.assertFalse(os.path.exists(self.path("h2")) or os.path.exists(self.path("d2")))
        self.assert_ok(self.unbundle("bc", [HOST, GFX906], ["h2", "d2"], "plain",
                                     "-allow-missing-bundles"))
        self.assertEqual((self.read("h2"), self.read("d2")), (plain, b""))

    def test_bundle_without_requested_targets_goes_whole_to_the_host(self):
        self.assert_ok(self.unbundle("bc", ["host-aarch64-unknown-linux-gnu", GFX908],
                                     ["h2", "d2"], "out", "-allow-missing-bundles"))
        self.assertEqual((self.read("h2"), self.read("d2")), (self.read("out"), b""))

    def test_host_bundle_missing_under_allow_missing(self):
        self.write("devonly", binary_bundle([(GFX906, b"dev"), (GFX908, b"other")]))
        self.assert_error(self.unbundle("bc", [HOST, GFX906], ["h2", "d2"], "devonly",
                                        "-allow-missing-bundles"),
                          "Can't find bundle for the host target")
        self.assertFalse(os.path.exists(self.path("d2")))
        self.assertFalse(os.path.exists(self.path("h2")))

    def test_missing_device_without_host_gets_an_empty_file(self):
        self.write("old", b"stale")
        self.assert_ok(self.unbundle("bc", [GFX908, GFX906], ["old", "d2"], "out",
                                     "-allow-missing-bundles"))
        self.assertEqual((self.read("old"), self.read("d2")), (b"", b"device bytes"))

    def test_output_in_missing_directory(self):
        missing = os.path.join("nodir", "d2")
        self.assert_error(self.unbundle("bc", [HOST, GFX906], ["h2", missing]),
                          file_error(missing, errno.ENOENT))
        self.assertFalse(os.path.exists(self.path("h2")))

    def test_input_errors(self):
        self.assert_error(self.unbundle("bc", [HOST], ["h2"], "absent"),
                          file_error("absent", errno.ENOENT))
        self.assert_error(self.unbundle("bc", [HOST], ["h2"], "."), file_error(".", errno.EISDIR))
        self.assert_error(self.unbundle("zz", [HOST], ["h2"]), "'zz': invalid file type specified")
        self.assertFalse(os.path.exists(self.path("h2")))

    def test_unbundle_into_its_own_input(self):
        self.assert_ok(self.unbundle("bc", [GFX906, HOST], ["d2", "out"]))
        self.assertEqual((self.read("out"), self.read("d2")), (b"host bytes", b"device bytes"))

    def test_large_bundle_into_its_own_input(self):
        big = os.urandom(1 << 20) * 24
        self.write("big", big)
        self.assert_ok(self.bundle("bc", [HOST, GFX906], ["big", "d"], "both"))
        self.assert_ok(self.unbundle("bc", [HOST, GFX906], ["both", "d2"], "both"))
        self.assertEqual(self.read("both"), big)

    def test_standard_input_and_output(self):
        data = self.read("out")
        rc, out, err = self.run_tool("-type=bc", "-unbundle", f"-targets={GFX906}", "-inputs=-",
                                     "-outputs=-", stdin=data)
        self.assertEqual((rc, out, err), (0, b"device bytes", ""))
        rc, out, err = self.list_ids("bc", "-", stdin=data)
        self.assertEqual((rc, out), (0, f"{HOST}\n{GFX906}\n".encode()))

    def test_listing_to_a_full_device_fails(self):
        with open("/dev/full", "wb") as full:
            rc, _, err = self.run_tool("-type=bc", "-list", "-inputs=out", stdout=full)
        self.assertEqual((rc, err), (1, f"{self.tool}: error: "
                                        f"{file_error('standard output', errno.ENOSPC)}\n"))

    def test_unwritable_output_fails(self):
        self.assert_error(self.unbundle("bc", [GFX906], ["/dev/full"]),
                          file_error("/dev/full", errno.ENOSPC))
        self.assert_error(self.unbundle("bc", [HOST, GFX908], ["/dev/full", "d2"], "h",
                                        "-allow-missing-bundles"),
                          file_error("/dev/full", errno.ENOSPC))


class BundleErrorTest(BundlerTest):
    def test_missing_second_input(self):
        self.write("a", b"A")
        self.write("c", b"C")
        self.assert_error(self.bundle("bc", [HOST, GFX906, GFX908], ["a", "b", "c"]),
                          file_error("b", errno.ENOENT))
        self.assertFalse(os.path.exists(self.path("out")))

    def test_unusable_output(self):
        self.write("a", b"A")
        os.mkdir(self.path("adir"))
        for output, code in [("adir", errno.EISDIR), (os.path.join("nodir", "o"), errno.ENOENT)]:
            with self.subTest(output=output):
                self.assert_error(self.bundle("bc", [HOST], ["a"], output),
                                  file_error(output, code))

    def test_unknown_type_leaves_no_output(self):
        self.write("a", b"A")
        self.assert_error(self.bundle("I", [HOST], ["a"]), "'I': invalid file type specified")
        self.assertFalse(os.path.exists(self.path("out")))

    def test_output_that_is_an_input_is_refused(self):
        self.write("a", b"keep me")
        self.write("b", b"B")
        os.link(self.path("b"), self.path("b-link"))
        for output, victim in [("a", "a"), ("b-link", "b")]:
            with self.subTest(output=output):
                self.assert_error(self.bundle("bc", [HOST, GFX906], ["a", "b"], output),
                                  f"output file '{output}' is the same file as input '{victim}'")
        with open(self.path("a"), "rb") as stdin:
            proc = subprocess.run([self.tool, "-type=bc", f"-targets={HOST}", "-inputs=-",
                                   "-outputs=a"], cwd=self.dir, stdin=stdin,
                                  capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr.decode()),
                         (1, f"{self.tool}: error: output file 'a' is the same file as input '-'\n"))
        self.assertEqual((self.read("a"), self.read("b")), (b"keep me", b"B"))
        # Devices lose nothing by being opened for writing.
        self.assert_ok(self.bundle("bc", [HOST, GFX906], ["/dev/null", "b"], "/dev/null"))

    def test_unwritable_output_fails(self):
        self.write("a", b"A" * 100000)
        for file_type in ["bc", "s"]:
            with self.subTest(type=file_type):
                self.assert_error(self.bundle(file_type, [HOST], ["a"], "/dev/full"),
                                  file_error("/dev/full", errno.ENOSPC))

    def test_standard_streams(self):
        proc = subprocess.run([self.tool, "-type=s", f"-targets={HOST}", "-inputs=-", "-outputs=-"],
                              cwd=self.dir, input=b"asm\n", capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, text_bundle([(HOST, b"asm\n")], b"#")))
        # A binary bundle is written front to back, padding included: a pipe gets exactly the
        # bytes a file gets, an empty last bundle at its offset too.
        self.write("a", b"A" * 5000)
        self.write("e", b"")
        for inputs in (["a", "a"], ["a", "e"]):
            with self.subTest(inputs=inputs):
                self.assert_ok(self.bundle("bc", [HOST, GFX906], inputs, "file.bc",
                                           "-bundle-align=4096"))
                proc = subprocess.run(
                    [self.tool, "-type=bc", f"-targets={HOST},{GFX906}",
                     "-inputs=" + ",".join(inputs), "-outputs=-", "-bundle-align=4096"],
                    cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(proc.stdout, self.read("file.bc"))


if __name__ == "__main__":
    unittest.main()
