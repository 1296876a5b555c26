#!/usr/bin/env python3
"""End-to-end tests of large inputs, which the tool maps instead of reading.

Inputs from 256 KiB on are mapped and their bundles copied straight from the file, so these
tests repeat the byte-exact checks of the binary and text forms with inputs of a few MiB at
unaligned offsets, to regular files and to a pipe, and check that an output which is the
input itself (by its name, a hard link, a symbolic link, or standard output opened on it
without truncation) still gets exactly what a whole read would have given, and that many
mapped inputs fit under a small limit of open files. Usage:
    python3 tests/test_mapped_inputs.py --bin-dir <build>/bin
"""

import errno
import os
import resource
import subprocess
import time
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import GFX906, GFX908, HOST, ToolTestCase, binary_bundle, text_bundle

MIB = 1 << 20


def pattern(size, seed):
    """Deterministic bytes that differ at every offset between inputs."""
    block = bytes((i * 131 + seed * 17 + i // 251) & 0xFF for i in range(65521))
    return (block * (size // len(block) + 1))[:size]


def assembly(size, seed):
    line = ("\tmovq\t%d(%%rsp), %%rax\n# comment %d\n" % (seed, seed)).encode()
    return (line * (size // len(line) + 1))[:size]


class MappedInputTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.host = self.write_data("host", pattern(3 * MIB + 7, 1))
        self.device = self.write_data("device", pattern(MIB + 4093, 2))

    def write_data(self, name, data):
        """Writes `data` to `name` and returns the data, for comparing outputs with it."""
        self.write(name, data)
        return data

    def bundle(self, file_type, output, *extra, stdout=subprocess.PIPE):
        return self.run_tool(f"-type={file_type}", f"-targets={HOST},{GFX906}",
                             "-inputs=host,device", f"-outputs={output}", *extra, stdout=stdout)

    def unbundle(self, file_type, source, outputs, *extra, targets=(HOST, GFX906)):
        return self.run_tool(f"-type={file_type}", "-unbundle", "-targets=" + ",".join(targets),
                             f"-inputs={source}", "-outputs=" + ",".join(outputs), *extra)

    def test_binary_round_trip_at_unaligned_and_aligned_offsets(self):
        for align in (1, 8, 4096):
            with self.subTest(align=align):
                self.assert_ok(self.bundle("bc", "out", f"-bundle-align={align}"))
                expected = binary_bundle([(HOST, self.host), (GFX906, self.device)], align)
                self.assertEqual(self.read("out"), expected)
                self.assert_ok(self.unbundle("bc", "out", ["h2", "d2"]))
                self.assertEqual((self.read("h2"), self.read("d2")), (self.host, self.device))

    def test_text_round_trip(self):
        host, device = self.write_data("host", assembly(3 * MIB + 5, 1)), assembly(MIB, 2)
        self.write("device", device)
        self.assert_ok(self.bundle("s", "out"))
        self.assertEqual(self.read("out"), text_bundle([(HOST, host), (GFX906, device)]))
        self.assert_ok(self.unbundle("s", "out", ["h2", "d2"]))
        self.assertEqual((self.read("h2"), self.read("d2")), (host, device))

    def test_outputs_that_are_pipes(self):
        self.assert_ok(self.bundle("bc", "out"))
        rc, out, err = self.unbundle("bc", "out", ["-"], targets=(GFX906,))
        self.assertEqual((rc, err, out), (0, "", self.device))
        # The text form never positions its output, so it can bundle into a pipe.
        rc, out, err = self.bundle("s", "-")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, text_bundle([(HOST, self.host), (GFX906, self.device)]))

    # Opening an output that is the input truncates the file the input's bytes come from;
    # the result must still be what a whole read gives, whatever name the output goes by.
    def test_unbundling_into_the_input_itself(self):
        expected = {"bc": binary_bundle([(HOST, self.host), (GFX906, self.device)]),
                    "s": text_bundle([(HOST, self.host), (GFX906, self.device)])}
        for file_type, bundled in expected.items():
            for alias in ("same", "hard", "soft"):
                with self.subTest(file_type=file_type, alias=alias):
                    self.write("both", bundled)
                    for name in ("hard", "soft"):
                        if os.path.lexists(self.path(name)):
                            os.remove(self.path(name))
                    os.link(self.path("both"), self.path("hard"))
                    os.symlink("both", self.path("soft"))
                    output = "both" if alias == "same" else alias
                    self.assert_ok(self.unbundle(file_type, "both", ["d2", output],
                                                 targets=(GFX906, HOST)))
                    self.assertEqual((self.read(output), self.read("d2")),
                                     (self.host, self.device))
                    # A hard link is a name of its own: replacing it leaves the other name
                    # with the input, as GNU tools do; a symbolic link leads to the input.
                    self.assertEqual(self.read("both"), bundled if alias == "hard" else self.host)

    def test_host_copy_of_an_unbundled_input_into_itself(self):
        self.assert_ok(self.unbundle("bc", "host", ["host", "d2"], "-allow-missing-bundles",
                                     targets=(HOST, GFX908)))
        self.assertEqual((self.read("host"), self.read("d2")), (self.host, b""))

    # Standard output opened on an input without truncating it: the tool writes the bundle
    # over the very file it bundles, so it must take that input into memory first.
    def test_bundling_onto_an_input_through_standard_output(self):
        expected = binary_bundle([(HOST, self.host), (GFX906, self.device)])
        fd = os.open(self.path("host"), os.O_RDWR)
        try:
            rc, _, err = self.bundle("bc", "-", stdout=fd)
        finally:
            os.close(fd)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.read("host"), expected)

    # Mapped inputs keep their files open for copying; many of them under a small descriptor
    # limit must still bundle (the late ones are copied from their mappings instead).
    def test_many_mapped_inputs_under_a_small_descriptor_limit(self):
        count = 40
        inputs = [self.write_data("in%d" % i, pattern(300 * 1024, i)) for i in range(count)]
        targets = [HOST] + ["openmp-x86_64-unknown-linux-gnu:%d" % i for i in range(count - 1)]

        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        proc = subprocess.run([self.tool, "-type=bc", "-targets=" + ",".join(targets),
                               "-inputs=" + ",".join("in%d" % i for i in range(count)),
                               "-outputs=out"], cwd=self.dir, capture_output=True,
                              preexec_fn=small_limit, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(self.read("out"), binary_bundle(list(zip(targets, inputs))))


    # An input written while the run reads it fails the run naming it, with no output: the
    # bytes taken may be a mix of old and new. Inputs are opened in order, so once the run
    # has opened the FIFO after the input (which lets the test's own open of it succeed),
    # the input is open and sized; it is rewritten in place before the FIFO gives its bytes.
    def test_an_input_written_during_the_run_fails_it(self):
        os.mkfifo(self.path("fifo"))
        for size in (64 * 1024, 3 * MIB):
            for extra in ([], ["-compress"]):
                with self.subTest(size=size, extra=extra):
                    self.write("in", pattern(size, 1))
                    # An hour old: rewritten, it has another time of modification even within
                    # one tick of the system's clock.
                    old = time.time() - 3600
                    os.utime(self.path("in"), (old, old))
                    proc = subprocess.Popen(
                        [self.tool, "-type=bc", f"-targets={GFX906},{GFX908},{HOST}",
                         "-inputs=in,fifo,/dev/null", "-outputs=out", *extra],
                        cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    fifo = None
                    while fifo is None:
                        try:
                            fifo = os.open(self.path("fifo"), os.O_WRONLY | os.O_NONBLOCK)
                        except OSError as error:
                            if error.errno != errno.ENXIO or proc.poll() is not None:
                                raise
                            time.sleep(0.001)
                    with open(self.path("in"), "r+b") as rewritten:
                        rewritten.write(pattern(size, 2))
                    os.set_blocking(fifo, True)
                    os.write(fifo, b"device")
                    os.close(fifo)
                    out, err = proc.communicate(timeout=120)
                    self.assertEqual((proc.returncode, out, err.decode()),
                                     (1, b"", "%s: error: 'in': file changed while it was read\n"
                                      % self.tool))
                    self.assertEqual(sorted(os.listdir(self.dir)), ["device", "fifo", "host", "in"])


if __name__ == "__main__":
    unittest.main()
