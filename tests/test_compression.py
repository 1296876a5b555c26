#!/usr/bin/env python3
"""End-to-end tests of compressed bundles (-compress, -compression-level).

-compress writes the indexed envelope: each bundle one zstd frame (against the largest bundle,
or alone) behind an index at the end; each device section of a bundled object holds one of
its own. Earlier releases wrote one frame behind a 40-byte header around a whole binary bundle
file, which is still read. These tests run the built programs as a user would: round trips of
every type and form with and without compression through listing, unbundling, archive
unbundling and -allow-missing-bundles; the zstd program and GNU objcopy, ar and gcc as peers
that read what the tool wrote; the same bytes on one processor as on all, and into a pipe, a
FIFO or a terminal as into a file; and a table of damaged envelopes through every mode.

Run as: python3 tests/test_compression.py --bin-dir <build>/bin
"""

import os
import pty
import random
import shutil
import struct
import subprocess
import threading
import tty
import unittest

from e2e import (GFX906, GFX908, HOST, TOOL, WorkDirTestCase, binary_bundle,  # takes --bin-dir out
                 index_entries)

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

GFX90A = "hip-amdgcn-amd-amdhsa-gfx90a"
MAGIC = "__BRAMO_OFFLOAD_BUNDLE__"
ENVELOPE_MAGIC = b"\x89BRAMOZ\n"
HEADER = struct.Struct("<8sIIQQQ")


def code_like(seed, size):
    """Bytes like one program's code: a repeating block with some variation."""
    block = bytes((i * 7 + seed) % 251 for i in range(997))
    out = bytearray()
    n = 0
    while len(out) < size:
        out += block + struct.pack("<I", n * seed)
        n += 1
    return bytes(out[:size])


def fields(envelope):
    magic, version, method, total, size, digest = HEADER.unpack_from(envelope)
    return {"magic": magic, "version": version, "method": method, "total": total,
            "size": size, "hash": digest}


def with_fields(envelope, **changes):
    values = fields(envelope)
    values.update(changes)
    return HEADER.pack(values["magic"], values["version"], values["method"], values["total"],
                       values["size"], values["hash"]) + envelope[HEADER.size:]


def first_version_envelope(contents, digest=0):
    """A first-version envelope around `contents`, its frame made by the zstd program; the
    hash field is `digest` (the tests that build one need a wrong hash, or none checked)."""
    frame = subprocess.run(["zstd", "-q", "-c", "--no-check", "-"], input=contents,
                           capture_output=True, check=True).stdout
    return HEADER.pack(ENVELOPE_MAGIC, 1, 1, HEADER.size + len(frame), len(contents),
                       digest) + frame


def damage_table(envelope):
    """(label, damaged envelope, the message's text after "damaged compressed bundle...: ")."""
    total, size = len(envelope), fields(envelope)["size"]
    middle = HEADER.size + (total - HEADER.size) // 2
    flipped = bytearray(envelope)
    flipped[middle] ^= 0x55
    return [
        ("cut short", envelope[:-10],
         "the header gives a total size of %d bytes, but there are %d" % (total, total - 10)),
        ("a byte appended", envelope + b"\0",
         "the header gives a total size of %d bytes, but there are %d" % (total, total + 1)),
        ("header cut off", envelope[:20], "the header is cut off after 20 of 40 bytes"),
        ("unknown version", with_fields(envelope, version=3), "unknown format version 3"),
        ("unknown method", with_fields(envelope, method=9), "unknown compression method 9"),
        ("uncompressed size too large", with_fields(envelope, size=size + 1),
         "the zstd frame holds %d bytes, but the header gives %d" % (size, size + 1)),
        ("hash changed", with_fields(envelope, hash=fields(envelope)["hash"] ^ 1),
         "the contents do not match the hash in the header"),
        ("frame cut off, total size to match", with_fields(envelope[:-10], total=total - 10),
         "the compressed data ends in the middle of the zstd frame"),
        ("bytes after the frame, total size to match",
         with_fields(envelope + b"zz", total=total + 2),
         "2 bytes follow the zstd frame inside the envelope"),
        # Which check catches a changed byte of the frame depends on the byte; one of them does.
        ("a byte of the frame changed", bytes(flipped), None),
    ]


class CompressionTestCase(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.mkdir(self.tmpdir)

    def tearDown(self):
        self.assertEqual(os.listdir(self.tmpdir), [], "a temporary file was left behind")

    def run_tool(self, *args, prefix=()):
        env = dict(os.environ, TMPDIR=self.tmpdir)
        return subprocess.run(list(prefix) + [TOOL] + list(args), capture_output=True,
                              cwd=self.dir, env=env)

    def ok(self, *args, **kwargs):
        result = self.run_tool(*args, **kwargs)
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""), args)
        return result

    def bundle(self, type_, targets, inputs, output, *extra, **kwargs):
        return self.ok("-type=" + type_, "-targets=" + ",".join(targets),
                       "-inputs=" + ",".join(inputs), "-outputs=" + output, *extra, **kwargs)

    def unbundle(self, type_, bundle, targets, outputs, *extra):
        return self.ok("-type=" + type_, "-unbundle", "-inputs=" + bundle,
                       "-targets=" + ",".join(targets), "-outputs=" + ",".join(outputs), *extra)

    def listing(self, type_, bundle):
        return self.ok("-type=" + type_, "-list", "-inputs=" + bundle).stdout.decode()

    def zstd_decompress(self, envelope):
        """The contents of an envelope as the zstd program reads its frame."""
        result = subprocess.run(["zstd", "-d", "-c", "-q"], input=envelope[HEADER.size:],
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def compile_host(self, name="host.o", source=b"int answer(void) { return 42; }\n"):
        self.write(name + ".c", source)
        subprocess.check_call(["gcc", "-c", "-o", self.path(name), self.path(name + ".c")])
        return name

    def zstd_frame(self, frame, dictionary=None):
        """What the zstd program makes of one frame, given the dictionary it names."""
        args = ["zstd", "-q", "-d", "-c", "--memory=64MB"]
        if dictionary is not None:
            args += ["-D", self.write("dictionary", dictionary)]
        return subprocess.run(args, input=frame, capture_output=True, check=True).stdout

    def dump_section(self, obj, target):
        out = self.path("dumped-" + target.replace(":", "_"))
        subprocess.check_call(["objcopy", "--dump-section", MAGIC + target + "=" + out,
                               self.path(obj), self.path("dump-scratch.o")])
        with open(out, "rb") as f:
            return f.read()


class BinaryFormRoundTrips(CompressionTestCase):
    def test_every_binary_type_round_trips_with_and_without_compression(self):
        contents = {HOST: code_like(1, 70000), GFX906: code_like(2, 300000), GFX908: b"",
                    GFX90A: code_like(2, 300000)[:-5] + b"tail!"}
        targets = [HOST, GFX906, GFX908, GFX90A]
        names = []
        for t in targets:
            names.append(self.write(t.replace(":", "_") + ".in", contents[t]))
        for type_ in ("bc", "gch", "ast", "o"):
            for align in (1, 16, 4096):
                with self.subTest(type=type_, align=align):
                    plain_name, packed_name = "plain." + type_, "packed." + type_
                    self.bundle(type_, targets, names, plain_name, "-bundle-align=%d" % align)
                    self.bundle(type_, targets, names, packed_name, "-bundle-align=%d" % align,
                                "-compress")
                    plain, packed = self.read(plain_name), self.read(packed_name)
                    expected = binary_bundle([(t, contents[t]) for t in targets], align)
                    self.assertEqual(plain, expected)
                    # Each bundle one frame, as zstd itself reads it: alone, or against
                    # the reference's contents as a dictionary.
                    self.assertEqual(packed[:16], ENVELOPE_MAGIC + struct.pack("<II", 2, 1))
                    entries = index_entries(packed)
                    self.assertEqual([e["id"] for e in entries], targets)
                    for e in entries:
                        frame = packed[e["offset"]:e["offset"] + e["frame"]]
                        dictionary = contents.get(e["reference"]) if e["kind"] == 1 else None
                        self.assertEqual(self.zstd_frame(frame, dictionary), contents[e["id"]],
                                         e["id"])
                    # gfx90a's code is mostly gfx906's: against it; the host's shares
                    # nothing with it, and the empty bundle has nothing to share: alone.
                    self.assertEqual([(e["kind"], e["reference"]) for e in entries],
                                     [(0, ""), (0, ""), (0, ""), (1, GFX906)])
                    self.assertLess(len(packed), len(plain) // 3)

                    for bundle in (plain_name, packed_name):
                        self.assertEqual(self.listing(type_, bundle), "".join(
                            t + "\n" for t in targets))
                        outs = ["out-%d" % i for i in range(len(targets))]
                        self.unbundle(type_, bundle, list(reversed(targets)),
                                      list(reversed(outs)))
                        for t, out in zip(targets, outs):
                            self.assertEqual(self.read(out), contents[t], (bundle, t))

    def test_missing_bundles_of_a_compressed_bundle(self):
        host = self.write("host.bc", code_like(3, 5000))
        dev = self.write("dev.bc", code_like(4, 5000))
        self.bundle("bc", [HOST, GFX906], [host, dev], "packed.bc", "-compress")
        self.unbundle("bc", "packed.bc", [GFX906, GFX908], ["o906", "o908"],
                      "-allow-missing-bundles")
        self.assertEqual(self.read("o906"), self.read("dev.bc"))
        self.assertEqual(self.read("o908"), b"")
        result = self.run_tool("-type=bc", "-unbundle", "-inputs=packed.bc",
                               "-targets=" + GFX908, "-outputs=o908")
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "%s: error: Can't find bundles for %s\n" % (TOOL, GFX908)))
        # None of the requested bundles: the host takes the input as it is.
        self.unbundle("bc", "packed.bc", [GFX908, "host-x86_64-pc-linux-gnu"], ["o1", "o2"],
                      "-allow-missing-bundles")
        self.assertEqual(self.read("o1"), b"")
        self.assertEqual(self.read("o2"), self.read("packed.bc"))

    def test_text_bundles_stay_text(self):
        self.write("a.s", b"\tmovl $1, %eax\n")
        self.write("b.s", b"\ts_endpgm\n")
        self.bundle("s", [HOST, GFX906], ["a.s", "b.s"], "plain.s")
        self.bundle("s", [HOST, GFX906], ["a.s", "b.s"], "packed.s", "-compress")
        self.assertEqual(self.read("packed.s"), self.read("plain.s"))

    def test_levels(self):
        data = self.write("dev.bc", code_like(5, 400000) + os.urandom(2000))
        sizes = {}
        for level in ("-5", "1", "3", "19"):
            with self.subTest(level=level):
                self.bundle("bc", [HOST], [data], "l.bc", "-compress",
                            "-compression-level=" + level)
                sizes[level] = len(self.read("l.bc"))
                self.unbundle("bc", "l.bc", [HOST], ["back"])
                self.assertEqual(self.read("back"), self.read("dev.bc"))
        self.assertLess(sizes["19"], sizes["3"])
        self.assertLess(sizes["3"], sizes["-5"])
        # The default level is 3.
        self.bundle("bc", [HOST], [data], "default.bc", "-compress")
        self.bundle("bc", [HOST], [data], "three.bc", "-compress", "-compression-level=3")
        self.assertEqual(self.read("default.bc"), self.read("three.bc"))
        for level, message in (
                ("23", "-compression-level must be between -131072 and 22"),
                ("-131073", "-compression-level must be between -131072 and 22"),
                ("x", "for the -compression-level option: 'x' value invalid for int argument!")):
            with self.subTest(level=level):
                result = self.run_tool("-type=bc", "-targets=" + HOST, "-inputs=" + data,
                                       "-outputs=never.bc", "-compress",
                                       "-compression-level=" + level)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (1, "%s: error: %s\n" % (TOOL, message)))
                self.assertFalse(os.path.exists(self.path("never.bc")))

    def test_same_bytes_on_one_processor_as_on_all(self):
        if shutil.which("taskset") is None:
            self.skipTest("taskset is not installed")
        # Large enough for many of zstd's jobs.
        parts = [self.write("p%d" % i, code_like(i + 7, 3 << 20)) for i in range(3)]
        targets = [HOST, GFX906, GFX908]
        self.bundle("bc", targets, parts, "all.bc", "-compress")
        self.bundle("bc", targets, parts, "one.bc", "-compress", prefix=["taskset", "-c", "0"])
        self.assertEqual(self.read("one.bc"), self.read("all.bc"))
        host = self.compile_host()
        self.bundle("o", targets, [host] + parts[1:], "all.o", "-compress")
        self.bundle("o", targets, [host] + parts[1:], "one.o", "-compress",
                    prefix=["taskset", "-c", "0"])
        self.assertEqual(self.read("one.o"), self.read("all.o"))

    def test_sizes_beyond_four_gib(self):
        size = (4 << 30) + 4099
        if shutil.disk_usage(self.dir).free < 3 * size:
            self.skipTest("not enough free disk space for a 4 GiB bundle")
        big = self.path("big.bc")
        with open(big, "wb") as f:  # sparse but for a few marks
            for offset in (0, 1 << 32, size - 4):
                f.seek(offset)
                f.write(b"MARK")
        small = self.write("small.bc", b"small")
        self.bundle("bc", [HOST, GFX906], [small, big], "packed.bc", "-compress",
                    "-compression-level=1")
        # The small bundle alone (less than an eighth of any reference), the large one alone
        # (beyond the largest reference), each with its 64-bit size in the index.
        self.assertEqual([(e["id"], e["size"], e["kind"])
                          for e in index_entries(self.read("packed.bc"))],
                         [(HOST, 5, 0), (GFX906, size, 0)])
        self.assertEqual(self.listing("bc", "packed.bc"), HOST + "\n" + GFX906 + "\n")
        self.unbundle("bc", "packed.bc", [GFX906, HOST], ["big.out", "small.out"])
        self.assertEqual(self.read("small.out"), b"small")
        self.assertEqual(os.path.getsize(self.path("big.out")), size)
        with open(self.path("big.out"), "rb") as f:
            for offset in (0, 1 << 32, size - 4):
                f.seek(offset)
                self.assertEqual(f.read(4), b"MARK")
            f.seek((1 << 32) - 4)
            self.assertEqual(f.read(12), b"\0\0\0\0MARK\0\0\0\0")


class ObjectFormRoundTrips(CompressionTestCase):
    def setUp(self):
        super().setUp()
        self.host = self.compile_host()
        self.devices = {GFX906: code_like(8, 200000), GFX908: b"", GFX90A: b"\1"}
        for t, data in self.devices.items():
            self.write(t + ".co", data)
        self.targets = [GFX906, HOST, GFX908, GFX90A]
        self.inputs = [t + ".co" if t != HOST else self.host for t in self.targets]

    def test_device_sections_hold_envelopes_and_read_back(self):
        self.bundle("o", self.targets, self.inputs, "plain.o")
        self.bundle("o", self.targets, self.inputs, "packed.o", "-compress")
        # GNU objcopy finds every section; the host's is still the one-byte placeholder.
        self.assertEqual(self.dump_section("packed.o", HOST), b"\0")
        for t, data in self.devices.items():
            section = self.dump_section("packed.o", t)
            # An indexed envelope of the one bundle, stored alone, as zstd reads its frame.
            self.assertEqual(section[:16], ENVELOPE_MAGIC + struct.pack("<II", 2, 1), t)
            (entry,) = index_entries(section)
            self.assertEqual((entry["id"], entry["size"], entry["kind"]), (t, len(data), 0))
            frame = section[entry["offset"]:entry["offset"] + entry["frame"]]
            self.assertEqual(self.zstd_frame(frame), data, t)
        self.assertLess(os.path.getsize(self.path("packed.o")),
                        os.path.getsize(self.path("plain.o")) - 150000)
        for bundle in ("plain.o", "packed.o"):
            with self.subTest(bundle=bundle):
                self.assertEqual(self.listing("o", bundle),
                                 "".join(t + "\n" for t in self.targets))
                outs = ["u%d" % i for i in range(len(self.targets))]
                self.unbundle("o", bundle, self.targets, outs)
                for t, out in zip(self.targets, outs):
                    expected = self.read(bundle) if t == HOST else self.devices[t]
                    self.assertEqual(self.read(out), expected, t)
                self.unbundle("o", bundle, [GFX906, "hip-amdgcn-amd-amdhsa-gfx1100"],
                              ["m1", "m2"], "-allow-missing-bundles")
                self.assertEqual(self.read("m1"), self.devices[GFX906])
                self.assertEqual(self.read("m2"), b"")
        # A compressed bundle still links as the host object.
        self.write("main.c", b"int answer(void);\nint main(void) { return answer() - 42; }\n")
        subprocess.check_call(["gcc", "-o", self.path("prog"), self.path("main.c"),
                               self.path("packed.o")])
        self.assertEqual(subprocess.call([self.path("prog")]), 0)

    def test_print_only_shows_the_compressed_sections(self):
        result = self.run_tool("-type=o", "-targets=" + ",".join(self.targets),
                               "-inputs=" + ",".join(self.inputs), "-outputs=packed.o",
                               "-compress", "-###")
        self.assertEqual(result.returncode, 0)
        line = result.stderr.decode()
        self.assertEqual(line.count("\n"), 1)
        # Every device section comes from a temporary file of its envelope, not from the input.
        for t in (GFX906, GFX908, GFX90A):
            self.assertNotIn("%s%s=%s.co" % (MAGIC, t, t), line)
            self.assertIn("--add-section=%s%s=" % (MAGIC, t), line)


class StreamOutputs(CompressionTestCase):
    """An output that cannot seek gets the bytes a new file gets: everything is written front
    to back, compressed or not."""

    def through_pipe(self, args):
        env = dict(os.environ, TMPDIR=self.tmpdir)
        command = " ".join("'%s'" % a for a in [TOOL] + args + ["-outputs=-"])
        subprocess.run(["bash", "-c", "set -o pipefail; %s | cat > piped" % command],
                       cwd=self.dir, env=env, check=True)
        return self.read("piped")

    def through_fifo(self, args):
        fifo = self.path("fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(self.read("fifo")))
        reader.start()
        self.ok(*args, "-outputs=fifo")
        reader.join()
        return received[0]

    def through_terminal(self, args):
        leader, follower = pty.openpty()
        tty.setraw(follower)  # no translation of line ends
        process = subprocess.Popen([TOOL] + args + ["-outputs=-"], cwd=self.dir,
                                   stdout=follower, env=dict(os.environ, TMPDIR=self.tmpdir))
        os.close(follower)
        received = bytearray()
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal hangs up once the tool has closed it
                break
            if not chunk:
                break
            received += chunk
        os.close(leader)
        self.assertEqual(process.wait(), 0)
        return bytes(received)

    def test_pipes_fifos_and_terminals_get_the_bytes_of_the_file(self):
        host = self.compile_host()
        # Frames side by side, some waiting their turn, and one bundle beyond the largest
        # reference, which streams through zstd's own workers.
        small = [self.write("s%d" % i, code_like(i + 3, 1 << 20)) for i in range(6)]
        large = self.write("large", code_like(5, 33 << 20))
        ids = [HOST, GFX906, GFX908, GFX90A, "hip-amdgcn-amd-amdhsa-gfx1030",
               "hip-amdgcn-amd-amdhsa-gfx1100"]
        rows = [
            ("bc", ids, small, []),
            ("bc", ids, small, ["-compress"]),
            ("bc", ids[:3], [small[0], large, small[1]], ["-compress", "-compression-level=1"]),
            ("bc", ids, small, ["-compress", "-bundle-align=4096"]),
            ("o", ids, [host] + small[1:], []),
            ("o", ids, [host] + small[1:], ["-compress"]),
        ]
        for type_, targets, inputs, extra in rows:
            with self.subTest(type=type_, extra=extra, inputs=len(inputs)):
                args = ["-type=" + type_, "-targets=" + ",".join(targets),
                        "-inputs=" + ",".join(inputs)] + extra
                self.ok(*args, "-outputs=file")
                expected = self.read("file")
                self.assertEqual(self.through_pipe(args), expected, "pipe")
                self.assertEqual(self.through_fifo(args), expected, "FIFO")
                if len(expected) < 16 << 20:
                    self.assertEqual(self.through_terminal(args), expected, "terminal")


class ArchiveRoundTrips(CompressionTestCase):
    def test_device_archives_hold_decompressed_code_objects(self):
        host = self.compile_host()
        code = {GFX906: code_like(9, 90000), GFX908: code_like(10, 60000)}
        for t, data in code.items():
            self.write(t + ".co", data)
        targets = [HOST, GFX906, GFX908]
        inputs = [host, GFX906 + ".co", GFX908 + ".co"]
        os.mkdir(self.path("members"))
        self.bundle("o", targets, inputs, "members/packed.o", "-compress")
        self.bundle("o", targets, inputs, "members/plain.o")
        # A member that is a compressed binary bundle (its host input is no object file).
        self.write("notobj", b"no object")
        self.bundle("o", targets, ["notobj"] + inputs[1:], "members/binary.o", "-compress")
        self.assertEqual(self.read("members/binary.o")[:8], ENVELOPE_MAGIC)
        subprocess.check_call(["ar", "rc", self.path("lib.a"), self.path("members/packed.o"),
                               self.path("members/plain.o"), self.path("members/binary.o")])
        self.ok("-type=a", "-unbundle", "-inputs=lib.a", "-targets=%s,%s" % (GFX906, GFX908),
                "-outputs=dev906.a,dev908.a")
        for t, archive in ((GFX906, "dev906.a"), (GFX908, "dev908.a")):
            names = subprocess.check_output(["ar", "t", self.path(archive)]).decode().split()
            self.assertEqual(names, ["%s-%s%s.bc" % (m, t, m) for m in ("packed", "plain",
                                                                         "binary")])
            for name in names:
                member = subprocess.check_output(["ar", "p", self.path(archive), name])
                self.assertEqual(member, code[t], (archive, name))


class DamagedEnvelopes(CompressionTestCase):
    """Every damage, through every mode, fails the run with one line naming the file."""

    def assertDamaged(self, result, where, bundle_id, expected, outputs=()):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        prefix = "%s: error: '%s': damaged compressed bundle%s: " % (
            TOOL, where, " '%s'" % bundle_id if bundle_id else "")
        stderr = result.stderr.decode()
        self.assertTrue(stderr.startswith(prefix), stderr)
        self.assertEqual(stderr.count("\n"), 1, stderr)
        if expected is not None:
            self.assertEqual(stderr, prefix + expected + "\n")
        for output in outputs:
            self.assertFalse(os.path.exists(self.path(output)), output)

    def test_damaged_first_version_binary_bundles(self):
        # As the released tool wrote them: tests/fixtures/envelope-v1.
        with open(os.path.join(FIXTURES, "envelope-v1", "bundle.bc"), "rb") as f:
            good = f.read()
        for label, damaged, expected in damage_table(good):
            with self.subTest(damage=label):
                self.write("bad.bc", damaged)
                modes = {
                    "list": ["-type=bc", "-list", "-inputs=bad.bc"],
                    "unbundle": ["-type=bc", "-unbundle", "-inputs=bad.bc",
                                 "-targets=%s,%s" % (HOST, GFX906), "-outputs=o1,o2"],
                    "unbundle, missing allowed": [
                        "-type=bc", "-unbundle", "-inputs=bad.bc", "-allow-missing-bundles",
                        "-targets=%s,%s" % (GFX906, GFX908), "-outputs=o1,o2"],
                    "unbundle as type o": ["-type=o", "-unbundle", "-inputs=bad.bc",
                                           "-targets=" + GFX906, "-outputs=o1"],
                }
                for mode, args in modes.items():
                    with self.subTest(mode=mode):
                        self.assertDamaged(self.run_tool(*args), "bad.bc", None, expected,
                                           ["o1", "o2"])
                os.makedirs(self.path("m"), exist_ok=True)
                shutil.copy(self.path("bad.bc"), self.path("m", "bad.o"))
                if os.path.exists(self.path("lib.a")):
                    os.remove(self.path("lib.a"))
                subprocess.check_call(["ar", "rc", self.path("lib.a"), self.path("m", "bad.o")])
                result = self.run_tool("-type=a", "-unbundle", "-inputs=lib.a",
                                       "-targets=" + GFX906, "-outputs=dev.a")
                self.assertDamaged(result, "lib.a(bad.o)", None, expected, ["dev.a"])

    def test_damaged_indexed_bundles(self):
        # gfx906's bundle holds most of the other two, which differ from it at either end:
        # it is their reference.
        base = random.Random(5).randbytes(30000)
        data = {HOST: random.Random(6).randbytes(3000) + base[3000:], GFX906: base,
                GFX908: base[:-3000] + random.Random(7).randbytes(3000)}
        targets = [HOST, GFX906, GFX908]
        self.bundle("bc", targets, [self.write(t + ".in", data[t]) for t in targets], "good.bc",
                    "-compress")
        good = self.read("good.bc")
        entries = {e["id"]: e for e in index_entries(good)}
        self.assertEqual([(t, entries[t]["reference"]) for t in targets],
                         [(HOST, GFX906), (GFX906, ""), (GFX908, GFX906)])

        def flipped(at):
            bad = bytearray(good)
            bad[at] ^= 0x40
            return bytes(bad)

        def in_frame(target):
            return entries[target]["offset"] + entries[target]["frame"] - 3

        everything = ["-unbundle", "-targets=" + ",".join(targets), "-outputs=o1,o2,o3"]
        # (label, damaged file, the bundle named or None for the whole file, message or None,
        # the runs that still succeed)
        cases = [
            ("index changed", flipped(len(good) - 40), None, "the index does not match its hash",
             []),
            ("cut short", good[:-1], None,
             "it does not end with the index's trailer (cut off, or bytes appended)", []),
            ("a byte of a frame near the end", flipped(in_frame(GFX908)), GFX908, None,
             [["-list"], ["-list", "-list-format=json"],
              ["-unbundle", "-targets=" + HOST, "-outputs=o1"]]),
            ("a byte of the reference's frame", flipped(in_frame(GFX906)), GFX906, None,
             [["-list"]]),
        ]
        for label, damaged, named, expected, sound in cases:
            with self.subTest(damage=label):
                self.write("bad.bc", damaged)
                for args in sound:
                    result = self.run_tool("-type=bc", "-inputs=bad.bc", *args)
                    self.assertEqual((result.returncode, result.stderr), (0, b""), args)
                failing = [everything, ["-unbundle", "-targets=" + (named or HOST), "-outputs=o1"]]
                if named is None:
                    failing.append(["-list"])
                for args in failing:
                    with self.subTest(args=args):
                        for out in ("o1", "o2", "o3"):
                            if os.path.exists(self.path(out)):
                                os.remove(self.path(out))
                        self.assertDamaged(self.run_tool("-type=bc", "-inputs=bad.bc", *args),
                                           "bad.bc", named, expected, ["o1", "o2", "o3"])
                verified = self.run_tool("-type=bc", "-inputs=bad.bc", "-verify")
                self.assertEqual((verified.returncode, verified.stdout), (1, b""))
                self.assertIn("damaged compressed bundle%s: " % (
                    " '%s'" % named if named else ""), verified.stderr.decode())

    def test_damage_that_only_the_end_of_a_large_bundle_shows(self):
        # Larger than the decompressor's chunks: the hash is checked after the bundles were
        # read, and the run still fails, listing nothing.
        contents = binary_bundle([(HOST, code_like(15, 3 << 20)), (GFX906, code_like(16, 3 << 20))])
        # A first-version envelope with a hash that cannot match.
        self.write("bad.bc", first_version_envelope(contents))
        expected = "the contents do not match the hash in the header"
        # An output from an earlier run keeps its bytes.
        self.write("kept", b"earlier output")
        self.assertDamaged(self.run_tool("-type=bc", "-unbundle", "-inputs=bad.bc",
                                         "-targets=%s,%s" % (HOST, GFX906),
                                         "-outputs=kept,new"), "bad.bc", None, expected, ["new"])
        self.assertEqual(self.read("kept"), b"earlier output")
        self.assertDamaged(self.run_tool("-type=bc", "-list", "-inputs=bad.bc"), "bad.bc", None,
                           expected)
        for targets in ([HOST], [GFX906], [HOST, GFX906]):
            with self.subTest(targets=targets):
                result = self.run_tool("-type=bc", "-unbundle", "-inputs=bad.bc",
                                       "-targets=" + ",".join(targets),
                                       "-outputs=" + ",".join("o%d" % i for i in
                                                              range(len(targets))))
                self.assertDamaged(result, "bad.bc", None, expected,
                                   ["o%d" % i for i in range(len(targets))])

    def test_a_header_that_never_ends_is_refused_after_a_bounded_part(self):
        # One entry whose ID is 64 MiB of zeros: a few KiB compressed. Readers stop after
        # the 4 MiB they decompress for a header, before the hash could show anything.
        id_length = 64 << 20
        self.write("contents", MAGIC.encode() + struct.pack("<QQQQ", 1, 1, 0, id_length) +
                   bytes(id_length))
        frame = subprocess.run(["zstd", "-q", "-1", "--no-check", "-c", self.path("contents")],
                               capture_output=True, check=True).stdout
        envelope = HEADER.pack(ENVELOPE_MAGIC, 1, 1, HEADER.size + len(frame),
                               56 + id_length, 0) + frame
        self.write("bomb.bc", envelope)
        expected = ("its bundle header goes on past 4194304 bytes, more than a reader "
                    "decompresses for it")
        for args in (["-list"], ["-list", "-list-format=json"],
                     ["-unbundle", "-targets=" + GFX906, "-outputs=o1"]):
            with self.subTest(args=args):
                self.assertDamaged(self.run_tool("-type=bc", "-inputs=bomb.bc", *args),
                                   "bomb.bc", None, expected, ["o1"])
        verified = self.run_tool("-type=bc", "-inputs=bomb.bc", "-verify")
        self.assertEqual((verified.returncode, verified.stdout, verified.stderr.decode()),
                         (1, b"", "%s: error: 'bomb.bc': damaged compressed bundle: %s\n"
                          % (TOOL, expected)))

    def test_damaged_object_sections(self):
        host = self.compile_host()
        dev = self.write("dev.co", code_like(13, 30000))
        other = self.write("other.co", code_like(14, 3000))
        self.bundle("o", [HOST, GFX906, GFX908], [host, dev, other], "good.o", "-compress")
        indexed = self.dump_section("good.o", GFX906)
        damaged_frame = bytearray(indexed)
        damaged_frame[30] ^= 0x40
        # Sections as the released tool wrote them (tests/fixtures/envelope-v1), damaged in
        # every way, then the indexed sections this one writes.
        first_version = self.dump_section(os.path.join(FIXTURES, "envelope-v1", "bundle.o"),
                                          GFX906)
        table = [(label, damaged, expected, True)
                 for label, damaged, expected in damage_table(first_version)]
        table += [
            ("indexed, cut short", indexed[:-1],
             "it does not end with the index's trailer (cut off, or bytes appended)", True),
            ("indexed, index changed", indexed[:-40] + bytes([indexed[-40] ^ 1]) + indexed[-39:],
             "the index does not match its hash", True),
            # Listing reads the index alone.
            ("indexed, a byte of the frame changed", bytes(damaged_frame), None, False),
        ]
        for label, damaged, expected, listing_fails in table:
            with self.subTest(damage=label):
                self.write("section", damaged)
                subprocess.check_call(["objcopy", "--update-section",
                                       MAGIC + GFX906 + "=" + self.path("section"),
                                       self.path("good.o"), self.path("bad.o")])
                listed = self.run_tool("-type=o", "-list", "-inputs=bad.o")
                if listing_fails:
                    self.assertDamaged(listed, "bad.o", GFX906, expected)
                else:
                    self.assertEqual((listed.returncode, listed.stderr), (0, b""))
                result = self.run_tool("-type=o", "-unbundle", "-inputs=bad.o",
                                       "-targets=%s,%s" % (GFX908, GFX906), "-outputs=p2,p1")
                self.assertDamaged(result, "bad.o", GFX906, expected, ["p1", "p2"])
                # A section nobody asks for is not read.
                self.unbundle("o", "bad.o", [GFX908], ["o2"])
                self.assertEqual(self.read("o2"), self.read("other.co"))
                if os.path.exists(self.path("lib.a")):
                    os.remove(self.path("lib.a"))
                subprocess.check_call(["ar", "rc", self.path("lib.a"), self.path("bad.o")])
                result = self.run_tool("-type=a", "-unbundle", "-inputs=lib.a",
                                       "-targets=" + GFX906, "-outputs=dev.a")
                self.assertDamaged(result, "lib.a(bad.o)", GFX906, expected, ["dev.a"])


def version_number(version):
    """zstd's number for a version "major.minor.patch"."""
    major, minor, patch = (int(part) for part in version.split("."))
    return major * 10000 + minor * 100 + patch


class WithoutZstd(CompressionTestCase):
    """The programs load libzstd.so.1 only when a run compresses or decompresses: runs that do
    neither work without it, and the others fail with one line that says why it is unusable.
    Each case puts a library of that name, built by gcc, before the system's."""

    def setUp(self):
        super().setUp()
        self.write("a.bc", b"host code\n")
        self.write("b.bc", code_like(3, 50000))
        self.targets = "-targets=%s,%s" % (HOST, GFX906)
        self.bundle("bc", [HOST, GFX906], ["a.bc", "b.bc"], "plain.bc")
        self.bundle("bc", [HOST, GFX906], ["a.bc", "b.bc"], "packed.bc", "-compress")
        built = subprocess.run(["pkg-config", "--modversion", "libzstd"], capture_output=True,
                               text=True, check=True).stdout.strip()
        self.cases = [
            ("no version function", b"int unrelated(void) { return 0; }\n",
             "{library}: undefined symbol: ZSTD_versionNumber"),
            ("an older version", b"unsigned ZSTD_versionNumber(void) { return 10300; }\n",
             "it is zstd 1.3.0, and this program needs %s or a later 1.x" % built),
            ("another major version", b"unsigned ZSTD_versionNumber(void) { return 20000; }\n",
             "it is zstd 2.0.0, and this program needs %s or a later 1.x" % built),
            # A library of the right version that lacks a function is refused at once, not
            # taken for damaged data or a level out of range when that function is called.
            ("a function missing",
             b"unsigned ZSTD_versionNumber(void) { return %d; }\n" % version_number(built),
             "it has no function ZSTD_isError"),
        ]

    def fake_library(self, label, source):
        directory = self.path(label.replace(" ", "-"))
        os.mkdir(directory)
        library = os.path.join(directory, "libzstd.so.1")
        subprocess.run(["gcc", "-shared", "-fPIC", "-Wl,-soname,libzstd.so.1", "-o", library,
                        "-x", "c", "-"], input=source, check=True)
        return directory, library

    def test_plain_runs_need_no_zstd_and_the_others_say_why_it_is_unusable(self):
        for label, source, why in self.cases:
            with self.subTest(label):
                directory, library = self.fake_library(label, source)
                env = dict(os.environ, TMPDIR=self.tmpdir, LD_LIBRARY_PATH=directory)

                def run(*args):
                    return subprocess.run([TOOL, "-type=bc", *args], capture_output=True,
                                          cwd=self.dir, env=env)

                for args in [(self.targets, "-inputs=a.bc,b.bc", "-outputs=again.bc"),
                             (self.targets, "-unbundle", "-inputs=plain.bc", "-outputs=a2,b2")]:
                    result = run(*args)
                    self.assertEqual((result.returncode, result.stderr), (0, b""), args)
                self.assertEqual(self.read("again.bc"), self.read("plain.bc"))
                self.assertEqual(self.read("b2"), self.read("b.bc"))
                # Listing a compressed bundle reads its index alone.
                self.assertEqual(run("-list", "-inputs=packed.bc").stdout.decode(),
                                 self.listing("bc", "packed.bc"))

                line = "%s: error: compressed bundles need libzstd.so.1, which cannot be " \
                       "loaded: %s\n" % (TOOL, why.format(library=library))
                for args, outputs in [
                        ((self.targets, "-inputs=a.bc,b.bc", "-outputs=never.bc", "-compress"),
                         ["never.bc"]),
                        ((self.targets, "-inputs=a.bc,b.bc", "-outputs=never.bc",
                          "-compression-level=5"), ["never.bc"]),
                        ((self.targets, "-unbundle", "-inputs=packed.bc", "-outputs=a3,b3"),
                         ["a3", "b3"]),
                        # Once for the run, not once per compressed file or entry.
                        (("-verify", "-inputs=plain.bc,packed.bc,packed.bc"), [])]:
                    result = run(*args)
                    self.assertEqual((result.returncode, result.stderr.decode()), (1, line), args)
                    for output in outputs:
                        self.assertFalse(os.path.exists(self.path(output)), args)


if __name__ == "__main__":
    unittest.main()
