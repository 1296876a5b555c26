#!/usr/bin/env python3
"""End-to-end tests of -v: one line on standard error for every step the tool takes.

Each line begins with argv[0] and ": ", like the error reports, and names the bundle ID,
its size and the files involved. Without -v standard error must be exactly what it was:
nothing after a success, the one error report after a failure; with -v the same report
follows the log lines unchanged. A failing quox-objcopy is explained (exit status, signal or
why it could not start) only with -v; the error message itself stays the same.

Run as: python3 tests/test_verbose.py --bin-dir <build>/bin
"""

import os
import shutil
import subprocess
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import GFX906, GFX908, HOST, OBJCOPY, TOOL, WorkDirTestCase, binary_bundle, text_bundle

MAGIC = "__BRAMO_OFFLOAD_BUNDLE__"
OPENMP = "openmp-x86_64-pc-linux-gnu"


class VerboseTestCase(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.mkdir(self.tmpdir)
        self.write("host.bc", b"host code")
        self.write("gfx906.bc", b"gfx906 code!")
        self.write("host.c", b"int counter = 41;\n")
        result = subprocess.run(["gcc", "-c", "-o", self.path("host.o"), self.path("host.c")],
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def tearDown(self):
        self.assertEqual(os.listdir(self.tmpdir), [], "a temporary file was left behind")

    def tool(self, *args, tool=TOOL):
        return subprocess.run([tool] + list(args), capture_output=True, cwd=self.dir,
                              env=dict(os.environ, TMPDIR=self.tmpdir))

    def log(self, result, tool=TOOL):
        """The log lines of a run, without their argv[0] prefix; fails on anything else."""
        lines = result.stderr.decode().splitlines()
        prefix = tool + ": "
        for line in lines:
            self.assertTrue(line.startswith(prefix), line)
        return [line[len(prefix):] for line in lines]


class LogLines(VerboseTestCase):
    def test_binary_bundle_round_trip(self):
        bundled = self.tool("-v", "-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                            "-inputs=host.bc,gfx906.bc", "-outputs=out.bc")
        self.assertEqual(bundled.returncode, 0)
        self.assertEqual(self.log(bundled), [
            "bundled 'host.bc' (9 bytes) as '%s' into 'out.bc'" % HOST,
            "bundled 'gfx906.bc' (12 bytes) as '%s' into 'out.bc'" % GFX906,
        ])
        listed = self.tool("-v", "-type=bc", "-list", "-inputs=out.bc")
        self.assertEqual(listed.stdout.decode(), HOST + "\n" + GFX906 + "\n")
        self.assertEqual(self.log(listed), [
            "listed bundle '%s' (9 bytes) in 'out.bc'" % HOST,
            "listed bundle '%s' (12 bytes) in 'out.bc'" % GFX906,
        ])
        unbundled = self.tool("-v", "-type=bc", "-unbundle", "-inputs=out.bc",
                              "-targets=%s,%s" % (GFX906, OPENMP), "-outputs=dev,omp",
                              "-allow-missing-bundles")
        self.assertEqual(unbundled.returncode, 0)
        self.assertEqual(self.log(unbundled), [
            "skipped bundle '%s' (9 bytes) in 'out.bc': not requested" % HOST,
            "extracted bundle '%s' (12 bytes) from 'out.bc' to 'dev'" % GFX906,
            "wrote empty 'omp' for '%s': no such bundle in 'out.bc'" % OPENMP,
        ])
        self.assertEqual(self.read("dev"), b"gfx906 code!")
        self.assertEqual(self.read("omp"), b"")

    def test_text_bundle(self):
        self.write("in.s", text_bundle([(HOST, b"host asm"), (GFX906, b"gpu asm")]))
        unbundled = self.tool("-v", "-type=s", "-unbundle", "-inputs=in.s",
                              "-targets=" + GFX906, "-outputs=dev.s")
        self.assertEqual(self.log(unbundled), [
            "skipped bundle '%s' (8 bytes) in 'in.s': not requested" % HOST,
            "extracted bundle '%s' (7 bytes) from 'in.s' to 'dev.s'" % GFX906,
        ])
        self.assertEqual(self.read("dev.s"), b"gpu asm")

    def test_input_that_was_never_bundled(self):
        self.write("plain.s", b"plain\n")
        result = self.tool("-v", "-type=s", "-unbundle", "-inputs=plain.s",
                           "-targets=%s,%s" % (GFX906, HOST), "-outputs=dev.s,host.s",
                           "-allow-missing-bundles")
        self.assertEqual(self.log(result), [
            "wrote empty 'dev.s' for '%s': 'plain.s' holds none of the requested bundles" % GFX906,
            "copied 'plain.s' whole (6 bytes) to 'host.s' for '%s': 'plain.s' holds none of the "
            "requested bundles" % HOST,
        ])

    def test_object_bundle_names_the_command_it_runs(self):
        # This build's quox-objcopy does its work in the tool's process; any other program
        # (here a wrapper of that one) runs as a child, with the command -### prints.
        wrapper = self.path("wrapper")
        self.write("wrapper", ("#!/bin/sh\nexec '%s' \"$@\"\n" % OBJCOPY).encode(), 0o755)
        args = ["-type=o", "-targets=%s,%s" % (HOST, GFX906), "-inputs=host.o,gfx906.bc"]
        size = os.path.getsize(self.path("host.o"))
        bundled_lines = [
            "bundled 'host.o' (%d bytes) as '%s' into 'out.o'" % (size, HOST),
            "bundled 'gfx906.bc' (12 bytes) as '%s' into 'out.o'" % GFX906,
        ]
        here = self.tool("-v", *args, "-outputs=out.o")
        self.assertEqual(here.returncode, 0, here.stderr)
        self.assertEqual(self.log(here), [
            "adding 2 sections to a copy of 'host.o' in this process, as '%s' would" % OBJCOPY,
        ] + bundled_lines)

        bundled = self.tool("-v", *args, "-outputs=out.o", "-objcopy=" + wrapper)
        self.assertEqual(bundled.returncode, 0, bundled.stderr)
        printed = self.tool("-###", *args, "-outputs=ignored.o", "-objcopy=" + wrapper)
        lines = self.log(bundled)
        self.assertEqual(len(lines), 3, lines)
        # The command is the one -### prints, but for the placeholder's temporary name.
        self.assertTrue(lines[0].startswith("running \"%s\" \"--add-section=%s%s=%s/"
                                            % (wrapper, MAGIC, HOST, self.tmpdir)), lines[0])
        self.assertTrue(lines[0].endswith('"--" "host.o" "out.o"'), lines[0])
        self.assertEqual(lines[0].count('" "'), printed.stderr.decode().count('" "'))
        self.assertEqual(lines[1:], bundled_lines)
        listed = self.tool("-v", "-type=o", "-list", "-inputs=out.o")
        whole = os.path.getsize(self.path("out.o"))
        self.assertEqual(self.log(listed), [
            "listed bundle '%s' (%d bytes) in 'out.o'" % (HOST, whole),
            "listed bundle '%s' (12 bytes) in 'out.o'" % GFX906,
        ])

    def test_print_only_writes_no_bundles(self):
        result = self.tool("-v", "-###", "-type=o", "-targets=" + HOST, "-inputs=host.o",
                           "-outputs=out.o")
        self.assertEqual(result.returncode, 0)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith('"%s" ' % OBJCOPY), lines[0])


class ArchiveMembers(VerboseTestCase):
    def member(self, name, targets, inputs):
        result = self.tool("-type=o", "-targets=" + ",".join([HOST] + targets),
                           "-inputs=" + ",".join(["host.o"] + inputs), "-outputs=" + name)
        self.assertEqual(result.returncode, 0, result.stderr)
        return os.path.getsize(self.path(name))

    def test_members_served_and_skipped_and_why(self):
        self.write("gfx908.bc", b"gfx908")
        xnack = "hip-amdgcn-amd-amdhsa-gfx90a:xnack+"
        self.write("xnack.bc", b"xnack on")
        size1 = self.member("m1.o", [GFX906, GFX908], ["gfx906.bc", "gfx908.bc"])
        size2 = self.member("m2.o", [xnack], ["xnack.bc"])
        size3 = self.member("m3.o", [], [])
        self.write("m4.o", b"no bundles here")
        result = subprocess.run(["ar", "rc", "lib.a", "m1.o", "m2.o", "m3.o", "m4.o"],
                                cwd=self.dir, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        nvptx = "openmp-nvptx64-nvidia-cuda-sm_70"
        amdpal = "hip-amdgcn-amd-amdpal-gfx906"
        xnack_off = "hip-amdgcn-amd-amdhsa-gfx90a:xnack-"
        targets = [GFX906, xnack_off, amdpal, nvptx]
        run = self.tool("-v", "-type=a", "-unbundle", "-inputs=lib.a", "-allow-missing-bundles",
                        "-match=target-id", "-targets=" + ",".join(targets),
                        "-outputs=a1.a,a2.a,a3.a,a4.a")
        self.assertEqual(run.returncode, 0, run.stderr)
        m1, m2, m3, m4 = ("'lib.a(m%d.o)'" % i for i in range(1, 5))
        self.assertEqual(self.log(run), [
            "reading member %s (%d bytes)" % (m1, size1),
            "skipped bundle '%s' (%d bytes) in %s: host bundles stay in the host object"
            % (HOST, size1, m1),
            "extracted bundle '%s' (12 bytes) from %s as 'm1-%sm1.bc' for '%s'"
            % (GFX906, m1, GFX906, GFX906),
            "skipped bundle '%s' (6 bytes) in %s: it suits no requested target" % (GFX908, m1),
            "%s gives '%s' nothing: its closest bundle '%s': processor differs (code object: "
            "gfx906, requested: gfx90a)" % (m1, xnack_off, GFX906),
            "%s gives '%s' nothing: its closest bundle '%s': triple differs (code object: "
            "amdgcn-amd-amdhsa, requested: amdgcn-amd-amdpal)" % (m1, amdpal, GFX906),
            "%s gives '%s' nothing: its closest bundle '%s': offload kind differs (code object: "
            "hip, requested: openmp)" % (m1, nvptx, GFX906),
            "reading member %s (%d bytes)" % (m2, size2),
            "skipped bundle '%s' (%d bytes) in %s: host bundles stay in the host object"
            % (HOST, size2, m2),
            "skipped bundle '%s' (8 bytes) in %s: it suits no requested target" % (xnack, m2),
            "%s gives '%s' nothing: its closest bundle '%s': processor differs (code object: "
            "gfx90a, requested: gfx906)" % (m2, GFX906, xnack),
            "%s gives '%s' nothing: its closest bundle '%s': features differ (code object: "
            "xnack+, requested: xnack-)" % (m2, xnack_off, xnack),
            "%s gives '%s' nothing: its closest bundle '%s': triple differs (code object: "
            "amdgcn-amd-amdhsa, requested: amdgcn-amd-amdpal)" % (m2, amdpal, xnack),
            "%s gives '%s' nothing: its closest bundle '%s': offload kind differs (code object: "
            "hip, requested: openmp)" % (m2, nvptx, xnack),
            "reading member %s (%d bytes)" % (m3, size3),
            "skipped bundle '%s' (%d bytes) in %s: host bundles stay in the host object"
            % (HOST, size3, m3),
        ] + ["%s gives '%s' nothing: it holds no device bundles" % (m3, t) for t in targets] + [
            "reading member %s (15 bytes)" % m4,
        ] + ["%s gives '%s' nothing: it holds no bundles" % (m4, t) for t in targets] + [
            "wrote device archive 'a1.a' for '%s': 1 code object" % GFX906,
            "wrote device archive 'a2.a' for '%s': 0 code objects" % xnack_off,
            "wrote device archive 'a3.a' for '%s': 0 code objects" % amdpal,
            "wrote device archive 'a4.a' for '%s': 0 code objects" % nvptx,
        ])
        # The same run without -v says nothing.
        quiet = self.tool("-type=a", "-unbundle", "-inputs=lib.a", "-allow-missing-bundles",
                          "-match=target-id", "-targets=" + ",".join(targets),
                          "-outputs=a1.a,a2.a,a3.a,a4.a")
        self.assertEqual((quiet.returncode, quiet.stderr), (0, b""))

    def test_one_code_object_for_several_targets(self):
        self.member("m1.o", [GFX906], ["gfx906.bc"])
        result = subprocess.run(["ar", "rc", "lib.a", "m1.o"], cwd=self.dir, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        targets = [GFX906 + ":xnack+", GFX906 + ":xnack-"]
        run = self.tool("-v", "-type=a", "-unbundle", "-inputs=lib.a", "-match=target-id",
                        "-targets=" + ",".join(targets), "-outputs=a1.a,a2.a")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("extracted bundle '%s' (12 bytes) from 'lib.a(m1.o)' as 'm1-%sm1.bc' for "
                      "'%s', '%s'" % (GFX906, GFX906, targets[0], targets[1]), self.log(run))


class FailingChild(VerboseTestCase):
    def tool_beside(self, script):
        where = self.path("toolbin")
        os.makedirs(where, exist_ok=True)
        shutil.copy(TOOL, where)
        self.write("toolbin/quox-objcopy", script.encode(), 0o755)
        return os.path.join(where, "bramo-offload-bundler")

    def test_how_the_child_ended(self):
        objcopy = self.path("toolbin", "quox-objcopy")
        cases = [
            ("exit status", "#!/bin/sh\nexit 3\n", "'%s' exited with status 3" % objcopy),
            ("signal", "#!/bin/sh\nkill -9 $$\n",
             "'%s' was ended by signal 9 (Killed)" % objcopy),
            ("start error", "#!/nonexistent/interpreter\n",
             "'%s' could not be started: No such file or directory" % objcopy),
        ]
        args = ["-type=o", "-targets=%s,%s" % (HOST, GFX906), "-inputs=host.o,gfx906.bc",
                "-outputs=out.o"]
        for label, script, reason in cases:
            with self.subTest(label):
                tool = self.tool_beside(script)
                quiet = self.tool(*args, tool=tool)
                report = "%s: error: 'quox-objcopy' tool failed\n" % tool
                self.assertEqual((quiet.returncode, quiet.stderr.decode()), (1, report))
                verbose = self.tool("-v", *args, tool=tool)
                self.assertEqual(verbose.returncode, 1)
                lines = verbose.stderr.decode().splitlines(keepends=True)
                self.assertEqual(len(lines), 3, lines)
                self.assertTrue(lines[0].startswith(tool + ": running \"%s\" " % objcopy))
                self.assertEqual(lines[1:], ["%s: %s\n" % (tool, reason), report])


class QuietWithoutV(VerboseTestCase):
    def test_standard_error_is_the_same_but_for_the_log(self):
        self.write("b.bc", binary_bundle([(HOST, b"h"), (GFX906, b"g")]))
        runs = [
            ["-type=bc", "-targets=%s,%s" % (HOST, GFX906), "-inputs=host.bc,gfx906.bc",
             "-outputs=o.bc"],
            ["-type=bc", "-list", "-inputs=b.bc"],
            ["-type=bc", "-unbundle", "-inputs=b.bc", "-targets=" + GFX906, "-outputs=g"],
            ["-type=bc", "-unbundle", "-inputs=b.bc", "-targets=" + GFX908, "-outputs=g"],
            ["-type=bc", "-unbundle", "-inputs=absent", "-targets=" + GFX908, "-outputs=g"],
            ["-type=o", "-targets=%s,%s" % (HOST, GFX906), "-inputs=host.o,gfx906.bc",
             "-outputs=o.o"],
            ["-type=bc", "-targets=%s,%s" % (HOST, HOST), "-inputs=a,b", "-outputs=o"],
            ["-type=zz", "-list", "-inputs=b.bc"],
        ]
        for args in runs:
            with self.subTest(args=args):
                quiet = self.tool(*args)
                verbose = self.tool("-v", *args)
                self.assertEqual(quiet.returncode, verbose.returncode)
                self.assertEqual(quiet.stdout, verbose.stdout)
                if quiet.returncode == 0:
                    self.assertEqual(quiet.stderr, b"")
                    self.assertNotEqual(verbose.stderr, b"")
                else:
                    self.assertEqual(quiet.stderr.count(b"\n"), 1)
                    self.assertTrue(verbose.stderr.endswith(quiet.stderr), verbose.stderr)
                    for line in verbose.stderr.decode().splitlines():
                        self.assertTrue(line.startswith(TOOL + ": "), line)


if __name__ == "__main__":
    unittest.main()
