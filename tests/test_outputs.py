#!/usr/bin/env python3
"""End-to-end tests of what a run leaves on disk.

A build trusts every output that is newer than its inputs, so a run of the tool must leave
either all its outputs complete or none of them new: a run that fails (for any reason, in
any mode) ends with status 1 and one error line, keeps every old output byte for byte and
with its mode, and leaves no new file and no temporary file anywhere. A run that a signal
ends leaves each output old or complete, and no process of its own behind. Two runs that
write one output at once leave one of their results whole.

The rest of the file covers how outputs and the object-copy program are found and made:
modes, standard input and output for every type, pipes and devices, the longest names, -###,
a planted quox-objcopy in the working directory, a symbolically linked install, -objcopy.

Run as: python3 tests/test_outputs.py --bin-dir <build>/bin
"""

import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from e2e import GFX906, GFX908, HOST, OBJCOPY, TOOL, WorkDirTestCase, binary_bundle, text_bundle

RUN_TIMEOUT = 120
MIB = 1 << 20
HOST_SOURCE = b"int counter = 41;\nint bump(void) { return ++counter; }\n"


def targets(*names):
    return "-targets=" + ",".join(names)


class OutputsTestCase(WorkDirTestCase):
    """A scratch directory with inputs of every type and a temporary directory of its own."""

    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.mkdir(self.tmpdir)
        self.write("host.bc", b"BC\xc0\xde host bit code")
        self.write("gfx906.bc", b"BC\xc0\xde device bit code")
        self.write("host.s", b"\tmov %rax, %rbx\n")
        self.write("gfx906.s", b"\ts_endpgm\n")
        self.write("gfx906.bin", b"\x7fELF pretend gfx906 code")
        self.write("host.c", HOST_SOURCE)
        subprocess.run(["gcc", "-c", "-o", self.path("host.o"), self.path("host.c")], check=True)
        os.mkdir(self.path("adir"))
        # Bundles to unbundle, made once, and an archive of a bundled object.
        for file_type, inputs in (("bc", "host.bc,gfx906.bc"), ("s", "host.s,gfx906.s"),
                                  ("o", "host.o,gfx906.bin")):
            self.ok(["-type=" + file_type, targets(HOST, GFX906), "-inputs=" + inputs,
                     "-outputs=bundled." + file_type])
        self.write("devonly.s", text_bundle([(GFX906, b"dev"), (GFX908, b"other")]))
        subprocess.run(["ar", "rc", self.path("lib.a"), self.path("bundled.o")], check=True)

    def env(self, **extra):
        env = dict(os.environ, TMPDIR=self.tmpdir)
        env.update(extra)
        return env

    def run_tool(self, args, tool=TOOL, env=None, **kwargs):
        kwargs.setdefault("capture_output", True)
        return subprocess.run([tool] + args, cwd=self.dir, env=env or self.env(),
                              timeout=RUN_TIMEOUT, **kwargs)

    def ok(self, args, **kwargs):
        result = self.run_tool(args, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def script(self, name, body):
        """An executable shell script in the scratch directory."""
        return self.write(name, ("#!/bin/sh\n" + body).encode(), 0o755)

    def snapshot(self):
        """Every file below the scratch directory with its bytes and permission bits."""
        files = {}
        for root, dirs, names in os.walk(self.dir):
            for name in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                full = os.path.join(root, name)
                info = os.lstat(full)
                if stat.S_ISREG(info.st_mode):
                    with open(full, "rb") as f:
                        files[os.path.relpath(full, self.dir)] = (f.read(), info.st_mode & 0o7777)
                else:
                    files[os.path.relpath(full, self.dir)] = (None, info.st_mode)
        return files

    def assert_one_error_line(self, result, fragment, tool=TOOL):
        stderr = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 1, stderr)
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 1, stderr)
        self.assertTrue(lines[0].startswith(tool + ": error: "), stderr)
        self.assertIn(fragment, lines[0])


class FailedRunTest(OutputsTestCase):
    """Every way each mode fails, with good old outputs in place and without any."""

    def failure_cases(self):
        fail = self.script("fail.sh", "exit 1\n")
        killed = self.script("killed.sh", "kill -KILL $$\n")
        # A copy of the tool alone in a directory, so that no quox-objcopy is beside it.
        lonely = self.path("lonely", "bramo-offload-bundler")
        os.mkdir(os.path.dirname(lonely))
        shutil.copy2(TOOL, lonely)
        empty_path = self.path("adir")
        bc, s, o = (["-type=" + t, targets(HOST, GFX906)] for t in ("bc", "s", "o"))
        unbundle = ["-unbundle", targets(HOST, GFX906)]
        archive = ["-unbundle", "-type=a", "-inputs=lib.a"]
        # (label, arguments, outputs, message, options); the outputs are given with
        # -outputs, and those that can exist are made beforehand in the "existing" variant.
        return [
            ("bundle bc: an input is missing", bc + ["-inputs=host.bc,missing.bc"], ["out"],
             "'missing.bc': " + os.strerror(2), {}),
            ("bundle s: an input is a directory", s + ["-inputs=host.s,adir"], ["out"],
             "'adir': " + os.strerror(21), {}),
            ("bundle o: an input is missing", o + ["-inputs=host.o,missing.bin"], ["out.o"],
             "'missing.bin': " + os.strerror(2), {}),
            ("bundle: unknown type", ["-type=I", targets(HOST), "-inputs=host.bc"], ["out"],
             "'I': invalid file type specified", {}),
            ("bundle s: a target the markers cannot hold",
             ["-type=s", targets(HOST + "\nx", GFX906), "-inputs=host.s,gfx906.s"], ["out"],
             "cannot be stored in a text bundle: it holds a line break", {}),
            ("bundle qx: a target holding the marker text",
             ["-type=qx", targets(HOST + "__BRAMO_OFFLOAD_BUNDLE__", GFX906),
              "-inputs=host.s,gfx906.s"], ["out"],
             "it holds the marker text '__BRAMO_OFFLOAD_BUNDLE__'", {}),
            ("bundle bc: the output is an input", bc + ["-inputs=host.bc,gfx906.bc"],
             ["gfx906.bc"], "output file 'gfx906.bc' is the same file as input 'gfx906.bc'",
             {"given": True}),
            ("bundle bc: the output is a directory", bc + ["-inputs=host.bc,gfx906.bc"],
             ["adir"], "'adir': " + os.strerror(21), {"given": True}),
            ("bundle bc: the output's directory is missing", bc + ["-inputs=host.bc,gfx906.bc"],
             ["nodir/out"], "'nodir/out': " + os.strerror(2), {"given": True}),
            ("bundle o: the output's directory is missing", o + ["-inputs=host.o,gfx906.bin"],
             ["nodir/out.o"], "'nodir/out.o': " + os.strerror(2), {"given": True}),
            ("bundle o: quox-objcopy fails",
             o + ["-inputs=host.o,gfx906.bin", "-objcopy=" + fail], ["out.o"],
             "'quox-objcopy' tool failed", {}),
            ("bundle o: quox-objcopy is killed",
             o + ["-inputs=host.o,gfx906.bin", "-objcopy=" + killed], ["out.o"],
             "'quox-objcopy' tool failed", {}),
            ("bundle o: -objcopy names no program",
             o + ["-inputs=host.o,gfx906.bin", "-objcopy=nothing"], ["out.o"],
             "'nothing' given by -objcopy is not an executable file", {}),
            ("bundle o: no quox-objcopy anywhere", o + ["-inputs=host.o,gfx906.bin"], ["out.o"],
             "unable to find 'quox-objcopy' in path",
             {"tool": lonely, "env": {"PATH": empty_path}}),
            ("bundle o: the temporary directory is missing",
             o + ["-inputs=host.o,gfx906.bin", "-compress"],
             ["out.o"], "gone/bramo-offload-bundler-XXXXXX.tmp': " + os.strerror(2),
             {"env": {"TMPDIR": self.path("gone")}}),
            ("bundle o: no host target",
             ["-type=o", targets(GFX906, GFX908), "-inputs=host.o,gfx906.bin"], ["out.o"],
             "bundling object files requires a host target", {}),
            ("unbundle bc: a bundle is missing",
             ["-unbundle", "-type=bc", targets(HOST, GFX908), "-inputs=bundled.bc"],
             ["h", "d"], "Can't find bundles for " + GFX908, {}),
            ("unbundle o: a bundle is missing",
             ["-unbundle", "-type=o", targets(GFX906, GFX908), "-inputs=bundled.o"],
             ["d6", "d8"], "Can't find bundles for " + GFX908, {}),
            ("unbundle s: no host bundle, missing bundles allowed",
             unbundle + ["-type=s", "-inputs=devonly.s", "-allow-missing-bundles"],
             ["h", "d"], "Can't find bundle for the host target", {}),
            ("unbundle bc: the input is missing", unbundle + ["-type=bc", "-inputs=absent"],
             ["h", "d"], "'absent': " + os.strerror(2), {}),
            ("unbundle bc: two outputs are one file", unbundle + ["-type=bc",
                                                                 "-inputs=bundled.bc"],
             ["x", "x"], "output file 'x' is the same file as output file 'x'", {}),
            ("unbundle s: the second output's directory is missing",
             unbundle + ["-type=s", "-inputs=bundled.s"], ["h", "nodir/d"],
             "'nodir/d': " + os.strerror(2), {}),
            ("unbundle: unknown type", unbundle + ["-type=zz", "-inputs=bundled.bc"],
             ["h", "d"], "'zz': invalid file type specified", {}),
            ("archive: a target gets no code object",
             archive + [targets(GFX906, GFX908)], ["a906.a", "a908.a"],
             "no compatible code object found for the target '%s' in heterogeneous archive "
             "library: lib.a" % GFX908, {}),
            ("archive: the input is no archive",
             ["-unbundle", "-type=a", targets(GFX906), "-inputs=host.bc"], ["a.a"],
             "'host.bc': not an archive", {}),
            ("archive: the input is missing",
             ["-unbundle", "-type=a", targets(GFX906), "-inputs=absent.a"], ["a.a"],
             "'absent.a': " + os.strerror(2), {}),
            ("archive: two outputs are one file",
             archive + [targets(GFX906, GFX908), "-allow-missing-bundles"], ["x.a", "x.a"],
             "output file 'x.a' is the same file as output file 'x.a'", {}),
            ("archive: the second output's directory is missing",
             archive + [targets(GFX906, GFX908), "-allow-missing-bundles"],
             ["a906.a", "nodir/a908.a"], "'nodir/a908.a': " + os.strerror(2), {}),
            ("driver: outputs and targets do not match",
             ["-unbundle", "-type=bc", targets(HOST, GFX906), "-inputs=bundled.bc"], ["h"],
             "number of output files and targets should match in unbundling mode", {}),
        ]

    def test_a_failed_run_changes_nothing(self):
        for label, args, outputs, message, options in self.failure_cases():
            for existing in (False, True):
                with self.subTest(label, existing=existing):
                    made = []
                    if existing and not options.get("given"):
                        for i, output in enumerate(outputs):
                            if os.path.isdir(os.path.dirname(self.path(output))) and \
                                    not os.path.exists(self.path(output)):
                                self.write(output, b"good old output %d\n" % i, 0o640)
                                made.append(output)
                    before = self.snapshot()
                    env = self.env(**options.get("env", {}))
                    result = self.run_tool(args + ["-outputs=" + ",".join(outputs)],
                                           tool=options.get("tool", TOOL), env=env)
                    self.assert_one_error_line(result, message, tool=options.get("tool", TOOL))
                    self.assertEqual(self.snapshot(), before)
                    self.assertEqual(os.listdir(self.tmpdir), [])
                    for output in made:
                        os.remove(self.path(output))

    def test_a_file_size_limit_ends_the_run_without_a_trace(self):
        self.write("big.bc", os.urandom(3 * MIB))
        self.write("out", b"good old output\n", 0o640)
        before = self.snapshot()

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (MIB, MIB))
        for file_type, inputs in (("bc", "big.bc,gfx906.bc"), ("s", "big.bc,gfx906.s")):
            with self.subTest(file_type):
                result = self.run_tool(["-type=" + file_type, targets(HOST, GFX906),
                                        "-inputs=" + inputs, "-outputs=out"], preexec_fn=limit)
                self.assertEqual(result.returncode, -signal.SIGXFSZ, result.stderr)
                self.assertEqual(self.snapshot(), before)


class DryRunTest(OutputsTestCase):
    def test_print_only_creates_and_changes_nothing(self):
        for output in ("new.o", "old.o"):
            with self.subTest(output):
                if output == "old.o":
                    self.write("old.o", b"good old output", 0o600)
                before = self.snapshot()
                result = self.ok(["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin",
                                  "-outputs=" + output, "-###"])
                self.assertIn('"--" "host.o" "%s"\n' % output, result.stderr.decode())
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(os.listdir(self.tmpdir), [])


class ModeTest(OutputsTestCase):
    def test_replaced_outputs_keep_their_mode_and_new_ones_follow_the_umask(self):
        runs = [
            ("bc", ["-type=bc", targets(HOST, GFX906), "-inputs=host.bc,gfx906.bc"]),
            ("o", ["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin"]),
            ("unbundle", ["-unbundle", "-type=s", targets(HOST), "-inputs=bundled.s"]),
            ("a", ["-unbundle", "-type=a", targets(GFX906), "-inputs=lib.a"]),
        ]
        for label, args in runs:
            with self.subTest(label):
                self.write("kept", b"old", 0o600)
                self.ok(args + ["-outputs=kept"])
                self.assertNotEqual(self.read("kept"), b"old")
                self.assertEqual(os.stat(self.path("kept")).st_mode & 0o7777, 0o600)
                if os.path.exists(self.path("fresh")):
                    os.remove(self.path("fresh"))
                self.ok(args + ["-outputs=fresh"], preexec_fn=lambda: os.umask(0o027))
                # 0666 less the umask; for "o" the mode of host.o (0644) less the umask.
                self.assertEqual(os.stat(self.path("fresh")).st_mode & 0o7777, 0o640)

    def test_quox_objcopy_gives_a_new_output_the_input_mode(self):
        self.write("main.c", b"int main(void) { return 0; }\n")
        subprocess.run(["gcc", "-o", self.path("prog"), self.path("main.c")], check=True)
        os.chmod(self.path("prog"), 0o750)
        subprocess.run([OBJCOPY, "--add-section=.note.x=gfx906.bin", "prog", "copy"],
                       cwd=self.dir, check=True)
        self.assertEqual(os.stat(self.path("copy")).st_mode & 0o7777, 0o750)
        subprocess.run(["./copy"], cwd=self.dir, check=True)


class InterruptedRunTest(OutputsTestCase):
    """Signals at random moments of large runs over an existing output."""

    def large_inputs(self):
        self.write("big-host.bc", b"BC\xc0\xde" + os.urandom(64 * MIB))
        self.write("big-dev.bc", os.urandom(64 * MIB))
        args = ["-type=bc", targets(HOST, GFX906), "-inputs=big-host.bc,big-dev.bc"]
        self.ok(args + ["-outputs=complete"])
        return args, self.read("complete")

    def test_signal_at_a_random_moment_leaves_the_old_or_the_complete_output(self):
        args, complete = self.large_inputs()
        old = b"good old output\n"
        # How long a whole run takes, so that the signals fall inside it.
        start = time.monotonic()
        self.ok(args + ["-outputs=timing"])
        duration = time.monotonic() - start
        os.remove(self.path("timing"))
        rng = random.Random(1234)
        for attempt in range(30):
            signum = (signal.SIGTERM, signal.SIGKILL)[attempt % 2]
            with self.subTest(attempt=attempt, signal=signal.Signals(signum).name):
                self.write("out", old)
                process = subprocess.Popen([TOOL] + args + ["-outputs=out"], cwd=self.dir,
                                           env=self.env(), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, duration * 1.2))
                process.send_signal(signum)
                process.wait(timeout=RUN_TIMEOUT)
                data = self.read("out")
                self.assertIn(data, (old, complete), "a partial output was left")
                temporaries = [n for n in os.listdir(self.dir) if n.endswith(".tmp")]
                if signum == signal.SIGTERM:
                    self.assertEqual(temporaries, [])
                for name in temporaries:
                    os.remove(self.path(name))  # what SIGKILL gives no chance to remove

    @unittest.skipUnless(os.access(OBJCOPY, os.X_OK), "quox-objcopy is not built")
    def test_signal_during_object_bundling_ends_quox_objcopy_too(self):
        # A section of 1 GiB of zeros (sparse) keeps quox-objcopy writing for a while; it
        # records its process ID through a wrapper named with -objcopy.
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)
        pid_file = self.path("objcopy.pid")
        wrapper = self.script("wrap.sh", "echo $$ > '%s.new'\nmv '%s.new' '%s'\nexec '%s' \"$@\"\n"
                              % (pid_file, pid_file, pid_file, OBJCOPY))
        old = b"good old output\n"
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signal.Signals(signum).name):
                self.write("out.o", old)
                if os.path.exists(pid_file):
                    os.remove(pid_file)
                process = subprocess.Popen(
                    [TOOL, "-type=o", targets(HOST, GFX906), "-inputs=host.o,big.bin",
                     "-outputs=out.o", "-objcopy=" + wrapper], cwd=self.dir, env=self.env(),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 30
                while not os.path.exists(pid_file) and time.monotonic() < deadline:
                    time.sleep(0.005)
                self.assertTrue(os.path.exists(pid_file), "quox-objcopy never started")
                time.sleep(0.05)
                process.send_signal(signum)
                process.wait(timeout=RUN_TIMEOUT)
                self.assertEqual(process.returncode, -signum)
                with open(pid_file) as f:
                    child = int(f.read())
                if signum == signal.SIGKILL:
                    # Nothing can be passed on, but quox-objcopy is ended with the tool.
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and os.path.exists("/proc/%d" % child):
                        time.sleep(0.01)
                # The tool waited for quox-objcopy: it is gone, and writes nothing later.
                with self.assertRaises(ProcessLookupError):
                    os.kill(child, 0)
                time.sleep(0.2)
                self.assertEqual(self.read("out.o"), old)
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])
                if signum == signal.SIGKILL:
                    for name in os.listdir(self.tmpdir):  # the tool's own, which SIGKILL keeps
                        os.remove(os.path.join(self.tmpdir, name))
                self.assertEqual(os.listdir(self.tmpdir), [])


class ConcurrentWritersTest(OutputsTestCase):
    def test_two_writers_of_one_output_leave_one_whole_result(self):
        self.write("a.bc", b"BC\xc0\xde" + os.urandom(16 * MIB))
        self.write("b.bc", b"BC\xc0\xde" + os.urandom(16 * MIB))
        runs = {
            "bundle": (["-type=bc", targets(HOST, GFX906), "-inputs=a.bc,gfx906.bc"],
                       ["-type=bc", targets(HOST, GFX906), "-inputs=b.bc,gfx906.bc"]),
            "unbundle": (["-unbundle", "-type=bc", targets(HOST), "-inputs=bundle-a"],
                         ["-unbundle", "-type=bc", targets(HOST), "-inputs=bundle-b"]),
        }
        self.ok(runs["bundle"][0] + ["-outputs=bundle-a"])
        self.ok(runs["bundle"][1] + ["-outputs=bundle-b"])
        for label, (first, second) in runs.items():
            results = (self.read("bundle-a"), self.read("bundle-b")) if label == "bundle" \
                else (self.read("a.bc"), self.read("b.bc"))
            for attempt in range(10):
                with self.subTest(label, attempt=attempt):
                    processes = [subprocess.Popen([TOOL] + args + ["-outputs=shared"],
                                                  cwd=self.dir, env=self.env())
                                 for args in (first, second)]
                    for process in processes:
                        self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 0)
                    self.assertIn(self.read("shared"), results)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])


class StreamsAndSpecialFilesTest(OutputsTestCase):
    def test_standard_streams_for_objects_and_archives(self):
        with open(self.path("host.o"), "rb") as stdin:
            piped = self.ok(["-type=o", targets(HOST, GFX906), "-inputs=-,gfx906.bin",
                             "-outputs=-"], stdin=stdin)
        self.ok(["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin",
                 "-outputs=by-name.o"])
        self.assertEqual(piped.stdout, self.read("by-name.o"))
        with open(self.path("lib.a"), "rb") as stdin:
            archive = self.ok(["-unbundle", "-type=a", targets(GFX906), "-inputs=-",
                               "-outputs=-"], stdin=stdin)
        self.ok(["-unbundle", "-type=a", targets(GFX906), "-inputs=lib.a", "-outputs=dev.a"])
        self.assertEqual(archive.stdout, self.read("dev.a"))
        self.assertFalse(os.path.exists(self.path("-")), "never a file named -")
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_pipe_and_device_outputs_for_objects(self):
        self.ok(["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin",
                 "-outputs=expected.o"])
        os.mkfifo(self.path("fifo"))
        received = []
        reader = threading.Thread(target=lambda: received.append(self.read("fifo")))
        reader.start()
        self.ok(["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin",
                 "-outputs=fifo"])
        reader.join(timeout=RUN_TIMEOUT)
        self.assertEqual(received, [self.read("expected.o")])
        self.ok(["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin",
                 "-outputs=/dev/null"])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_longest_output_names(self):
        name = "n" * 250
        runs = [
            (["-type=bc", targets(HOST, GFX906), "-inputs=host.bc,gfx906.bc"], name + ".bc"),
            (["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin"], name + ".o"),
            (["-unbundle", "-type=a", targets(GFX906), "-inputs=lib.a"], name + ".a"),
            (["-unbundle", "-type=s", targets(HOST), "-inputs=bundled.s"], name + ".s"),
        ]
        for args, output in runs:
            with self.subTest(output[-2:]):
                self.assertLessEqual(len(output), 255)
                for _ in range(2):  # new, then replaced
                    self.ok(args + ["-outputs=" + output])
                    self.assertTrue(os.path.getsize(self.path(output)) > 0)


class ObjectCopyProgramTest(OutputsTestCase):
    def install(self, where, program_body=None):
        """A copy of the tool in `where`, with quox-objcopy (or a stand-in) beside it."""
        os.makedirs(self.path(where), exist_ok=True)
        shutil.copy2(TOOL, self.path(where, "bramo-offload-bundler"))
        if program_body is None:
            shutil.copy2(OBJCOPY, self.path(where, "quox-objcopy"))
        else:
            self.write(os.path.join(where, "quox-objcopy"), program_body.encode(), 0o755)
        return self.path(where, "bramo-offload-bundler")

    def test_a_program_in_the_working_directory_is_never_run(self):
        self.install("bin")
        planted = self.path("planted-ran")
        self.install("decoy", "#!/bin/sh\ntouch '%s'\n" % planted)
        env = self.env(PATH=self.path("bin") + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["bramo-offload-bundler", "-type=o", targets(HOST, GFX906),
                                 "-inputs=../host.o,../gfx906.bin", "-outputs=../out.o"],
                                cwd=self.path("decoy"), env=env, capture_output=True,
                                timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(planted))
        listed = subprocess.run([TOOL, "-list", "-type=o", "-inputs=out.o"], cwd=self.dir,
                                capture_output=True, check=True)
        self.assertEqual(listed.stdout.decode().split(), [HOST, GFX906])

    def test_a_symbolically_linked_install_finds_its_program(self):
        real = self.install("opt/bin")
        os.makedirs(self.path("usr/bin"))
        os.symlink(real, self.path("usr/bin/bramo-offload-bundler"))
        env = self.env(PATH=self.path("usr/bin") + os.pathsep + "/usr/bin:/bin")
        for argv0 in ("bramo-offload-bundler", self.path("usr/bin/bramo-offload-bundler")):
            with self.subTest(argv0):
                printed = subprocess.run([argv0, "-type=o", targets(HOST), "-inputs=host.o",
                                          "-outputs=out.o", "-###"], cwd=self.dir, env=env,
                                         capture_output=True, timeout=RUN_TIMEOUT)
                self.assertEqual(printed.returncode, 0, printed.stderr)
                self.assertTrue(printed.stderr.decode().startswith(
                    '"%s" ' % self.path("opt/bin/quox-objcopy")), printed.stderr)

    def test_objcopy_option_names_the_program(self):
        ran = self.path("ran")
        program = self.script("my objcopy", 'touch "%s"\nexec "%s" "$@"\n' % (ran, OBJCOPY))
        args = ["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin", "-outputs=out.o",
                "-objcopy=" + program]
        printed = self.ok(args + ["-###"])
        self.assertTrue(printed.stderr.decode().startswith('"%s" ' % program))
        self.assertFalse(os.path.exists(ran))
        self.ok(args)
        self.assertTrue(os.path.exists(ran))
        self.ok(["-type=o", targets(HOST, GFX906), "-inputs=host.o,gfx906.bin",
                 "-outputs=plain.o"])
        self.assertEqual(self.read("out.o"), self.read("plain.o"))


if __name__ == "__main__":
    unittest.main()
