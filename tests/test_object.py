#!/usr/bin/env python3
"""End-to-end tests of object-file bundles (-type=o).

A bundled object is the host object with one "__BRAMO_OFFLOAD_BUNDLE__<ID>" section per
target, written by quox-objcopy, which the tool finds beside itself or on PATH. These tests
run the built programs as a user would: round trips through bundling and unbundling, the
listing, readelf and gcc as peers, the exact -### command line, which quox-objcopy is
chosen, every way running it can fail, the temporary placeholder file, and malformed ELF
inputs, which must give an error or the binary fallback but never a crash.

Stand-in quox-objcopy programs are shell scripts in the test's own directory; where one must
sit beside the tool, the test copies the tool there.

Run as: python3 tests/test_object.py --bin-dir <build>/bin
"""

import os
import re
import shutil
import struct
import subprocess
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import BIN_DIR, GFX906, GFX908, HOST, OBJCOPY, TOOL, WorkDirTestCase

MAGIC = "__BRAMO_OFFLOAD_BUNDLE__"
# A valid target whose features text holds "=" and a space.
ODD = "openmp-x86_64-pc-linux-gnu:a=b c"

MAIN_SOURCE = b"int bump(void);\nint main(void) { return bump() == 42 ? 0 : 1; }\n"
PLACEHOLDER_PATTERN = r"bramo-offload-bundler-[A-Za-z0-9]{6}\.tmp"


class ObjectTestCase(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        self.tmpdir = self.make_tmpdir()
        self.compile_host_object()
        self.write("gfx906.bin", b"\x7fELF pretend gfx906 code \0\1\2")
        self.write("gfx908.bin", b"")
        self.write("odd.bin", b"odd target's code")

    def tearDown(self):
        self.assertEqual(os.listdir(self.tmpdir), [], "a temporary file was left behind")

    def bundler(self, *args, tool=TOOL, path=None):
        env = dict(os.environ, TMPDIR=self.tmpdir)
        if path is not None:
            env["PATH"] = path
        return subprocess.run([tool] + list(args), capture_output=True, cwd=self.dir, env=env)

    def bundle(self, targets, inputs, output="bundled.o", *extra, **kwargs):
        return self.bundler("-type=o", "-targets=" + ",".join(targets),
                            "-inputs=" + ",".join(inputs), "-outputs=" + output, *extra,
                            **kwargs)

    def assertSucceeded(self, result):
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))

    def assertFailed(self, result, message, tool=TOOL):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(), "%s: error: %s\n" % (tool, message))

    def tool_copy(self, objcopy_script=None, real_objcopy=False):
        """A copy of the tool in its own directory, with the given quox-objcopy beside it."""
        where = self.path("toolbin")
        os.makedirs(where, exist_ok=True)
        shutil.copy(TOOL, where)
        if real_objcopy:
            shutil.copy(OBJCOPY, where)
        elif objcopy_script is not None:
            self.write("toolbin/quox-objcopy", objcopy_script.encode(), 0o755)
        return os.path.join(where, "bramo-offload-bundler")


class RoundTrips(ObjectTestCase):
    def test_bundle_list_unbundle(self):
        cases = [
            ("host first", [HOST, GFX906, GFX908], ["host.o", "gfx906.bin", "gfx908.bin"]),
            ("host in the middle", [GFX906, HOST, ODD], ["gfx906.bin", "host.o", "odd.bin"]),
            ("host alone", [HOST], ["host.o"]),
        ]
        for label, targets, inputs in cases:
            with self.subTest(label):
                self.assertSucceeded(self.bundle(targets, inputs))
                listing = self.bundler("-type=o", "-list", "-inputs=bundled.o")
                self.assertSucceeded(listing)
                self.assertEqual(listing.stdout.decode(), "".join(t + "\n" for t in targets))

                outputs = ["out%d" % i for i in range(len(targets))]
                self.assertSucceeded(self.bundler(
                    "-type=o", "-unbundle", "-targets=" + ",".join(targets),
                    "-inputs=bundled.o", "-outputs=" + ",".join(outputs)))
                for target, source, output in zip(targets, inputs, outputs):
                    expected = "bundled.o" if target == HOST else source
                    self.assertEqual(self.read(output), self.read(expected), target)

    def test_32_bit_host_object(self):
        self.write("host32.s", b".text\n.globl f\nf: ret\n")
        result = subprocess.run(["as", "--32", "-o", self.path("host32.o"),
                                 self.path("host32.s")], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertSucceeded(self.bundle(["host-i386-pc-linux-gnu", GFX906],
                                         ["host32.o", "gfx906.bin"]))
        self.assertSucceeded(self.bundler("-type=o", "-unbundle", "-targets=" + GFX906,
                                          "-inputs=bundled.o", "-outputs=dev"))
        self.assertEqual(self.read("dev"), self.read("gfx906.bin"))
        header = subprocess.run(["readelf", "-h", self.path("bundled.o")], capture_output=True,
                                text=True)
        self.assertIn("ELF32", header.stdout)

    def test_gnu_tools_read_and_link_the_bundled_object(self):
        self.assertSucceeded(self.bundle([HOST, GFX906, ODD],
                                         ["host.o", "gfx906.bin", "odd.bin"]))
        sections = subprocess.run(["readelf", "-S", "-W", self.path("bundled.o")],
                                  capture_output=True, text=True)
        self.assertEqual(sections.stderr, "")
        for target, size in ((HOST, 1), (GFX906, len(self.read("gfx906.bin"))),
                             (ODD, len(self.read("odd.bin")))):
            match = re.search(r"\] %s\s+PROGBITS\s+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) 00   E "
                              % re.escape(MAGIC + target), sections.stdout)
            self.assertIsNotNone(match, target)
            self.assertEqual(int(match.group(1), 16), size, target)

        self.write("main.c", MAIN_SOURCE)
        link = subprocess.run(["gcc", "-o", self.path("program"), self.path("main.c"),
                               self.path("bundled.o")], capture_output=True)
        self.assertEqual(link.returncode, 0, link.stderr)
        self.assertEqual(subprocess.run([self.path("program")]).returncode, 0)

    def test_object_input_that_is_no_object_travels_as_binary_bundle(self):
        self.write("host.txt", b"not an object")
        self.assertSucceeded(self.bundle([HOST, GFX906], ["host.txt", "gfx906.bin"],
                                         "bundled.bin"))
        self.assertTrue(self.read("bundled.bin").startswith(MAGIC.encode()))
        self.assertSucceeded(self.bundler("-type=o", "-unbundle", "-targets=" + HOST,
                                          "-inputs=bundled.bin", "-outputs=host.out"))
        self.assertEqual(self.read("host.out"), b"not an object")


class ExternalTool(ObjectTestCase):
    def expected_command(self, objcopy, targets, inputs, host, output="bundled.o"):
        parts = ['"%s"' % re.escape(objcopy)]
        for i, (target, source) in enumerate(zip(targets, inputs)):
            name = re.escape(MAGIC + target)
            file = (re.escape(self.tmpdir + "/") + PLACEHOLDER_PATTERN if i == host
                    else re.escape(source))
            parts.append('"--add-section=%s=%s"' % (name, file))
            parts.append('"--set-section-flags=%s=readonly,exclude"' % name)
        parts += ['"--"', '"%s"' % re.escape(inputs[host]), '"%s"' % re.escape(output)]
        return " ".join(parts) + "\n"

    def test_print_external_commands(self):
        targets = [GFX906, HOST, ODD]
        inputs = ["gfx906.bin", "host.o", "odd.bin"]
        result = self.bundle(targets, inputs, "bundled.o", "-###")
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        self.assertRegex(result.stderr.decode(),
                         "^" + self.expected_command(OBJCOPY, targets, inputs, 1) + r"\Z")
        self.assertFalse(os.path.exists(self.path("bundled.o")), "a dry run creates nothing")

    def test_tool_beside_the_program_wins_over_path(self):
        marker = self.path("beside-ran")
        tool = self.tool_copy("#!/bin/sh\ntouch '%s'\n" % marker)
        path = BIN_DIR + os.pathsep + os.environ.get("PATH", "")
        printed = self.bundle([HOST], ["host.o"], "bundled.o", "-###", tool=tool, path=path)
        self.assertEqual(printed.returncode, 0)
        self.assertTrue(printed.stderr.decode().startswith(
            '"%s" ' % os.path.join(self.dir, "toolbin", "quox-objcopy")))
        self.assertSucceeded(self.bundle([HOST], ["host.o"], tool=tool, path=path))
        self.assertTrue(os.path.exists(marker))

        # Without one beside it, PATH's is used.
        os.unlink(self.path("toolbin/quox-objcopy"))
        self.assertSucceeded(self.bundle([HOST, GFX906], ["host.o", "gfx906.bin"], tool=tool,
                                         path=path))
        self.assertSucceeded(self.bundler("-type=o", "-list", "-inputs=bundled.o", tool=tool))

    def test_tool_missing(self):
        tool = self.tool_copy()
        for extra in ([], ["-###"]):
            with self.subTest(extra=extra):
                result = self.bundle([HOST, GFX906], ["host.o", "gfx906.bin"], "bundled.o",
                                     *extra, tool=tool, path=self.path("nowhere"))
                self.assertFailed(result, "unable to find 'quox-objcopy' in path", tool)
        # A quox-objcopy beside the tool that cannot be executed is not found either.
        self.write("toolbin/quox-objcopy", b"#!/bin/sh\nexit 0\n", 0o644)
        result = self.bundle([HOST], ["host.o"], tool=tool, path=self.path("nowhere"))
        self.assertFailed(result, "unable to find 'quox-objcopy' in path", tool)

    def test_tool_fails(self):
        cases = [
            ("exit status 1", "#!/bin/sh\nexit 1\n"),
            ("killed by a signal", "#!/bin/sh\nkill -9 $$\n"),
            ("cannot start", "#!/nonexistent/interpreter\n"),
        ]
        for label, script in cases:
            with self.subTest(label):
                tool = self.tool_copy(script)
                result = self.bundle([HOST, GFX906], ["host.o", "gfx906.bin"], tool=tool)
                self.assertFailed(result, "'quox-objcopy' tool failed", tool)
                self.assertGreaterEqual(result.returncode, 0, "the tool itself did not crash")

    def test_a_failing_program_keeps_its_own_report_before_the_tools(self):
        # As a GNU compiler driver does: the program's diagnostics reach standard error as
        # it wrote them, and the tool's line follows.
        gnu_objcopy = shutil.which("objcopy")
        odd = GFX906 + "=x"
        section = "__BRAMO_OFFLOAD_BUNDLE__" + odd
        # What GNU objcopy says for that section, run under the name the tool gives it.
        peer = subprocess.run(["quox-objcopy", "--add-section=%s=gfx906.bin" % section,
                               "host.o", "peer.o"], executable=gnu_objcopy, cwd=self.dir,
                              capture_output=True)
        self.assertNotEqual(peer.returncode, 0)
        wrapper = "#!/bin/sh\necho 'wrapper: no licence left' >&2\nexit 2\n"
        cases = [
            ("GNU objcopy given by -objcopy", self.tool_copy(), ["-objcopy=" + gnu_objcopy],
             peer.stderr.decode()),
            ("a wrapper beside the tool", self.tool_copy(wrapper), [],
             "wrapper: no licence left\n"),
        ]
        for label, tool, extra, child_report in cases:
            with self.subTest(label):
                result = self.bundle([HOST, odd], ["host.o", "gfx906.bin"], "bundled.o",
                                     *extra, tool=tool)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (1, child_report + "%s: error: 'quox-objcopy' tool failed\n"
                                  % tool))

    def test_temporary_directory_missing(self):
        marker = self.path("ran")
        tool = self.tool_copy("#!/bin/sh\ntouch '%s'\n" % marker)
        env_tmp = self.path("no-such-dir")
        result = subprocess.run(
            [tool, "-type=o", "-targets=" + HOST, "-inputs=host.o", "-outputs=bundled.o"],
            capture_output=True, cwd=self.dir, env=dict(os.environ, TMPDIR=env_tmp))
        self.assertFailed(result, "'%s/bramo-offload-bundler-XXXXXX.tmp': No such file or "
                                  "directory" % env_tmp, tool)
        self.assertFalse(os.path.exists(marker), "quox-objcopy did not run")
        self.assertFalse(os.path.exists(env_tmp))

    def test_placeholder_holds_one_zero_byte_while_the_tool_runs(self):
        copy = self.path("placeholder-copy")
        script = ("#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --add-section=*%s=*) "
                  "cat \"${a##*=}\" > '%s';; esac; done\nexec '%s' \"$@\"\n"
                  % (HOST, copy, OBJCOPY))
        tool = self.tool_copy(script)
        self.assertSucceeded(self.bundle([GFX906, HOST], ["gfx906.bin", "host.o"], tool=tool))
        self.assertEqual(self.read("placeholder-copy"), b"\0")

    def test_gpu_targets_alone_are_refused(self):
        marker = self.path("ran")
        tool = self.tool_copy("#!/bin/sh\ntouch '%s'\n" % marker)
        result = self.bundle([GFX906, GFX908], ["host.o", "gfx906.bin"], tool=tool)
        self.assertFailed(result, "bundling object files requires a host target", tool)
        self.assertFalse(os.path.exists(marker))


class OwnObjcopy(ObjectTestCase):
    """This build's quox-objcopy does its work in the tool's process; anything else runs."""

    # The start of the build-ID note GNU ld writes (name size 4, ID size 20, NT_GNU_BUILD_ID,
    # "GNU"), which the 20 bytes of the ID follow.
    BUILD_ID_NOTE = struct.pack("<III", 4, 20, 3) + b"GNU\0"

    def wrapper(self):
        """A script running this build's quox-objcopy: a program of its own, run as a child."""
        return self.write("wrapper", ("#!/bin/sh\nexec '%s' \"$@\"\n" % OBJCOPY).encode(),
                          0o755)

    def how_it_ran(self, *extra):
        result = self.bundle([HOST, GFX906], ["host.o", "gfx906.bin"], "bundled.o", "-v",
                             *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        first = result.stderr.decode().splitlines()[0]
        self.assertRegex(first, "^%s: (adding|running) " % re.escape(TOOL))
        listed = self.bundler("-type=o", "-list", "-inputs=bundled.o")
        self.assertEqual(sorted(listed.stdout.decode().splitlines()), sorted([HOST, GFX906]))
        return "in process" if " adding " in first else "child"

    def test_only_a_program_with_this_builds_id_is_taken_for_its_own(self):
        with open(OBJCOPY, "rb") as f:
            program = f.read()
        at = program.index(self.BUILD_ID_NOTE) + len(self.BUILD_ID_NOTE)
        other_id = program[:at] + bytes([program[at] ^ 1]) + program[at + 1:]
        self.write("copy", program, 0o755)
        self.write("other-id", other_id, 0o755)
        subprocess.run(["objcopy", "--remove-section=.note.gnu.build-id", OBJCOPY,
                        self.path("no-id")], check=True)
        cases = [
            ("found beside the tool", [], "in process"),
            ("a copy elsewhere", ["-objcopy=" + self.path("copy")], "in process"),
            ("another build ID", ["-objcopy=" + self.path("other-id")], "child"),
            ("no build ID", ["-objcopy=" + self.path("no-id")], "child"),
            ("a wrapper script", ["-objcopy=" + self.wrapper()], "child"),
            ("GNU objcopy", ["-objcopy=" + shutil.which("objcopy")], "child"),
        ]
        for label, extra, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.how_it_ran(*extra), expected)

    def test_in_process_and_child_give_the_same_outputs(self):
        self.write("exec.o", self.read("host.o"), 0o751)
        self.write("old.o", b"old output")
        os.symlink("old.o", self.path("link.o"))
        cases = [
            ("host and two devices", [HOST, GFX906, GFX908],
             ["host.o", "gfx906.bin", "gfx908.bin"], "out.o", []),
            ("compressed", [GFX906, HOST], ["gfx906.bin", "host.o"], "out.o", ["-compress"]),
            ("an executable host gives its mode", [HOST, GFX906], ["exec.o", "gfx906.bin"],
             "out.o", []),
            ("the host from standard input", [HOST, GFX906], ["-", "gfx906.bin"], "out.o", []),
            ("to standard output", [HOST, GFX906], ["host.o", "gfx906.bin"], "-", []),
            ("through a link", [HOST, GFX906], ["host.o", "gfx906.bin"], "link.o", []),
        ]
        wrapper = self.wrapper()
        for label, targets, inputs, output, extra in cases:
            with self.subTest(label):
                results = []
                for how in ([], ["-objcopy=" + wrapper]):
                    if output == "out.o" and os.path.exists(self.path("out.o")):
                        os.remove(self.path("out.o"))
                    with open(self.path("host.o"), "rb") as stdin:
                        result = subprocess.run(
                            [TOOL, "-type=o", "-targets=" + ",".join(targets),
                             "-inputs=" + ",".join(inputs), "-outputs=" + output] + extra + how,
                            stdin=stdin, capture_output=True, cwd=self.dir,
                            env=dict(os.environ, TMPDIR=self.tmpdir))
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    written = result.stdout if output == "-" else self.read(output)
                    mode = None if output == "-" else os.stat(self.path(output)).st_mode
                    results.append((written, mode))
                self.assertEqual(results[0], results[1])
                self.assertTrue(results[0][0].startswith(b"\x7fELF"))
                if inputs[-1] == "gfx906.bin" and inputs[0] == "exec.o":
                    self.assertEqual(results[0][1] & 0o777, 0o751 & ~self.umask())
        self.assertTrue(os.path.islink(self.path("link.o")))

    def umask(self):
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_a_failure_in_process_is_the_childs_line_as_the_tools(self):
        # A host object that already holds the bundle sections cannot get them again.
        self.assertSucceeded(self.bundle([HOST, GFX906], ["host.o", "gfx906.bin"], "twice.o"))
        self.write("old.o", b"old output")
        args = ["-type=o", "-targets=%s,%s" % (HOST, GFX906), "-inputs=twice.o,gfx906.bin",
                "-outputs=old.o"]
        child = self.bundler(*args, "-objcopy=" + self.wrapper())
        here = self.bundler(*args)
        lines = child.stderr.decode().splitlines(keepends=True)
        self.assertEqual(len(lines), 2, lines)
        program, message = lines[0].split(": error: ", 1)
        self.assertEqual(program, OBJCOPY)
        self.assertTrue(message.startswith("'twice.o': section "), message)
        self.assertEqual(lines[1], "%s: error: 'quox-objcopy' tool failed\n" % TOOL)
        self.assertFailed(here, message[:-1])
        self.assertEqual(child.returncode, here.returncode)
        self.assertEqual(self.read("old.o"), b"old output")


class MalformedObjects(ObjectTestCase):
    """Broken ELF inputs: an error or the binary fallback, never a crash."""

    def bundled_bytes(self):
        self.assertSucceeded(self.bundle([HOST, GFX906], ["host.o", "gfx906.bin"]))
        return bytearray(self.read("bundled.o"))

    def test_malformed_inputs(self):
        good = self.bundled_bytes()
        shoff, = struct.unpack_from("<Q", good, 0x28)
        shnum, shstrndx = struct.unpack_from("<HH", good, 0x3c)
        last = shoff + 64 * (shnum - 1)  # the gfx906 bundle section's header

        def patched(offset, fmt, value):
            data = bytearray(good)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        # (label, bytes, outcome of -list): "empty" = binary fallback, no bundles listed;
        # "error" = the object handler reports what is broken.
        cases = [
            ("truncated header", bytes(good[:40]), "empty"),
            ("section table beyond the file", patched(0x28, "<Q", len(good)), "empty"),
            ("huge section count", patched(0x3c, "<H", 0xfeff), "empty"),
            ("wrong e_shentsize", patched(0x3a, "<H", 40), "empty"),
            ("shstrndx out of range", patched(0x3e, "<H", shnum), "error"),
            ("name offset beyond the names", patched(last, "<I", 0x7fffffff), "error"),
            ("bundle contents beyond the file", patched(last + 32, "<Q", 1 << 40), "list"),
        ]
        for label, data, outcome in cases:
            with self.subTest(label):
                self.write("broken.o", data)
                listing = self.bundler("-type=o", "-list", "-inputs=broken.o")
                unbundle = self.bundler("-type=o", "-unbundle", "-targets=" + GFX906,
                                        "-inputs=broken.o", "-outputs=dev.out")
                for result in (listing, unbundle):
                    self.assertIn(result.returncode, (0, 1), result.stderr)
                if outcome == "empty":
                    self.assertSucceeded(listing)
                    self.assertEqual(listing.stdout, b"")
                elif outcome == "error":
                    for result in (listing, unbundle):
                        self.assertEqual(result.returncode, 1)
                        self.assertIn(b": error: 'broken.o': ", result.stderr)
                        self.assertIn(b"malformed ELF file", result.stderr)
                else:
                    self.assertSucceeded(listing)
                    self.assertEqual(listing.stdout.decode(), HOST + "\n" + GFX906 + "\n")
                    self.assertEqual(unbundle.returncode, 1)
                    self.assertIn(b"lie beyond the end of the file", unbundle.stderr)


if __name__ == "__main__":
    unittest.main()
