#!/usr/bin/env python3
"""End-to-end test of the tool in a build sandbox.

Build sandboxes and remote-execution workers run a tool with an empty environment, no
network, a read-only root and only the files the action declares: its inputs, its output
directory and a temporary directory. The tool must work there exactly as it does at home:
the object-copy program named with -objcopy (no PATH to search), nothing read or written
outside what is declared, and byte-identical outputs.

The sandbox is Debian's bubblewrap (scripts/install-deps installs it). Where bubblewrap
cannot create its namespaces (some containers forbid user namespaces), the test falls back
to `unshare` for the network and an empty environment, with the whole file system visible,
and says so in its output.

Run as: python3 tests/test_hermetic.py --bin-dir <build>/bin
"""

import os
import shutil
import subprocess
import sys
import unittest

from e2e import GFX906, HOST, OBJCOPY, TOOL, WorkDirTestCase

RUN_TIMEOUT = 120


def works(argv):
    try:
        return subprocess.run(argv, capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


BWRAP = shutil.which("bwrap")
UNSHARE = shutil.which("unshare")
# The system's shared libraries, which the programs need, seen read-only; nothing else of
# the machine's root.
SYSTEM = [path for path in ("/usr", "/lib", "/lib64", "/lib32") if os.path.exists(path)]


def system_binds():
    binds = []
    for path in SYSTEM:
        if os.path.islink(path):
            binds += ["--symlink", os.readlink(path), path]
        else:
            binds += ["--ro-bind", path, path]
    return binds


BWRAP_WORKS = BWRAP is not None and works(
    [BWRAP, "--unshare-all", "--clearenv", "--die-with-parent"] + system_binds() +
    ["--", "/usr/bin/true"])
UNSHARE_WORKS = UNSHARE is not None and works([UNSHARE, "--net", "--map-root-user", "true"])


@unittest.skipUnless(BWRAP_WORKS or UNSHARE_WORKS, "neither bubblewrap nor unshare can sandbox")
class HermeticTest(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        if not BWRAP_WORKS:
            sys.stderr.write("[bubblewrap cannot create namespaces here: unshare fallback, "
                             "network and environment only] ")
        for name in ("in", "out", "tmp", "home-out", "home-tmp"):
            os.mkdir(self.path(name))
        self.write("in/host.bc", b"BC\xc0\xde host bit code")
        self.write("in/gfx906.bc", b"BC\xc0\xde device bit code")
        self.write("in/host.s", b"\tmov %rax, %rbx\n")
        self.write("in/gfx906.s", b"\ts_endpgm\n")
        self.write("in/gfx906.bin", b"\x7fELF pretend gfx906 code")
        self.write("in/host.c", b"int f0(void) { return 0; }\n")
        subprocess.run(["gcc", "-c", "-o", self.path("in/host.o"), self.path("in/host.c")],
                       check=True)
        # Inputs that are outputs of earlier steps: made at home, as a build would have.
        self.at_home(["-type=o", "-targets=%s,%s" % (HOST, GFX906),
                      "-inputs=in/host.o,in/gfx906.bin", "-outputs=in/bundled.o"])
        subprocess.run(["ar", "rc", self.path("in/lib.a"), self.path("in/bundled.o")], check=True)
        self.at_home(["-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                      "-inputs=in/host.bc,in/gfx906.bc", "-outputs=in/bundled.bc"])

    def at_home(self, args):
        result = subprocess.run([TOOL] + args, cwd=self.dir, capture_output=True,
                                env=dict(os.environ, TMPDIR=self.path("home-tmp")),
                                timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def in_sandbox(self, args):
        """Runs the tool with `args`, which name files as /in/..., /out/... and /tools/..."""
        if BWRAP_WORKS:
            argv = [BWRAP, "--unshare-all", "--die-with-parent", "--clearenv",
                    "--setenv", "TMPDIR", "/tmp"] + system_binds() + [
                "--ro-bind", os.path.dirname(TOOL), "/tools",
                "--ro-bind", self.path("in"), "/in",
                "--bind", self.path("out"), "/out",
                "--bind", self.path("tmp"), "/tmp",
                "--proc", "/proc", "--dev", "/dev", "--chdir", "/out",
                "--", "/tools/bramo-offload-bundler"] + args
        else:
            mapped = [a.replace("/tools/", os.path.dirname(TOOL) + "/")
                       .replace("/in/", self.path("in") + "/")
                       .replace("/out/", self.path("out") + "/") for a in args]
            argv = [UNSHARE, "--net", "--map-root-user", "env", "-i",
                    "TMPDIR=" + self.path("tmp"), TOOL] + mapped
        return subprocess.run(argv, capture_output=True, timeout=RUN_TIMEOUT,
                              cwd=self.path("out"))

    def test_every_mode_gives_the_same_bytes_in_a_sandbox(self):
        objcopy = "-objcopy=/tools/" + os.path.basename(OBJCOPY)
        runs = [
            ("bundle bc", ["-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                           "-inputs=/in/host.bc,/in/gfx906.bc"], ["b.bc"]),
            ("bundle s", ["-type=s", "-targets=%s,%s" % (HOST, GFX906),
                          "-inputs=/in/host.s,/in/gfx906.s"], ["b.s"]),
            ("bundle o", ["-type=o", "-targets=%s,%s" % (HOST, GFX906),
                          "-inputs=/in/host.o,/in/gfx906.bin", objcopy], ["b.o"]),
            ("unbundle bc", ["-unbundle", "-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                             "-inputs=/in/bundled.bc"], ["h.bc", "d.bc"]),
            ("unbundle o", ["-unbundle", "-type=o", "-targets=%s,%s" % (HOST, GFX906),
                            "-inputs=/in/bundled.o"], ["h.o", "d.bin"]),
            ("archive unbundle", ["-unbundle", "-type=a", "-targets=" + GFX906,
                                  "-inputs=/in/lib.a"], ["d.a"]),
        ]
        for label, args, outputs in runs:
            with self.subTest(label):
                sandboxed = self.in_sandbox(args + ["-outputs=" + ",".join(
                    "/out/" + o for o in outputs)])
                self.assertEqual((sandboxed.returncode, sandboxed.stderr), (0, b""))
                home_args = [a.replace("/in/", "in/").replace("/tools/", os.path.dirname(TOOL) +
                                                             "/") for a in args]
                self.at_home(home_args + ["-outputs=" + ",".join("home-out/" + o
                                                                 for o in outputs)])
                for output in outputs:
                    self.assertEqual(self.read("out/" + output), self.read("home-out/" + output),
                                     output)
                self.assertEqual(os.listdir(self.path("tmp")), [])
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         sorted(o for _, _, outs in runs for o in outs))


if __name__ == "__main__":
    unittest.main()
