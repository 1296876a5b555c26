#!/usr/bin/env python3
"""End-to-end tests of the tool when its surroundings fail.

A run of the tool meets a full disk, an output in a directory that does not exist, an input
that is a directory, a temporary directory that is gone, a quox-objcopy that fails, is
killed or cannot be run, a reader of its listing that goes away, an input of several
gibibytes, an output that is its own input, and signals while quox-objcopy runs. In every
case it must end by itself, with status 0 or 1, one error line in the tool's form that
names what failed, and no temporary file left behind.

Stand-in quox-objcopy programs are shell scripts placed beside a link to (or copy of) the
tool in the test's own directory, which is where the tool looks first.

Run as: python3 tests/test_faults.py --bin-dir <build>/bin
"""

import fcntl
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import GFX906, HOST, OBJCOPY, TOOL, WorkDirTestCase, text_bundle

GIB = 1 << 30
# Every run must end well within this; a run that does not has hung.
RUN_TIMEOUT = 120


def have_tool(*paths):
    return all(os.access(p, os.X_OK) for p in paths)


@unittest.skipUnless(have_tool(TOOL), "the tool is not built")
class FaultTestCase(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        # The tool's temporary directory: every test checks that it ends up empty.
        self.tmpdir = self.make_tmpdir()
        self.write("host.bc", b"BC\xc0\xde host bit code")
        self.write("gfx906.bc", b"BC\xc0\xde device bit code")
        self.write("host.s", b"\tmov %rax, %rbx\n")
        self.write("gfx906.s", b"\ts_endpgm\n")
        self.write("gfx906.bin", b"\x7fELF pretend gfx906 code")
        self.compile_host_object()

    def env(self, **extra):
        env = dict(os.environ, TMPDIR=self.tmpdir)
        env.update(extra)
        return env

    def run_tool(self, args, tool=TOOL, env=None, timeout=RUN_TIMEOUT, **kwargs):
        return subprocess.run([tool] + args, capture_output=True, cwd=self.dir,
                              env=env or self.env(), timeout=timeout, **kwargs)

    def assert_error(self, result, *fragments, tool=TOOL):
        """Exit status 1 and exactly one error line, in the tool's form, holding `fragments`."""
        stderr = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 1, stderr)
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 1, stderr)
        self.assertTrue(lines[0].startswith(tool + ": error: "), stderr)
        for fragment in fragments:
            self.assertIn(fragment, lines[0])

    def assert_tmpdir_empty(self):
        self.assertEqual(os.listdir(self.tmpdir), [])

    def bundle(self, file_type, inputs, output, targets=(HOST, GFX906), **kwargs):
        return self.run_tool(["-type=" + file_type, "-targets=" + ",".join(targets),
                              "-inputs=" + ",".join(inputs), "-outputs=" + output], **kwargs)

    def unbundle(self, file_type, input_path, outputs, targets=(HOST, GFX906), extra=(),
                 **kwargs):
        return self.run_tool(["-unbundle", "-type=" + file_type,
                              "-targets=" + ",".join(targets), "-inputs=" + input_path,
                              "-outputs=" + ",".join(outputs)] + list(extra), **kwargs)

    def bundled(self, file_type):
        """A bundle file of `file_type` for the host and gfx906."""
        if file_type == "o" and not have_tool(OBJCOPY):
            self.skipTest("quox-objcopy is not built")
        inputs = {"bc": ["host.bc", "gfx906.bc"], "s": ["host.s", "gfx906.s"],
                  "o": ["host.o", "gfx906.bin"]}[file_type]
        output = "bundled." + file_type
        result = self.bundle(file_type, inputs, output)
        self.assertEqual(result.returncode, 0, result.stderr)
        return output

    def device_archive_input(self):
        """An archive of one bundled object, for archive unbundling."""
        bundled = self.bundled("o")
        subprocess.run(["ar", "rc", self.path("lib.a"), self.path(bundled)], check=True)
        return "lib.a"

    def tool_beside(self, objcopy_script=None, mode=0o755):
        """A link to the tool in its own directory, with a stand-in quox-objcopy beside it."""
        directory = tempfile.mkdtemp(prefix="tool-", dir=self.dir)
        tool = os.path.join(directory, "bramo-offload-bundler")
        try:
            os.link(TOOL, tool)
        except OSError:
            shutil.copy2(TOOL, tool)
        if objcopy_script is not None:
            fake = os.path.join(directory, "quox-objcopy")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\n" + objcopy_script)
            os.chmod(fake, mode)
        return tool


class FullDeviceTest(FaultTestCase):
    """Writing to a device that is always full fails and names the output, in every mode."""

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_every_mode_reports_the_full_output(self):
        full = "/dev/full"
        cases = [
            ("bundle bc", lambda: self.bundle("bc", ["host.bc", "gfx906.bc"], full)),
            ("bundle s", lambda: self.bundle("s", ["host.s", "gfx906.s"], full)),
            ("unbundle bc", lambda: self.unbundle("bc", self.bundled("bc"), [full, "d"])),
            ("unbundle s", lambda: self.unbundle("s", self.bundled("s"), ["h", full])),
            ("unbundle o", lambda: self.unbundle("o", self.bundled("o"), [full, "d"])),
            ("host copy of a plain input",
             lambda: self.unbundle("bc", "host.bc", [full, "d"],
                                   extra=["-allow-missing-bundles"])),
            ("archive unbundle",
             lambda: self.unbundle("a", self.device_archive_input(), [full], targets=[GFX906])),
        ]
        for name, run in cases:
            with self.subTest(name):
                self.assert_error(run(), "'/dev/full'", os.strerror(28))
                self.assert_tmpdir_empty()

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    @unittest.skipUnless(have_tool(OBJCOPY), "quox-objcopy is not built")
    def test_object_bundling_reports_the_full_output(self):
        # A device is no file quox-objcopy can replace: it writes a temporary file, and the
        # tool's copy into the device is what fails.
        result = self.bundle("o", ["host.o", "gfx906.bin"], "/dev/full")
        self.assert_error(result, "'/dev/full'", os.strerror(28))
        self.assert_tmpdir_empty()

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_listing_to_a_full_standard_output(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([TOOL, "-list", "-type=bc", "-inputs=" + self.bundled("bc")],
                                    stdout=full, stderr=subprocess.PIPE, cwd=self.dir,
                                    env=self.env(), timeout=RUN_TIMEOUT)
        self.assert_error(result, "standard output")


class UnusablePathTest(FaultTestCase):
    def test_output_in_a_missing_directory(self):
        missing = self.path("no-such-dir", "out")
        cases = [
            ("bundle bc", lambda: self.bundle("bc", ["host.bc", "gfx906.bc"], missing)),
            ("bundle s", lambda: self.bundle("s", ["host.s", "gfx906.s"], missing)),
            ("bundle o", lambda: self.bundle("o", ["host.o", "gfx906.bin"], missing)),
            ("unbundle bc", lambda: self.unbundle("bc", self.bundled("bc"), ["h", missing])),
            ("unbundle s", lambda: self.unbundle("s", self.bundled("s"), [missing, "d"])),
            ("unbundle o", lambda: self.unbundle("o", self.bundled("o"), [missing, "d"])),
            ("archive unbundle",
             lambda: self.unbundle("a", self.device_archive_input(), [missing],
                                   targets=[GFX906])),
        ]
        for name, run in cases:
            with self.subTest(name):
                self.assert_error(run(), "'" + missing + "'", os.strerror(2))
                self.assertFalse(os.path.exists(self.path("no-such-dir")))
                self.assert_tmpdir_empty()

    def test_input_that_is_a_directory(self):
        directory = self.path("a-directory")
        os.mkdir(directory)
        cases = [
            ("list", lambda: self.run_tool(["-list", "-type=bc", "-inputs=" + directory])),
            ("bundle bc", lambda: self.bundle("bc", ["host.bc", directory], "out")),
            ("bundle s", lambda: self.bundle("s", [directory, "gfx906.s"], "out")),
            ("bundle o", lambda: self.bundle("o", ["host.o", directory], "out")),
            ("unbundle bc", lambda: self.unbundle("bc", directory, ["h", "d"])),
            ("unbundle o", lambda: self.unbundle("o", directory, ["h", "d"])),
            ("archive unbundle",
             lambda: self.unbundle("a", directory, ["d"], targets=[GFX906])),
        ]
        for name, run in cases:
            with self.subTest(name):
                self.assert_error(run(), "'" + directory + "'", os.strerror(21))
                self.assertFalse(os.path.exists(self.path("h")))
                self.assertFalse(os.path.exists(self.path("d")))
                self.assert_tmpdir_empty()


class ObjcopyFaultTest(FaultTestCase):
    """Object bundling when the temporary directory or quox-objcopy fails."""

    def test_missing_temporary_directory(self):
        ran = self.path("objcopy-ran")
        tool = self.tool_beside("echo ran > '%s'\n" % ran)
        before = set(os.listdir(self.dir))
        missing = self.path("gone")
        result = self.bundle("o", ["host.o", "gfx906.bin"], "out.o", tool=tool,
                             env=self.env(TMPDIR=missing))
        self.assert_error(result, missing + "/", os.strerror(2), tool=tool)
        self.assertFalse(os.path.exists(ran), "quox-objcopy ran without its placeholder")
        # Nothing appears: no output, no temporary file.
        self.assertEqual(set(os.listdir(self.dir)) - before, set())

    def test_failing_quox_objcopy(self):
        sleep = shutil.which("sleep")
        empty_path = self.path("empty-path")
        os.mkdir(empty_path)
        cases = [
            ("exits with status 1", "exit 1\n", 0o755, {},
             "'quox-objcopy' tool failed"),
            ("killed by a signal", "kill -KILL $$\n%s 5\n" % sleep, 0o755, {},
             "'quox-objcopy' tool failed"),
            ("not executable, none on PATH", "exit 0\n", 0o644, {"PATH": empty_path},
             "unable to find 'quox-objcopy' in path"),
        ]
        for name, script, mode, env, message in cases:
            with self.subTest(name):
                tool = self.tool_beside(script, mode)
                result = self.bundle("o", ["host.o", "gfx906.bin"], "out.o", tool=tool,
                                     env=self.env(**env))
                self.assertEqual(result.stderr.decode(errors="replace"),
                                 tool + ": error: " + message + "\n")
                self.assertEqual(result.returncode, 1)
                self.assert_tmpdir_empty()

    def test_signal_while_quox_objcopy_runs_removes_the_placeholder(self):
        sleep = shutil.which("sleep")
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                self.tmpdir = tempfile.mkdtemp(prefix="tmp-", dir=self.dir)
                started = self.path("objcopy-pid-%d" % signum)
                tool = self.tool_beside("echo $$ > '%s.new'\nmv '%s.new' '%s'\nexec %s 30\n"
                                        % (started, started, started, sleep))
                args = ["-type=o", "-targets=" + HOST + "," + GFX906,
                        "-inputs=host.o,gfx906.bin", "-outputs=out.o"]
                process = subprocess.Popen([tool] + args, cwd=self.dir, env=self.env(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 30
                    while not os.path.exists(started) and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertTrue(os.path.exists(started), "quox-objcopy never started")
                    self.assertEqual(len(os.listdir(self.tmpdir)), 1,
                                     "the placeholder exists while quox-objcopy runs")
                    process.send_signal(signum)
                    process.wait(timeout=RUN_TIMEOUT)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    process.stderr.close()
                    if os.path.exists(started):
                        with open(started) as f:
                            try:
                                os.kill(int(f.read()), signal.SIGKILL)
                            except (ProcessLookupError, ValueError):
                                pass
                self.assertEqual(process.returncode, -signum)
                self.assert_tmpdir_empty()

    def test_signal_while_quox_objcopy_writes_leaves_no_partial_output(self):
        # A section file of 1 GiB of zeros (sparse) keeps quox-objcopy writing its temporary
        # output beside out.o long enough to be interrupted in the middle.
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                out_dir = tempfile.mkdtemp(prefix="out-", dir=self.dir)
                process = subprocess.Popen(
                    [OBJCOPY, "--add-section=.big=" + big, "--", self.path("host.o"),
                     os.path.join(out_dir, "out.o")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + RUN_TIMEOUT
                    while not os.listdir(out_dir) and process.poll() is None and \
                            time.monotonic() < deadline:
                        time.sleep(0.001)
                    self.assertIsNone(process.poll(), "quox-objcopy ended before its output began")
                    process.send_signal(signum)
                    process.wait(timeout=RUN_TIMEOUT)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual(process.returncode, -signum)
                self.assertEqual(os.listdir(out_dir), [], "a partial output was left behind")


class StandardOutputTest(FaultTestCase):
    def many_ids(self):
        # Far more listing output than a pipe holds.
        bundles = [(b"openmp-x86_64-pc-linux-gnu:%06d" % i, b"") for i in range(50000)]
        return self.write("many.s", text_bundle(bundles, b"#"))

    def test_listing_whose_reader_closes_early_ends(self):
        bundle = self.many_ids()
        for ignore_sigpipe in (False, True):
            with self.subTest(sigpipe="ignored" if ignore_sigpipe else "default"):
                def preexec():
                    signal.signal(signal.SIGPIPE,
                                  signal.SIG_IGN if ignore_sigpipe else signal.SIG_DFL)
                tool = subprocess.Popen([TOOL, "-list", "-type=s", "-inputs=" + bundle],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=self.env(), preexec_fn=preexec)
                head = subprocess.Popen(["head", "-c", "1"], stdin=tool.stdout,
                                        stdout=subprocess.PIPE)
                tool.stdout.close()
                first, _ = head.communicate(timeout=RUN_TIMEOUT)
                _, stderr = tool.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(first, b"o")
                if ignore_sigpipe:
                    # The write fails instead of killing: one error line about standard output.
                    self.assertEqual(tool.returncode, 1, stderr)
                    self.assertEqual(len(stderr.splitlines()), 1, stderr)
                    self.assertIn(b"standard output", stderr)
                else:
                    self.assertIn(tool.returncode, (1, -signal.SIGPIPE), stderr)


# Runs of LargeInputTest in other builds and worktrees of this machine take this lock in
# turn, so that their gibibytes are never on the disk at once.
LARGE_INPUT_LOCK = os.path.join(tempfile.gettempdir(), "bramo-offload-bundler-large-input.lock")


class LargeInputTest(FaultTestCase):
    # Just over 4 GiB: the device bundle and the host input's last bytes lie beyond 2^32, so
    # that an offset or a size cut to 32 bits shows.
    HOST_SIZE = 4 * GIB + (1 << 20)

    def setUp(self):
        super().setUp()
        lock = open(LARGE_INPUT_LOCK, "a")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Cleanups run last first: the large files go before the lock is let go.
        self.addCleanup(self.remove_large_files)

    def remove_large_files(self):
        for name in ("big.bundle", "big.out"):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))

    def test_input_beyond_four_gib_round_trips(self):
        big = self.path("big.bc")
        with open(big, "wb") as f:
            f.write(b"BC\xc0\xde start of a large input")
            f.truncate(self.HOST_SIZE)
            f.seek(self.HOST_SIZE - 16)
            f.write(b"the very end....")
        # The input is a sparse file; the bundle is dug into one as soon as it is checked, so
        # only one dense file of the input's size is on the disk at any time.
        if os.stat(big).st_blocks * 512 > (1 << 20):
            self.skipTest("the file system of %s has no holes" % self.dir)
        free = shutil.disk_usage(self.dir).free
        if free < self.HOST_SIZE + 2 * GIB:
            self.skipTest("needs %.1f GiB free disk space, %.1f GiB free"
                          % ((self.HOST_SIZE + 2 * GIB) / GIB, free / GIB))
        # The host input first: the device bundle starts beyond 4 GiB.
        result = self.bundle("bc", [big, "gfx906.bc"], "big.bundle", timeout=1800)
        self.assertEqual(result.returncode, 0, result.stderr)
        header_size = 32 + 24 + len(HOST) + 24 + len(GFX906)
        device = self.read("gfx906.bc")
        self.assertEqual(os.path.getsize(self.path("big.bundle")),
                         header_size + self.HOST_SIZE + len(device))
        with open(self.path("big.bundle"), "rb") as f:
            header = f.read(header_size)
        second_entry = 32 + 24 + len(HOST)
        self.assertEqual(struct.unpack_from("<QQ", header, second_entry),
                         (header_size + self.HOST_SIZE, len(device)))
        subprocess.run(["fallocate", "--dig-holes", self.path("big.bundle")], check=True,
                       timeout=1800)

        result = self.unbundle("bc", "big.bundle", ["big.out", "gfx906.out"], timeout=1800)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("gfx906.out"), device)
        compared = subprocess.run(["cmp", big, self.path("big.out")], capture_output=True,
                                  timeout=1800)
        self.assertEqual(compared.returncode, 0, compared.stdout + compared.stderr)


class OwnInputTest(FaultTestCase):
    def test_unbundling_into_the_input_itself(self):
        for file_type, device_bytes in (("bc", "gfx906.bc"), ("s", "gfx906.s"),
                                        ("o", "gfx906.bin")):
            with self.subTest(file_type):
                bundle = self.bundled(file_type)
                result = self.unbundle(file_type, bundle, ["h.out", bundle])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read(bundle), self.read(device_bytes))
        with self.subTest("a"):
            archive = self.device_archive_input()
            result = self.unbundle("a", archive, [archive], targets=[GFX906])
            self.assertEqual(result.returncode, 0, result.stderr)
            listed = subprocess.run(["ar", "t", self.path(archive)], capture_output=True,
                                    check=True)
            self.assertEqual(listed.stdout, b"bundled-" + GFX906.encode() + b"bundled.bc\n")


if __name__ == "__main__":
    unittest.main()
