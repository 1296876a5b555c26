#!/usr/bin/env python3
"""End-to-end tests of the tool's memory use: bounded on any input, and never an abort.

Archive unbundling copies code objects from the input archive's file into the device
archives, so its memory does not grow with their sizes, even for a member whose section
headers all name the same bytes. An input that never ends (a device, a pipe) stops at a limit
derived from the address space the process may use. Running out of memory anywhere is one
error line naming a file of the run and status 1, with no temporary file left behind.

Every case runs the built programs under an address-space limit (what `ulimit -v` sets),
applied in the child process only. A build with AddressSanitizer cannot run under such a
limit (its shadow memory alone reserves terabytes); there these tests are skipped.

Run as: python3 tests/test_memory.py --bin-dir <build>/bin
"""

import os
import random
import resource
import struct
import subprocess
import sys
import unittest

from e2e import GFX906, HOST, OBJCOPY, TOOL, WorkDirTestCase, binary_bundle  # takes --bin-dir out

# The benchmark of peak memory builds the same object whose bundle sections share one range.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))
from memory import elf_with_shared_sections  # noqa: E402

MAGIC = b"__BRAMO_OFFLOAD_BUNDLE__"
MIB = 1 << 20
OUT_OF_MEMORY = "Cannot allocate memory"


def limited(address_space):
    """A preexec_fn that limits the child's address space to `address_space` bytes."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return apply


def runs_under_a_limit():
    try:
        result = subprocess.run([TOOL, "-version"], capture_output=True,
                                preexec_fn=limited(256 * MIB))
    except OSError:
        return False
    return result.returncode == 0


def gnu_archive(members):
    """A GNU archive of (name, bytes) members whose names fit the header (no symbol table)."""
    out = b"!<arch>\n"
    for name, data in members:
        out += (name.encode() + b"/").ljust(16) + b"0".ljust(12) + b"0".ljust(6) + \
            b"0".ljust(6) + b"644".ljust(8) + str(len(data)).encode().ljust(10) + b"`\n"
        out += data + (b"\n" if len(data) % 2 else b"")
    return out


def archive_members(data):
    """The (name, bytes) members of a GNU archive, the symbol and name tables left out."""
    assert data.startswith(b"!<arch>\n")
    pos, names, members = 8, b"", []
    while pos < len(data):
        name = data[pos:pos + 16].rstrip(b" ")
        size = int(data[pos + 48:pos + 58])
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == b"//":
            names = body
        elif name not in (b"/", b"/SYM64/"):
            if name.startswith(b"/"):
                start = int(name[1:])
                name = names[start:names.index(b"/\n", start)]
            else:
                name = name[:-1]
            members.append((name.decode(), body))
    return members


@unittest.skipUnless(os.access(TOOL, os.X_OK) and runs_under_a_limit(),
                     "the tool is not built, or cannot run under an address-space limit")
class MemoryTest(WorkDirTestCase):
    def run_tool(self, args, address_space, stdin=subprocess.DEVNULL, program=TOOL):
        return subprocess.run([program] + args, cwd=self.dir, capture_output=True, stdin=stdin,
                              preexec_fn=limited(address_space), timeout=300)

    def assert_error(self, result, message, program=TOOL):
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stderr.decode(), "%s: error: %s\n" % (program, message))

    def leftovers(self, *expected):
        """Files in the scratch directory (and the tool's temporary directory) beyond
        `expected`."""
        found = set(os.listdir(self.dir)) | {"tmp/" + n for n in os.listdir(self.path("tmp"))}
        return sorted(found - set(expected) - {"tmp"})

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("tmp"))
        # The tool's temporary directory, for the programs this test runs.
        previous = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.path("tmp")
        self.addCleanup(lambda: os.environ.pop("TMPDIR") if previous is None
                        else os.environ.__setitem__("TMPDIR", previous))

    def test_inputs_that_never_end_stop_at_a_quarter_of_the_address_space(self):
        space = 512 * MIB
        limit = space // 4
        message = "'%s': input does not end within %d bytes, the most read from a pipe or device"
        for args in (["-list", "-type=bc", "-inputs=/dev/zero"],
                     ["-unbundle", "-type=s", "-inputs=/dev/zero", "-targets=" + HOST,
                      "-outputs=host.s"],
                     ["-unbundle", "-type=a", "-inputs=/dev/zero", "-targets=" + GFX906,
                      "-outputs=gfx.a"]):
            with self.subTest(args=args):
                self.assert_error(self.run_tool(args, space), message % ("/dev/zero", limit))
                self.assertEqual(self.leftovers("tmp"), [])
        yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
        try:
            result = self.run_tool(["-list", "-type=s", "-inputs=-"], space, stdin=yes.stdout)
        finally:
            yes.kill()
            yes.wait()
            yes.stdout.close()
        self.assert_error(result, message % ("-", limit))
        # A response file is an input too (one of NUL bytes fails at its first chunk).
        for program in (TOOL, OBJCOPY):
            with self.subTest(program=program):
                yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
                try:
                    result = self.run_tool(["@/dev/stdin"], space, program=program,
                                           stdin=yes.stdout)
                finally:
                    yes.kill()
                    yes.wait()
                    yes.stdout.close()
                self.assert_error(result, "response file '/dev/stdin' does not end within %d "
                                  "bytes, the most read from a pipe or device" % limit,
                                  program=program)
        # An input that ends within the limit is read whole, through a pipe as well.
        bundle = binary_bundle([(GFX906, b"\xa5" * (3 * MIB))])
        result = subprocess.run([TOOL, "-list", "-type=bc", "-inputs=-"], input=bundle,
                                capture_output=True, preexec_fn=limited(64 * MIB))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, (GFX906 + "\n").encode(), b""))

    def test_huge_indexes_are_checked_and_listed_in_a_few_times_their_size(self):
        # A bundle whose one ID is 64 MiB long, and one of a million entries with three-byte
        # IDs (27 MB): neither names a valid target. -verify reports each fault on a line of
        # its own (the long ID cut short), and the detailed listings go out bundle by
        # bundle, all within a limit several times the index.
        mib = 1 << 20
        long_id = b"z" * (64 * mib)
        with open(self.path("long.bc"), "wb") as f:
            f.write(MAGIC + struct.pack("<QQQQ", 1, 56 + len(long_id), 0, len(long_id)))
            f.write(long_id)
        count = 10 ** 6
        ids = [bytes([33 + i % 94, 33 + i // 94 % 94, 33 + i // 8836]) for i in range(count)]
        end = 32 + 27 * count
        with open(self.path("many.bc"), "wb") as f:
            f.write(MAGIC + struct.pack("<Q", count))
            f.write(b"".join(struct.pack("<QQQ", end, 0, 3) + i for i in ids))
        shown = "z" * 200 + "... (%d bytes)" % len(long_id)
        verified = self.run_tool(["-verify", "-type=bc", "-inputs=long.bc"], 768 * mib)
        self.assert_error(verified, "'long.bc': bundle '%s' at byte %d: the ID is no valid "
                          "target: unknown offloading kind '%s', unknown target triple ''"
                          % (shown, 56 + len(long_id), shown))
        with open(self.path("many.err"), "wb") as err:
            verified = subprocess.run([TOOL, "-verify", "-type=bc", "-inputs=many.bc"],
                                      cwd=self.dir, stdout=subprocess.DEVNULL, stderr=err,
                                      preexec_fn=limited(512 * mib), timeout=300)
        self.assertEqual(verified.returncode, 1)
        with open(self.path("many.err"), "rb") as err:
            lines = err.read().splitlines()
        self.assertEqual(len(lines), count)
        # Bytes beyond ASCII's printable ones are shown escaped.
        last = "".join("\\\\" if c == 92 else chr(c) if 32 <= c < 127 else "\\x%02x" % c
                       for c in ids[-1])
        self.assertEqual(lines[-1].decode(), "%s: error: 'many.bc': bundle '%s' at byte %d: the "
                         "ID is no valid target: unknown offloading kind '%s', unknown target "
                         "triple ''" % (TOOL, last, end, last))
        for name, space in (("long.bc", 768 * mib), ("many.bc", 512 * mib)):
            for list_format in ("json", "table"):
                with self.subTest(name=name, list_format=list_format):
                    listed = subprocess.run([TOOL, "-list", "-list-format=" + list_format,
                                             "-type=bc", "-inputs=" + name], cwd=self.dir,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                            preexec_fn=limited(space), timeout=300)
                    self.assertEqual((listed.returncode, listed.stderr), (0, b""))

    def test_shared_code_objects_are_not_copied_into_memory(self):
        # 2000 section headers naming one 1 MiB code object: 2000 device members, 2 GiB of
        # output, from a process that may not even map 256 MiB.
        payload = bytes(range(256)) * (4 * 1024)
        self.write("lib.a", gnu_archive([("k.o", elf_with_shared_sections(2000, payload))]))
        result = self.run_tool(["-unbundle", "-type=a", "-inputs=lib.a", "-targets=" + GFX906,
                                "-outputs=/dev/null"], 256 * MIB)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        # The same on a scale that fits the disk, checking every member's bytes.
        self.write("small.a", gnu_archive([("k.o", elf_with_shared_sections(40, payload))]))
        result = self.run_tool(["-unbundle", "-type=a", "-inputs=small.a",
                                "-targets=" + GFX906, "-outputs=gfx.a"], 64 * MIB)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        name = "k-%sk.bc" % GFX906
        self.assertEqual(archive_members(self.read("gfx.a")), [(name, payload)] * 40)

    def test_large_code_objects_are_not_copied_into_memory(self):
        # Four members of 32 MiB each (sparse in the file), unbundled in a process that may
        # map the input but could not hold a copy of one code object beside it.
        size = 32 * MIB
        ident = GFX906.encode()
        with open(self.path("big.a"), "wb") as f:
            f.write(b"!<arch>\n")
            for i in range(4):
                head = MAGIC + struct.pack("<Q", 1)
                head += struct.pack("<QQQ", len(head) + 24 + len(ident), size, len(ident)) + ident
                total = len(head) + size
                f.write(("m%d.o/" % i).encode().ljust(16) + b"0".ljust(12) + b"0".ljust(6) +
                        b"0".ljust(6) + b"644".ljust(8) + str(total).encode().ljust(10) + b"`\n")
                f.write(head + bytes([i + 1]))
                f.seek(size - 2, os.SEEK_CUR)
                f.write(bytes([i + 1]) + b"\n" * (total % 2))
        space = os.path.getsize(self.path("big.a")) + 24 * MIB
        result = self.run_tool(["-unbundle", "-type=a", "-inputs=big.a", "-targets=" + GFX906,
                                "-outputs=gfx.a"], space)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        # Each device member is its code object: first and last byte its own, zeros between.
        found = []
        with open(self.path("gfx.a"), "rb") as f:
            self.assertEqual(f.read(8), b"!<arch>\n")
            names = b""
            while True:
                header = f.read(60)
                if not header:
                    break
                member_size = int(header[48:58])
                start = f.tell()
                if header.startswith(b"// "):
                    names = f.read(member_size)
                else:
                    offset = int(header[1:16])
                    name = names[offset:names.index(b"/\n", offset)].decode()
                    f.seek(start)
                    first = f.read(1)
                    f.seek(start + member_size // 2)
                    middle = f.read(1)
                    f.seek(start + member_size - 1)
                    found.append((name, member_size, first + middle + f.read(1)))
                f.seek(start + member_size + (member_size & 1))
        self.assertEqual(found, [("m%d-%sm%d.bc" % (i, GFX906, i), size,
                                  bytes([i + 1, 0, i + 1])) for i in range(4)])

    def test_an_input_larger_than_the_address_space_names_the_input(self):
        bundle = binary_bundle([(GFX906, b"\x5a" * (96 * MIB))])
        self.write("big.bc", bundle)
        self.write("lib.a", gnu_archive([("a.o", bundle)]))
        for args, name in ((["-list", "-type=bc", "-inputs=big.bc"], "big.bc"),
                           (["-unbundle", "-type=bc", "-inputs=big.bc", "-targets=" + GFX906,
                             "-outputs=gfx.bc"], "big.bc"),
                           (["-unbundle", "-type=a", "-inputs=lib.a", "-targets=" + GFX906,
                             "-outputs=gfx.a"], "lib.a"),
                           (["-type=bc", "-compress", "-inputs=big.bc", "-targets=" + GFX906,
                             "-outputs=out.bc"], "big.bc")):
            with self.subTest(args=args):
                self.assert_error(self.run_tool(args, 64 * MIB), "'%s': %s" % (name, OUT_OF_MEMORY))
                self.assertEqual(self.leftovers("big.bc", "lib.a", "out.bc"), [])

    def test_bundling_copies_an_input_larger_than_the_address_space(self):
        # The binary form needs only the input's size; its bytes go from file to file.
        big = b"\x5a" * (96 * MIB)
        self.write("big.bc", big)
        result = self.run_tool(["-type=bc", "-inputs=big.bc", "-targets=" + GFX906,
                                "-outputs=out.bc"], 64 * MIB)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(self.path("out.bc"), "rb") as f:
            self.assertTrue(f.read() == binary_bundle([(GFX906, big)]))

    def test_compressed_bundles_are_read_one_bundle_and_its_reference_at_a_time(self):
        # Eight images of 16 MiB, each the same random bytes with 100 of them cleared in a
        # place of its own: the compressed bundle holds one reference and seven frames
        # against it. Unbundling all eight may hold the reference and one bundle at a time,
        # never all eight (128 MiB), beside the mapped input.
        size = 16 * MIB
        base = random.Random(3).randbytes(size)
        targets = ["hip-amdgcn-amd-amdhsa-gfx%d" % n for n in (900, 906, 908, 90, 942, 1030,
                                                                 1100, 1200)]
        targets[3] = "hip-amdgcn-amd-amdhsa-gfx90a"
        images = []
        for i in range(len(targets)):
            at = (i + 1) * MIB
            images.append(base[:at] + bytes(100) + base[at + 100:])
            self.write("in%d" % i, images[-1])
        bundled = subprocess.run([TOOL, "-type=bc", "-compress", "-targets=" + ",".join(targets),
                                  "-inputs=" + ",".join("in%d" % i for i in range(8)),
                                  "-outputs=packed.bc"], cwd=self.dir, capture_output=True)
        self.assertEqual((bundled.returncode, bundled.stderr), (0, b""))
        for i in range(len(targets)):
            os.remove(self.path("in%d" % i))
        space = (self.smallest_start(TOOL) + os.path.getsize(self.path("packed.bc")) +
                 3 * size)
        result = self.run_tool(["-unbundle", "-type=bc", "-inputs=packed.bc",
                                "-targets=" + ",".join(targets),
                                "-outputs=" + ",".join("out%d" % i for i in range(8))], space)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for i, image in enumerate(images):
            self.assertEqual(self.read("out%d" % i), image, targets[i])

    def test_compressing_under_any_limit_fails_naming_a_file_or_writes_the_same_bytes(self):
        # Each part of a bundle is compressed on a thread of its own: a thread or a frame's
        # buffer the system refuses is one error line, never an abort that leaves the
        # temporary output behind.
        self.write("a", random.Random(1).randbytes(32 * MIB))
        self.write("b", random.Random(2).randbytes(32 * MIB))
        args = ["-type=bc", "-compress", "-targets=hip-amdgcn-amd-amdhsa-gfx906,"
                "hip-amdgcn-amd-amdhsa-gfx908," + HOST, "-inputs=a,b,/dev/null",
                "-outputs=out.bc"]
        unlimited = subprocess.run([TOOL] + args, cwd=self.dir, capture_output=True)
        self.assertEqual((unlimited.returncode, unlimited.stderr), (0, b""))
        expected = self.read("out.bc")
        allowed = {"%s: error: '%s': %s\n" % (TOOL, name, OUT_OF_MEMORY)
                   for name in ("a", "b", "out.bc")}
        for space in range(80 * MIB, 800 * MIB, 40 * MIB):
            os.remove(self.path("out.bc"))
            result = self.run_tool(args, space)
            if result.returncode == 0:
                self.assertEqual((result.stderr, self.read("out.bc")), (b"", expected), space)
                continue
            self.assertEqual(result.returncode, 1, (space, result.stderr))
            self.assertIn(result.stderr.decode(), allowed, space)
            self.assertEqual(self.leftovers("a", "b"), [], space)
            self.write("out.bc", b"")

    def smallest_start(self, program):
        """The smallest limit, in steps of 1/2 MiB, under which `program` starts and prints
        its version: below it the system's loader fails before any of our code runs."""
        version = "-version" if program == TOOL else "--version"
        for space in range(MIB, 512 * MIB, MIB // 2):
            if self.run_tool([version], space, program=program).returncode == 0:
                return space
        self.fail("%s does not start under 512 MiB" % program)

    def sweep(self, args, program, names, outputs, inputs, expected_lines=None,
              expected_start=None):
        """Runs `program` with `args` under address-space limits from the smallest in which
        it starts at all up to one at which it succeeds, checking that every run ends with status 0, or with status 1 and
        an out-of-memory line naming one of `names` (or one of `expected_lines`, or one that
        begins with `expected_start`), and leaves
        nothing but its inputs (and, on success, `outputs`) behind. Returns the outputs' bytes of the first successful run."""
        allowed = {"%s: error: '%s': %s" % (program, name, OUT_OF_MEMORY) for name in names}
        allowed |= set(expected_lines or ())
        failures = 0
        for space in range(self.smallest_start(program), 512 * MIB, MIB // 2):
            for output in outputs:
                if os.path.exists(self.path(output)):
                    os.remove(self.path(output))
            result = self.run_tool(args, space, program=program)
            self.assertIn(result.returncode, (0, 1), (space, result.stderr))
            if result.returncode == 0:
                self.assertEqual(result.stderr, b"")
                self.assertEqual(self.leftovers(*inputs, *outputs), [])
                self.assertGreater(failures, 0, "no limit was small enough to fail")
                return [self.read(output) for output in outputs]
            failures += 1
            lines = result.stderr.decode().splitlines()
            self.assertTrue(lines and all(line in allowed or
                                          (expected_start and line.startswith(expected_start))
                                          for line in lines), (space, result.stderr))
            self.assertEqual(self.leftovers(*inputs), [], space)
        self.fail("no run succeeded")

    def test_running_out_of_memory_anywhere_is_one_error_line_and_no_temporary(self):
        members = [("m%d.o" % i, binary_bundle([(GFX906, b"code %d" % i)]))
                   for i in range(20000)]
        self.write("many.a", gnu_archive(members))
        with self.subTest("archive unbundling"):
            outputs = self.sweep(["-unbundle", "-type=a", "-inputs=many.a",
                                  "-targets=" + GFX906, "-outputs=gfx.a"],
                                 TOOL, ["many.a", "gfx.a"], ["gfx.a"], ["many.a"])
            self.assertEqual(archive_members(outputs[0]),
                             [("m%d-%sm%d.bc" % (i, GFX906, i), b"code %d" % i)
                              for i in range(20000)])

        subprocess.run(["gcc", "-c", "-x", "c", "-o", self.path("host.o"), "-"],
                       input=b"int host_value = 7;\n", check=True)
        self.write("dev.bin", os.urandom(3 * MIB))
        with self.subTest("object bundling"):
            objcopy_lines = ["quox-objcopy: error: '%s': %s" % (name, OUT_OF_MEMORY)
                             for name in ("out.o", "host.o", "dev.bin")]
            objcopy_lines.append("%s: error: 'quox-objcopy' tool failed" % TOOL)
            outputs = self.sweep(["-type=o", "-targets=%s,%s" % (HOST, GFX906),
                                  "-inputs=host.o,dev.bin", "-outputs=out.o"],
                                 TOOL, ["host.o", "dev.bin", "out.o"], ["out.o"],
                                 ["many.a", "gfx.a", "host.o", "dev.bin"], objcopy_lines)
            section = (MAGIC + GFX906.encode()).decode()
            dumped = subprocess.run(["objcopy", "--dump-section", section + "=dump.bin",
                                     "out.o", "copy-of-out.o"], cwd=self.dir,
                                    capture_output=True)
            self.assertEqual(dumped.returncode, 0, dumped.stderr)
            self.assertEqual(self.read("dump.bin"), self.read("dev.bin"))
            self.assertTrue(outputs[0].startswith(b"\x7fELF"))
            os.remove(self.path("dump.bin"))
            os.remove(self.path("copy-of-out.o"))

        with self.subTest("compressed bundle"):
            # Decompressing needs the compressor's window (tens of MiB for large contents):
            # memory that runs out there is no damage of the bundle.
            self.write("zeros.bin", bytes(96 * MIB))
            self.write("host.bin", b"host")
            bundled = subprocess.run([TOOL, "-type=bc", "-compress",
                                      "-targets=%s,%s" % (HOST, GFX906),
                                      "-inputs=host.bin,zeros.bin", "-outputs=packed.bc"],
                                     cwd=self.dir, capture_output=True)
            self.assertEqual(bundled.returncode, 0, bundled.stderr)
            os.remove(self.path("zeros.bin"))
            outputs = self.sweep(["-unbundle", "-type=bc", "-inputs=packed.bc",
                                  "-targets=" + GFX906, "-outputs=gfx.bin"],
                                 TOOL, ["packed.bc", "gfx.bin"], ["gfx.bin"],
                                 ["many.a", "gfx.a", "host.o", "dev.bin", "out.o", "host.bin",
                                  "packed.bc"],
                                 ["%s: error: 'packed.bc': out of memory for decompressing" % TOOL],
                                 # zstd is loaded when the bundle is found compressed: the
                                 # loader's own words say why it could not map the library.
                                 "%s: error: compressed bundles need libzstd.so.1, which cannot "
                                 "be loaded: " % TOOL)
            self.assertEqual(outputs[0], bytes(96 * MIB))
            os.remove(self.path("gfx.bin"))

        with self.subTest("quox-objcopy"):
            outputs = self.sweep(["--add-section=.extra=dev.bin", "host.o", "copy.o"],
                                 OBJCOPY, ["host.o", "dev.bin", "copy.o"], ["copy.o"],
                                 ["many.a", "gfx.a", "host.o", "dev.bin", "out.o", "host.bin",
                                  "packed.bc"])
            self.assertTrue(outputs[0].startswith(b"\x7fELF"))


if __name__ == "__main__":
    unittest.main()
