#!/usr/bin/env python3
"""End-to-end tests of command lines beyond what the system passes to a program.

Build systems hand such command lines over in response files ("@file"), and the tool reads
them in every mode: 100,000 targets go through bundling, listing, unbundling and archive
unbundling, for the binary, text and object forms. The tool in turn hands quox-objcopy its
arguments through a response file of its own (a temporary file in $TMPDIR, removed
afterwards) whenever they would not fit the system's limit, so that object bundles of tens
of thousands of targets work; a list that fits is passed as it always was.

Outputs that the tests do not look at go to /dev/null, which keeps the runs from creating
100,000 files.

Run as: python3 tests/test_long_command_lines.py --bin-dir <build>/bin
"""

import os
import re
import shutil
import subprocess
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import GFX906, HOST, TOOL, WorkDirTestCase

MAGIC = "__BRAMO_OFFLOAD_BUNDLE__"


def many_targets(count):
    """`count` distinct valid device targets, each with a processor and its own features."""
    return ["hip-amdgcn-amd-amdhsa-gfx906:f%d+" % i for i in range(count)]


def response_file_text(arguments):
    """What the tool writes for quox-objcopy: each argument single-quoted on its own line,
    with a backslash before every quote and backslash inside."""
    return "".join("'" + re.sub(r"(['\\])", r"\\\1", a) + "'\n" for a in arguments)


class LongCommandLineTestCase(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.mkdir(self.tmpdir)
        self.write("host.c", b"int counter = 41;\n")
        result = subprocess.run(["gcc", "-c", "-o", self.path("host.o"), self.path("host.c")],
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.write("dev.bin", b"device code")

    def tearDown(self):
        self.assertEqual(os.listdir(self.tmpdir), [], "a temporary file was left behind")

    def tool(self, *args, tool=TOOL):
        return subprocess.run([tool] + list(args), capture_output=True, cwd=self.dir,
                              env=dict(os.environ, TMPDIR=self.tmpdir), timeout=600)

    def rsp(self, name, lines):
        return "@" + self.write(name, "".join(line + "\n" for line in lines).encode())

    def assertSucceeded(self, result):
        self.assertEqual((result.returncode, result.stderr.decode()[:2000]), (0, ""))


class HundredThousandTargets(LongCommandLineTestCase):
    COUNT = 100000

    def test_every_mode(self):
        targets = [HOST] + many_targets(self.COUNT - 1)
        # A few outputs are kept and compared; the rest go to /dev/null.
        kept = {0: "host.out", 1: "first.out", self.COUNT // 2: "middle.out",
                self.COUNT - 1: "last.out"}
        outputs = [kept.get(i, "/dev/null") for i in range(self.COUNT)]
        for form, host_input in (("bc", "dev.bin"), ("s", "dev.bin"), ("o", "host.o")):
            with self.subTest(form=form):
                inputs = [host_input] + ["dev.bin"] * (self.COUNT - 1)
                bundled = self.tool("-type=" + form, "-output=bundle." + form, self.rsp(
                    "bundle.rsp", ("-targets=%s -inputs=%s" % t for t in zip(targets, inputs))))
                self.assertSucceeded(bundled)

                listed = self.tool("-type=" + form, "-list", "-inputs=bundle." + form)
                self.assertSucceeded(listed)
                self.assertEqual(listed.stdout.decode(), "".join(t + "\n" for t in targets))

                unbundled = self.tool("-type=" + form, "-unbundle", "-inputs=bundle." + form,
                                      self.rsp("unbundle.rsp",
                                               ("-targets=%s -outputs=%s" % t
                                                for t in zip(targets, outputs))))
                self.assertSucceeded(unbundled)
                host_bytes = self.read("bundle.o") if form == "o" else self.read(host_input)
                self.assertEqual(self.read("host.out"), host_bytes)
                for name in ("first.out", "middle.out", "last.out"):
                    self.assertEqual(self.read(name), b"device code", name)
                    os.unlink(self.path(name))

    def test_archive_unbundling(self):
        # Two bundled objects serve a few of the requested targets; the rest get empty
        # archives (to /dev/null) under -allow-missing-bundles.
        targets = many_targets(self.COUNT)
        for member, served in (("m1.o", [targets[0], targets[7]]),
                               ("m2.o", [targets[7], targets[-1]])):
            bundled = self.tool("-type=o", "-targets=" + ",".join([HOST] + served),
                                "-inputs=host.o" + ",dev.bin" * len(served), "-outputs=" + member)
            self.assertSucceeded(bundled)
        result = subprocess.run(["ar", "rc", self.path("lib.a"), "m1.o", "m2.o"], cwd=self.dir,
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        kept = {0: "first.a", 7: "seventh.a", self.COUNT - 1: "last.a"}
        outputs = [kept.get(i, "/dev/null") for i in range(self.COUNT)]
        unbundled = self.tool("-type=a", "-unbundle", "-inputs=lib.a", "-allow-missing-bundles",
                              self.rsp("archive.rsp", ("-targets=%s -outputs=%s" % t
                                                       for t in zip(targets, outputs))))
        self.assertSucceeded(unbundled)
        for name, members in (("first.a", 1), ("seventh.a", 2), ("last.a", 1)):
            listing = subprocess.run(["ar", "t", self.path(name)], capture_output=True, text=True)
            self.assertEqual(listing.stderr, "")
            self.assertEqual(len(listing.stdout.splitlines()), members, listing.stdout)


class ObjectCopyThroughAResponseFile(LongCommandLineTestCase):
    def recording_tool(self):
        """A copy of the tool whose quox-objcopy records its argv and its response file."""
        where = self.path("toolbin")
        os.mkdir(where)
        shutil.copy(TOOL, where)
        script = ("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n"
                  "case \"$1\" in @*) cp \"${1#@}\" '%s';; esac\n"
                  % (self.path("argv"), self.path("copied.rsp")))
        self.write("toolbin/quox-objcopy", script.encode(), 0o755)
        return os.path.join(where, "bramo-offload-bundler")

    def printed_arguments(self, args):
        """The arguments -### prints, without the program: the ones that would be passed."""
        printed = self.tool("-###", *args)
        self.assertEqual(printed.returncode, 0)
        line = printed.stderr.decode()
        self.assertTrue(line.endswith('"\n'))
        return line[1:-2].split('" "')[1:]

    def test_long_lists_go_through_a_response_file(self):
        targets = [HOST] + many_targets(50000)
        args = ["-type=o", "-output=out.o",
                self.rsp("args.rsp", ("-targets=%s -inputs=%s" % (t, "host.o" if t == HOST
                                                                    else "dev.bin")
                                      for t in targets))]
        tool = self.recording_tool()
        self.assertSucceeded(self.tool(*args, tool=tool))
        argv = self.read("argv").decode().splitlines()
        self.assertEqual(len(argv), 1, argv[:3])
        self.assertRegex(argv[0], r"^@%s/bramo-offload-bundler-[A-Za-z0-9]{6}\.rsp$"
                         % re.escape(self.tmpdir))
        # The response file holds exactly what -### shows, but for the placeholder's
        # temporary name, which differs from run to run.
        expected = self.printed_arguments(args)
        copied = self.read("copied.rsp").decode()
        placeholder = re.compile(r"bramo-offload-bundler-[A-Za-z0-9]{6}\.tmp")
        self.assertEqual(placeholder.sub("PLACEHOLDER", copied),
                         placeholder.sub("PLACEHOLDER", response_file_text(expected)))

    def test_lists_that_fit_are_passed_directly(self):
        tool = self.recording_tool()
        self.assertSucceeded(self.tool("-type=o", "-targets=%s,%s" % (HOST, GFX906),
                                       "-inputs=host.o,dev.bin", "-outputs=out.o", tool=tool))
        argv = self.read("argv").decode().splitlines()
        self.assertEqual(len(argv), 7, argv)
        self.assertEqual(argv[4:], ["--", "host.o", "out.o"])
        self.assertFalse(os.path.exists(self.path("copied.rsp")))

    def test_real_quox_objcopy_reads_it(self):
        targets = [HOST] + many_targets(50000)
        # Names that need quoting in a response file travel unchanged.
        self.write("dev 'quoted' \\ name.bin", b"odd name")
        inputs = ["host.o"] + ["dev.bin"] * 49999 + ["dev 'quoted' \\ name.bin"]
        lines = ["-targets=%s '-input=%s'" % (t, re.sub(r"(['\\])", r"\\\1", i))
                 for t, i in zip(targets, inputs)]
        self.assertSucceeded(self.tool("-type=o", "-output=out.o", self.rsp("args.rsp", lines)))
        listed = self.tool("-type=o", "-list", "-inputs=out.o")
        self.assertEqual(listed.stdout.decode(), "".join(t + "\n" for t in targets))
        self.assertSucceeded(self.tool("-type=o", "-unbundle", "-inputs=out.o",
                                       "-targets=%s,%s" % (targets[1], targets[-1]),
                                       "-outputs=first,last"))
        self.assertEqual(self.read("first"), b"device code")
        self.assertEqual(self.read("last"), b"odd name")

    def test_host_object_whose_name_begins_with_an_at_sign(self):
        # quox-objcopy takes what follows "--" literally, so "@host.o" is the object, not a
        # response file, even though a file "host.o" exists.
        shutil.copy(self.path("host.o"), self.path("@host.o"))
        self.assertSucceeded(self.tool("-type=o", "-targets=%s,%s" % (HOST, GFX906),
                                       "-inputs=@host.o,dev.bin", "-outputs=out.o"))
        self.assertSucceeded(self.tool("-type=o", "-unbundle", "-inputs=out.o",
                                       "-targets=" + GFX906, "-outputs=dev.out"))
        self.assertEqual(self.read("dev.out"), b"device code")


if __name__ == "__main__":
    unittest.main()
