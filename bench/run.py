#!/usr/bin/env python3
"""Whole-process benchmark of bramo-offload-bundler against the machine's byte movers.

The tool's work is moving bytes, so each case pairs a run of the tool with a reference that
moves the same bytes with the machine's plain tools (cat, dd, GNU objcopy, GNU ar). Both are
run alternately in the same session, as separate processes, on data this script makes in a
temporary directory; the table shows the median wall time of each, the ratio tool/reference
and the tool's peak resident memory. The last line counts the targets met.

    python3 bench/run.py            # full sizes (a few GiB of temporary data)
    python3 bench/run.py --quick    # small sizes, for a quick look

It needs python3 and GNU binutils (and GNU time, when present, for exact peak memory); it is
not part of the test suite and never fails a build (it exits 0 whatever it measures, unless
the tool itself fails).
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "host-x86_64-unknown-linux-gnu"
GFX906 = "hip-amdgcn-amd-amdhsa-gfx906"
GFX90A = "hip-amdgcn-amd-amdhsa-gfx90a"
MAGIC = "__BRAMO_OFFLOAD_BUNDLE__"
MIB = 1 << 20


def run_measured(argv, shell=False):
    """Runs one process to its end; returns (wall seconds, peak RSS in bytes)."""
    if shell:
        argv = ["/bin/sh", "-c", argv]
    program = shutil.which(argv[0]) or argv[0]
    # What a command prints (a listing, cat's copy) goes nowhere, as in a build.
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawn(program, argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("command failed: %s" % " ".join(argv))
    return wall, usage.ru_maxrss * 1024


GNU_TIME = "/usr/bin/time"


def has_gnu_time():
    try:
        out = subprocess.run([GNU_TIME, "--version"], capture_output=True, text=True)
    except OSError:
        return False
    return "GNU" in out.stdout + out.stderr


def peak_rss(argv, shell=False):
    """The peak RSS in bytes of one run of `argv` alone.

    A child's ru_maxrss starts from the size of the process that spawned it: Linux carries
    the spawner's high-water mark across exec, so wait4 from this script reports at least
    this Python interpreter's own size (some 20 MiB). GNU time forks the command from a
    small process of its own and so measures the command. Without it the wait4 figure, an
    upper bound, is what we have.
    """
    if not has_gnu_time():
        return run_measured(argv, shell)[1]
    if shell:
        argv = ["/bin/sh", "-c", argv]
    with tempfile.NamedTemporaryFile("r", prefix="bench-rss.") as report:
        subprocess.check_call([GNU_TIME, "-f", "%M", "-o", report.name] + list(argv),
                              stdout=subprocess.DEVNULL)
        return int(report.read().split()[-1]) * 1024


def compare(tool, reference, runs, setup=None):
    """Alternates tool and reference `runs` times; returns medians and the tool's peak RSS."""
    tool_times, ref_times = [], []
    for _ in range(runs):
        if setup:
            setup()
        tool_times.append(run_measured(*tool)[0])
        if setup:
            setup()
        ref_times.append(run_measured(*reference)[0])
    if setup:
        setup()
    return statistics.median(tool_times), statistics.median(ref_times), peak_rss(*tool)


def write_random(path, size):
    with open(path, "wb") as f:
        chunk = os.urandom(min(size, 4 * MIB))
        left = size
        while left > 0:
            f.write(chunk[: min(left, len(chunk))])
            left -= len(chunk)


def write_assembly(path, size):
    lines = []
    for i in range(4096):
        lines.append("\tmovq\t%d(%%rsp), %%rax\n\taddq\t$%d, %%rax\n# line %d\n" % (i * 8, i, i))
    block = "".join(lines).encode()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[: min(left, len(block))])
            left -= len(block)


# ---- Helpers of the everyday and layout cases. ----

def run_steps(steps):
    """Runs each (argv, stdout path) in turn, without a shell; returns the total wall time."""
    start = time.perf_counter()
    for argv, stdout in steps:
        fd = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            actions = [(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_CLOSE, fd)]
            pid = os.posix_spawn(shutil.which(argv[0]) or argv[0], argv, os.environ,
                                 file_actions=actions)
        finally:
            os.close(fd)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError("command failed: %s" % " ".join(argv))
    return time.perf_counter() - start


def compare_steps(tool, steps, runs):
    """Like compare, with a reference of plain processes writing to standard output."""
    tool_times, ref_times = [], []
    for _ in range(runs):
        tool_times.append(run_measured(*tool)[0])
        ref_times.append(run_steps(*steps))
    return statistics.median(tool_times), statistics.median(ref_times), peak_rss(*tool)


def plain_binary_bundle(entries):
    """The bytes of a binary bundle file of (ID, contents) pairs, each bundle right after the
    one before, as the tool writes it at the default alignment."""
    header = MAGIC.encode() + struct.pack("<Q", len(entries))
    pos = 32 + sum(24 + len(ident) for ident, _ in entries)
    for ident, contents in entries:
        header += struct.pack("<QQQ", pos, len(contents), len(ident)) + ident.encode()
        pos += len(contents)
    return header + b"".join(contents for _, contents in entries)


def binary_bundle_layout(path):
    """The (offset, size) of each bundle of the binary bundle `path`, in header order."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    count = int.from_bytes(head[24:32], "little")
    at, pieces = 32, []
    for _ in range(count):
        offset, size, id_size = (int.from_bytes(head[at + 8 * i:at + 8 * i + 8], "little")
                                 for i in range(3))
        pieces.append((offset, size))
        at += 24 + id_size
    return pieces


def filecmp_equal(a, b):
    return subprocess.call(["cmp", "-s", a, b]) == 0


def copy_layout(output, pieces):
    """Writes each 'file:offset' piece into `output` at its offset with copy_file_range."""
    fd = os.open(output, os.O_WRONLY | os.O_CREAT, 0o666)
    for piece in pieces:
        name, offset = piece.rsplit(":", 1)
        src = os.open(name, os.O_RDONLY)
        left, dst_at = os.fstat(src).st_size, int(offset)
        while left > 0:
            done = os.copy_file_range(src, fd, min(left, 1 << 30), None, dst_at)
            if done <= 0:
                raise RuntimeError("copy_file_range stopped early")
            left -= done
            dst_at += done
        os.close(src)
    os.close(fd)


def gnu_package_files():
    """The ELF files of the GNU packages that bench/payloads.py allows, largest first."""
    from payloads import gnu_elf_files
    return sorted(gnu_elf_files(), key=lambda n: (-os.path.getsize(n), n))


def ensure_built(bin_dir):
    tool = os.path.join(bin_dir, "bramo-offload-bundler")
    if not os.path.exists(tool) or not os.path.exists(os.path.join(bin_dir, "quox-objcopy")):
        build = os.path.dirname(bin_dir)
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DBUNDLER_TESTS=OFF"], stdout=subprocess.DEVNULL)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", build, "-j", jobs], stdout=subprocess.DEVNULL)
    return tool


class Bench:
    def __init__(self, tool, work, runs, quick):
        self.tool, self.work, self.runs, self.quick = tool, work, runs, quick
        self.rows = []  # (work, tool s, ref s, ratio, target text, met, peak text)

    def path(self, name):
        return os.path.join(self.work, name)

    def add(self, name, tool_s, ref_s, limit, peak, note=""):
        ratio = tool_s / ref_s if ref_s > 0 else float("inf")
        self.rows.append((name, "%.4f" % tool_s, "%.4f" % ref_s, "%.3f" % ratio,
                          "<= %g x%s" % (limit, note), ratio <= limit,
                          "%.1f MiB" % (peak / MIB) if peak else "-"))

    def binary_bundle(self):
        size = (8 if self.quick else 512) * MIB
        a, b, out = self.path("a.bc"), self.path("b.bc"), self.path("ab.bundle")
        write_random(a, size)
        write_random(b, size)
        bundle = ([self.tool, "-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                   "-inputs=%s,%s" % (a, b), "-outputs=" + out],)
        cat = ("cat '%s' '%s' > '%s'" % (a, b, self.path("cat.out")), True)
        t, r, peak = compare(bundle, cat, self.runs)
        self.add("bundle bc, 2 x %d MiB" % (size // MIB), t, r, 1.2, peak)
        self.memory_row("bundle bc", peak, 2 * size)

        o1, o2 = self.path("o1.bc"), self.path("o2.bc")
        unbundle = ([self.tool, "-type=bc", "-unbundle", "-targets=%s,%s" % (HOST, GFX906),
                     "-inputs=" + out, "-outputs=%s,%s" % (o1, o2)],)
        header = 32 + 24 + len(HOST) + 24 + len(GFX906)
        dd = ("dd if='{f}' of='{o1}' bs=1M iflag=skip_bytes,count_bytes skip={h} count={n} "
              "status=none && dd if='{f}' of='{o2}' bs=1M iflag=skip_bytes,count_bytes "
              "skip={h2} count={n} status=none").format(f=out, o1=self.path("d1"),
                                                        o2=self.path("d2"), h=header, n=size,
                                                        h2=header + size)
        t, r, peak = compare(unbundle, (dd, True), self.runs)
        self.add("unbundle bc, both targets", t, r, 1.2, peak)
        self.memory_row("unbundle bc", peak, 2 * size)
        for f in (a, b, out, o1, o2, self.path("cat.out"), self.path("d1"), self.path("d2")):
            os.remove(f)

    def text_bundle(self):
        size = (4 if self.quick else 256) * MIB
        a, b, out = self.path("a.s"), self.path("b.s"), self.path("ab.s")
        write_assembly(a, size)
        write_assembly(b, size)
        bundle = ([self.tool, "-type=s", "-targets=%s,%s" % (HOST, GFX906),
                   "-inputs=%s,%s" % (a, b), "-outputs=" + out],)
        cat = ("cat '%s' '%s' > '%s'" % (a, b, self.path("cat.out")), True)
        t, r, _ = compare(bundle, cat, self.runs)
        self.add("bundle s, 2 x %d MiB" % (size // MIB), t, r, 1.5, 0)
        unbundle = ([self.tool, "-type=s", "-unbundle", "-targets=%s,%s" % (HOST, GFX906),
                     "-inputs=" + out, "-outputs=%s,%s" % (self.path("o1.s"), self.path("o2.s"))],)
        cat2 = ("cat '%s' > '%s' && cat '%s' > '%s'" % (a, self.path("c1"), b, self.path("c2")), True)
        t, r, _ = compare(unbundle, cat2, self.runs)
        self.add("unbundle s, both targets", t, r, 1.5, 0)
        for f in ("a.s", "b.s", "ab.s", "o1.s", "o2.s", "cat.out", "c1", "c2"):
            os.remove(self.path(f))

    def object_bundle(self):
        host_size = (4 if self.quick else 200) * MIB
        dev_size = (2 if self.quick else 100) * MIB
        src = self.path("host.s")
        with open(src, "w") as f:
            f.write(".text\n.globl main\nmain:\n\txorl %%eax, %%eax\n\tret\n"
                    ".data\n.fill %d,1,0x5a\n" % host_size)
        host = self.path("host.o")
        subprocess.check_call(["as", src, "-o", host])
        d1, d2 = self.path("d1.co"), self.path("d2.co")
        write_random(d1, dev_size)
        write_random(d2, dev_size)
        placeholder = self.path("zero")
        with open(placeholder, "wb") as f:
            f.write(b"\0")
        out, ref_out = self.path("bundle.o"), self.path("gnu.o")
        bundle = ([self.tool, "-type=o", "-targets=%s,%s,%s" % (HOST, GFX906, GFX90A),
                   "-inputs=%s,%s,%s" % (host, d1, d2), "-outputs=" + out],)
        gnu = ["objcopy"]
        for target, data in ((HOST, placeholder), (GFX906, d1), (GFX90A, d2)):
            gnu += ["--add-section=%s%s=%s" % (MAGIC, target, data),
                    "--set-section-flags=%s%s=readonly,exclude" % (MAGIC, target)]
        gnu += ["--", host, ref_out]
        t, r, _ = compare(bundle, (gnu,), self.runs)
        self.add("bundle o, %d MiB host + 2 x %d MiB" % (host_size // MIB, dev_size // MIB),
                 t, r, 0.5, 0)
        for f in ("host.s", "host.o", "d1.co", "d2.co", "zero", "bundle.o", "gnu.o"):
            os.remove(self.path(f))

    def archive_unbundle(self):
        members = 50 if self.quick else 1000
        adir = self.path("members")
        os.mkdir(adir)
        with open(self.path("m.c"), "w") as f:
            f.write("int member_function(void) { return 42; }\n")
        subprocess.check_call(["gcc", "-c", self.path("m.c"), "-o", self.path("m.o")])
        for name, size in (("c1", 3000), ("c2", 5000)):
            write_random(self.path(name), size)
        names = []
        for i in range(members):
            name = os.path.join(adir, "member%04d.o" % i)
            subprocess.check_call(["objcopy",
                                   "--add-section=%s%s=%s" % (MAGIC, GFX906, self.path("c1")),
                                   "--add-section=%s%s=%s" % (MAGIC, GFX90A, self.path("c2")),
                                   self.path("m.o"), name])
            names.append(name)
        lib = self.path("lib.a")
        subprocess.check_call(["ar", "rcsD", lib] + names)
        o1, o2 = self.path("dev1.a"), self.path("dev2.a")
        tool = ([self.tool, "-type=a", "-unbundle", "-targets=%s,%s" % (GFX906, GFX90A),
                 "-inputs=" + lib, "-outputs=%s,%s" % (o1, o2)],)
        ref_dir = self.path("ref")
        script = ("rm -rf '{d}' && mkdir '{d}' && cd '{d}' && ar x '{lib}' && "
                  "for m in *.o; do s=${{m%.o}}; objcopy "
                  "--dump-section '{mg}{t1}'=\"$s-{t1}$s.bc\" "
                  "--dump-section '{mg}{t2}'=\"$s-{t2}$s.bc\" \"$m\"; done && "
                  "ar rcD ../ref1.a *-{t1}*.bc && ar rcD ../ref2.a *-{t2}*.bc"
                  ).format(d=ref_dir, lib=lib, mg=MAGIC, t1=GFX906, t2=GFX90A)
        t, r, _ = compare(tool, (script, True), max(1, self.runs // 2))
        self.add("archive unbundle, %d members, 2 targets" % members, t, r, 0.05, 0)
        shutil.rmtree(adir)
        shutil.rmtree(ref_dir, ignore_errors=True)

    def inspect(self):
        # A 1 GiB bundle of two targets. The detailed listing reads and hashes every payload
        # byte once, so `cat` of the file is its reference; -verify of an uncompressed bundle
        # needs only the header, so it must beat even that.
        size = (8 if self.quick else 512) * MIB
        a, b, out = self.path("ia.bc"), self.path("ib.bc"), self.path("inspect.bundle")
        write_random(a, size)
        write_random(b, size)
        subprocess.check_call([self.tool, "-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                               "-inputs=%s,%s" % (a, b), "-outputs=" + out])
        os.remove(a)
        os.remove(b)
        cat = ("cat '%s' > /dev/null" % out, True)
        for list_format in ("json", "table"):
            listing = ("'%s' -list -list-format=%s -type=bc -inputs='%s' > /dev/null"
                       % (self.tool, list_format, out), True)
            t, r, peak = compare(listing, cat, self.runs)
            self.add("list -list-format=%s, 2 x %d MiB" % (list_format, size // MIB), t, r, 2.0,
                     peak, " cat")
        verify = ([self.tool, "-verify", "-type=bc", "-inputs=" + out],)
        t, r, peak = compare(verify, cat, self.runs)
        self.add("verify, 2 x %d MiB" % (size // MIB), t, r, 1.0, peak, " cat")
        os.remove(out)

    def embedded(self):
        # A shared library carrying 2,000 bundle files (one in ten compressed) in one section,
        # each at a page alignment as a fat binary's build lays them out. GNU objcopy dumping
        # that section moves the same bytes out of the same file, so it is the reference of
        # every run over them.
        count = 200 if self.quick else 2000
        edir = self.path("embedded")
        os.mkdir(edir)
        for name, size in (("h", 64), ("c1", 3000), ("c2", 5000)):
            write_random(os.path.join(edir, name), size)
        packed = os.path.join(edir, "packed.bc")
        subprocess.check_call([self.tool, "-type=bc", "-compress",
                               "-targets=%s,%s,%s" % (HOST, GFX906, GFX90A),
                               "-inputs=" + ",".join(os.path.join(edir, n) for n in ("h", "c1", "c2")),
                               "-outputs=" + packed])
        lines = ['\t.section .bramo_fatbin,"a",@progbits']
        for i in range(count):
            if i % 10 == 9:
                name = packed
            else:
                name = os.path.join(edir, "b%04d.bc" % i)
                entries = [(HOST, os.urandom(64)), (GFX906, os.urandom(3000)),
                           (GFX90A, os.urandom(5000))]
                with open(name, "wb") as f:
                    f.write(plain_binary_bundle(entries))
            lines += ["\t.p2align 12", '\t.incbin "%s"' % name]
        asm = os.path.join(edir, "fatbin.s")
        with open(asm, "w") as f:
            f.write("\n".join(lines) + '\n\t.section .note.GNU-stack,"",@progbits\n')
        lib = os.path.join(edir, "libfat.so")
        subprocess.check_call(["gcc", "-shared", "-o", lib, asm])
        dump = (["objcopy", "--dump-section", ".bramo_fatbin=" + os.path.join(edir, "dump"),
                 lib, os.path.join(edir, "copy.so")],)
        label = "%d embedded bundles" % count
        listing = ("'%s' -type=bc -list -embedded -inputs='%s' > /dev/null" % (self.tool, lib), True)
        t, r, peak = compare(listing, dump, self.runs)
        self.add("list -embedded, " + label, t, r, 2.0, peak, " objcopy")
        json_listing = ("'%s' -type=bc -list -embedded -list-format=json -inputs='%s' > /dev/null"
                        % (self.tool, lib), True)
        t, r, peak = compare(json_listing, dump, self.runs)
        self.add("list -embedded json, " + label, t, r, 3.0, peak, " objcopy")
        unbundle = ([self.tool, "-type=bc", "-unbundle", "-embedded", "-inputs=" + lib,
                     "-targets=%s,%s" % (GFX906, GFX90A),
                     "-outputs=%s,%s" % (os.path.join(edir, "d1.a"), os.path.join(edir, "d2.a"))],)
        t, r, peak = compare(unbundle, dump, self.runs)
        self.add("unbundle -embedded, " + label + ", 2 targets", t, r, 3.0, peak, " objcopy")
        verify = ([self.tool, "-type=bc", "-verify", "-embedded", "-inputs=" + lib],)
        t, r, peak = compare(verify, dump, self.runs)
        self.add("verify -embedded, " + label, t, r, 3.0, peak, " objcopy")
        shutil.rmtree(edir)

    def embedded_scan(self):
        # A large library whose data section holds no bundle but random bytes (a magic's
        # first byte every 256 bytes, on average) and one bundle at its end: listing reads
        # the whole section once from the mapping, so reading the file is its reference.
        size = (16 if self.quick else 1024) * MIB
        sdir = self.path("scan")
        os.mkdir(sdir)
        blob = os.path.join(sdir, "blob")
        write_random(blob, size)
        bundle = os.path.join(sdir, "last.bc")
        with open(bundle, "wb") as f:
            f.write(plain_binary_bundle([(GFX906, os.urandom(3000))]))
        asm = os.path.join(sdir, "big.s")
        with open(asm, "w") as f:
            f.write('\t.section .rodata\n\t.incbin "%s"\n\t.p2align 12\n\t.incbin "%s"\n'
                    '\t.section .note.GNU-stack,"",@progbits\n' % (blob, bundle))
        lib = os.path.join(sdir, "libbig.so")
        subprocess.check_call(["gcc", "-shared", "-o", lib, asm])
        os.remove(blob)
        self.list_embedded_against_cat(lib, "list -embedded, %d MiB section" % (size // MIB))
        shutil.rmtree(sdir)

    def embedded_magic_flood(self):
        # A section of nothing but the bundle magic, repeated: every 24 bytes a candidate
        # whose header is no header. Above 1 MiB the section is searched a piece at a time
        # from its file, and each candidate must be checked within the piece already read,
        # so the scan stays a read of the file; reading it with cat is the reference.
        size = (4 if self.quick else 64) * MIB
        fdir = self.path("flood")
        os.mkdir(fdir)
        blob = os.path.join(fdir, "magics")
        with open(blob, "wb") as f:
            f.write(MAGIC.encode() * (size // len(MAGIC)))
        obj = os.path.join(fdir, "flood.o")
        subprocess.check_call(["objcopy", "-I", "binary", "-O", "elf64-x86-64", "-B",
                               "i386:x86-64", blob, obj])
        os.remove(blob)
        self.list_embedded_against_cat(obj, "list -embedded, %d MiB section of magics"
                                       % (size // MIB))
        shutil.rmtree(fdir)

    def list_embedded_against_cat(self, path, label):
        """Listing the bundles embedded in `path`, a search through its sections, against
        reading the file once with cat: within 3 x."""
        listing = ("'%s' -type=bc -list -embedded -inputs='%s' > /dev/null" % (self.tool, path),
                   True)
        cat = ("cat '%s' > /dev/null" % path, True)
        t, r, peak = compare(listing, cat, self.runs)
        self.add(label, t, r, 3.0, peak, " cat")

    def tiny_list(self):
        a, b, out = self.path("ta"), self.path("tb"), self.path("tiny.bc")
        write_random(a, 100)
        write_random(b, 100)
        subprocess.check_call([self.tool, "-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                               "-inputs=%s,%s" % (a, b), "-outputs=" + out])
        # One process each, as a build runs them: start-up is most of either.
        tool = ([self.tool, "-type=bc", "-list", "-inputs=" + out],)
        cat = (["cat", out],)
        t, r, peak = compare(tool, cat, self.everyday_runs())
        self.add("list a tiny bundle", t, r, 1.1, peak, " cat")

    def scaling(self):
        counts = [8, 64, 512] if self.quick else [8, 64, 512, 4096]
        size = 64 * 1024
        sdir = self.path("scale")
        os.mkdir(sdir)
        inputs = []
        for i in range(max(counts)):
            p = os.path.join(sdir, "in%04d" % i)
            write_random(p, size)
            inputs.append(p)
        per_target = {}
        for n in counts:
            targets = [HOST] + ["openmp-x86_64-unknown-linux-gnu:%d" % i for i in range(n - 1)]
            argv = [self.tool, "-type=bc", "-outputs=" + os.path.join(sdir, "out")]
            # One argument per value: a single argument may not exceed 128 KiB.
            argv += ["-targets=" + t for t in targets]
            argv += ["-inputs=" + p for p in inputs[:n]]
            times = [run_measured(argv)[0] for _ in range(self.runs)]
            per_target[n] = statistics.median(times) / n
        smallest, largest = per_target[counts[0]], per_target[counts[-1]]
        for n in counts:
            self.rows.append(("bundle bc, %d targets of 64 KiB: time per target" % n,
                              "%.6f" % per_target[n], "-", "-", "-", None, "-"))
        ratio = largest / smallest
        self.rows.append(("per-target time, %d vs %d targets" % (counts[-1], counts[0]),
                          "%.6f" % largest, "%.6f" % smallest, "%.3f" % ratio, "<= 1.5 x",
                          ratio <= 1.5, "-"))
        shutil.rmtree(sdir)

    def verify_stray_markers(self):
        # A text bundle of end markers without a start marker: -verify reports each, and its
        # time per marker must not grow with their number.
        counts = (4000, 40000) if self.quick else (20000, 200000)
        marker = b"\n# __BRAMO_OFFLOAD_BUNDLE____END__ %s\n" % GFX906.encode()
        per_marker = {}
        for n in counts:
            path = self.path("stray%d.s" % n)
            with open(path, "wb") as f:
                f.write(marker * n)
            # Each marker is a fault: the run ends with status 1, its lines are not wanted.
            command = "'%s' -verify -type=s -inputs='%s' 2>/dev/null; [ $? -eq 1 ]" % (
                self.tool, path)
            times = [run_measured(command, shell=True)[0] for _ in range(self.runs)]
            per_marker[n] = statistics.median(times) / n
            os.remove(path)
        ratio = per_marker[counts[1]] / per_marker[counts[0]]
        self.rows.append(("verify, time per stray end marker, %d vs %d" % (counts[1], counts[0]),
                          "%.7f" % per_marker[counts[1]], "%.7f" % per_marker[counts[0]],
                          "%.3f" % ratio, "<= 1.5 x", ratio <= 1.5, "-"))

    def objcopy_sections(self):
        """quox-objcopy adding a section per bundle, against GNU objcopy adding far fewer.

        One section per target is what the bundler asks for, and GNU objcopy's time grows
        with the square of their number; quox-objcopy must stay linear. The sections come in
        through a response file, as the bundler passes a list that does not fit a command
        line.
        """
        many, few = (8000, 1000) if self.quick else (64000, 4000)
        sdir = self.path("sections")
        os.mkdir(sdir)
        host = os.path.join(sdir, "host.o")
        with open(os.path.join(sdir, "host.c"), "w") as f:
            f.write("int host_function(void) { return 1; }\n")
        subprocess.check_call(["gcc", "-c", os.path.join(sdir, "host.c"), "-o", host])
        data = os.path.join(sdir, "code.bin")
        write_random(data, 256)

        def arguments(count):
            names = [MAGIC + "openmp-x86_64-unknown-linux-gnu:%d" % i for i in range(count)]
            return ["--add-section=%s=%s" % (n, data) for n in names] + \
                   ["--set-section-flags=%s=readonly,exclude" % n for n in names]

        def response_file(count):
            path = os.path.join(sdir, "%d.rsp" % count)
            with open(path, "w") as f:
                f.write("\n".join(arguments(count)) + "\n")
            return path

        quox = os.path.join(os.path.dirname(self.tool), "quox-objcopy")
        out = os.path.join(sdir, "out.o")
        tool = ([quox, "@" + response_file(many), host, out],)
        gnu = (["objcopy", "@" + response_file(few), host, os.path.join(sdir, "gnu.o")],)
        t, r, _ = compare(tool, gnu, max(1, self.runs // 2))
        self.add("quox-objcopy %d sections vs GNU objcopy %d" % (many, few), t, r, 1.0, 0)
        small = statistics.median(
            run_measured([quox, "@" + response_file(few), host, out])[0] for _ in range(self.runs))
        self.rows.append(("quox-objcopy per-section time, %d vs %d sections" % (many, few),
                          "%.7f" % (t / many), "%.7f" % (small / few),
                          "%.3f" % (t / many / (small / few)), "<= 1.5 x",
                          t / many <= 1.5 * small / few, "-"))
        shutil.rmtree(sdir)

    def many_targets(self):
        """Per-target time at 10,000 and 100,000 targets given through a response file.

        Every mode must stay linear in the number of targets: bundling and unbundling in the
        binary and object forms, and archive unbundling of a member that holds a bundle for
        every requested target (bundles times targets would be ten billion tries). Unwanted
        outputs go to /dev/null, so that the file system's cost of 100,000 files does not
        hide the tool's own.
        """
        counts = (1000, 10000) if self.quick else (10000, 100000)
        mdir = self.path("many")
        os.mkdir(mdir)
        dev = os.path.join(mdir, "dev.bin")
        write_random(dev, 64)
        host = os.path.join(mdir, "host.o")
        with open(os.path.join(mdir, "host.c"), "w") as f:
            f.write("int host_function(void) { return 1; }\n")
        subprocess.check_call(["gcc", "-c", os.path.join(mdir, "host.c"), "-o", host])

        def rsp(name, lines):
            path = os.path.join(mdir, name)
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
            return "@" + path

        def cases(n):
            devices = ["hip-amdgcn-amd-amdhsa-gfx906:f%d+" % i for i in range(n)]
            targets = [HOST] + devices[:-1]
            out = os.path.join(mdir, "out")
            lib = os.path.join(mdir, "lib.a")
            yield "bundle bc", [self.tool, "-type=bc", "-outputs=" + out + ".bc", rsp(
                "b.rsp", ["-targets=%s -inputs=%s" % (t, dev) for t in targets])], None
            yield "unbundle bc", [self.tool, "-type=bc", "-unbundle", "-inputs=" + out + ".bc",
                                  rsp("u.rsp", ["-targets=%s -outputs=/dev/null" % t
                                                for t in targets])], None
            yield "bundle o", [self.tool, "-type=o", "-outputs=" + out + ".o", rsp(
                "o.rsp", ["-targets=%s -inputs=%s" % (t, host if t == HOST else dev)
                          for t in targets])], None
            member = os.path.join(mdir, "member.o")
            setup = [[self.tool, "-type=o", "-outputs=" + member, rsp(
                "m.rsp", ["-targets=%s -inputs=%s" % (HOST, host)] +
                ["-targets=%s -inputs=%s" % (t, dev) for t in devices])],
                ["rm", "-f", lib], ["ar", "rc", lib, member]]
            yield "archive unbundle", [self.tool, "-type=a", "-unbundle", "-inputs=" + lib, rsp(
                "a.rsp", ["-targets=%s -outputs=/dev/null" % t for t in devices])], setup

        per_target = {}
        for n in counts:
            for name, argv, setup in cases(n):
                for command in setup or []:
                    subprocess.check_call(command, stdout=subprocess.DEVNULL)
                times = [run_measured(argv)[0] for _ in range(max(1, self.runs // 2))]
                per_target[(name, n)] = statistics.median(times) / n
                self.rows.append(("%s, %d targets through @file" % (name, n),
                                  "%.3f s" % statistics.median(times), "-", "-", "-", None, "-"))
        for name, _, _ in cases(counts[0]):
            small, large = per_target[(name, counts[0])], per_target[(name, counts[1])]
            self.rows.append(("%s: per-target time, %d vs %d targets" % (name, counts[1],
                                                                          counts[0]),
                              "%.2f us" % (large * 1e6), "%.2f us" % (small * 1e6),
                              "%.3f" % (large / small), "<= 1.5 x", large / small <= 1.5, "-"))
        shutil.rmtree(mdir)

    # ---- The everyday runs: what a build does thousands of times, on small files. ----

    def everyday_object(self):
        """Type o bundling and unbundling of a small gcc object and two 200 KB code objects.

        The reference adds (and dumps) the same two sections with GNU objcopy. The tool adds
        them in its own process, with quox-objcopy's code, as GNU objcopy does in its one.
        """
        edir = self.path("everyday-o")
        os.mkdir(edir)
        source, host = os.path.join(edir, "host.c"), os.path.join(edir, "host.o")
        with open(source, "w") as f:
            f.write("static int table[64];\nint host_function(int x) { return table[x & 63] + x; }\n"
                    "int main(void) { return host_function(2); }\n")
        subprocess.check_call(["gcc", "-O2", "-c", source, "-o", host])
        d1, d2 = os.path.join(edir, "d1.co"), os.path.join(edir, "d2.co")
        write_random(d1, 200 * 1000)
        write_random(d2, 200 * 1000)
        out, ref_out = os.path.join(edir, "bundle.o"), os.path.join(edir, "gnu.o")
        bundle = ([self.tool, "-type=o", "-targets=%s,%s,%s" % (HOST, GFX906, GFX90A),
                   "-inputs=%s,%s,%s" % (host, d1, d2), "-outputs=" + out],)
        gnu = ["objcopy"]
        for target, data in ((GFX906, d1), (GFX90A, d2)):
            gnu += ["--add-section=%s%s=%s" % (MAGIC, target, data),
                    "--set-section-flags=%s%s=readonly,exclude" % (MAGIC, target)]
        gnu += ["--", host, ref_out]
        runs = self.everyday_runs()
        t, r, peak = compare(bundle, (gnu,), runs)
        self.add("bundle o, small gcc object + 2 x 200 KB", t, r, 1.0, peak)
        self.everyday_memory_row("bundle o, small object", peak, 200 * 1000)

        outs = [os.path.join(edir, "u%d" % i) for i in range(3)]
        unbundle = ([self.tool, "-type=o", "-unbundle", "-targets=%s,%s,%s" % (HOST, GFX906, GFX90A),
                     "-inputs=" + out, "-outputs=" + ",".join(outs)],)
        dump = (["objcopy", "--dump-section=%s%s=%s" % (MAGIC, GFX906, os.path.join(edir, "g1")),
                 "--dump-section=%s%s=%s" % (MAGIC, GFX90A, os.path.join(edir, "g2")),
                 out, "/dev/null"],)
        t, r, peak = compare(unbundle, dump, runs)
        self.add("unbundle o, that object, all targets", t, r, 0.7, peak)
        self.everyday_memory_row("unbundle o, small object", peak, os.path.getsize(out))
        shutil.rmtree(edir)

    def everyday_binary(self):
        """Type bc bundling and unbundling of 3 inputs of 4 KiB, 64 KiB and 1 MiB beside cat."""
        edir = self.path("everyday-bc")
        os.mkdir(edir)
        sizes = (4 * 1024, 64 * 1024, MIB)
        inputs = [os.path.join(edir, "in%d.bc" % i) for i in range(3)]
        for p, size in zip(inputs, sizes):
            write_random(p, size)
        targets = "-targets=%s,%s,%s" % (HOST, GFX906, GFX90A)
        out = os.path.join(edir, "bundle.bc")
        bundle = ([self.tool, "-type=bc", targets, "-inputs=" + ",".join(inputs),
                   "-outputs=" + out],)
        cat = ([(["cat"] + inputs, os.path.join(edir, "cat.out"))],)
        runs = self.everyday_runs()
        t, r, peak = compare_steps(bundle, cat, runs)
        self.add("bundle bc, 3 inputs of 4 KiB to 1 MiB", t, r, 1.0, peak)
        self.everyday_memory_row("bundle bc, 3 small inputs", peak, max(sizes))
        outs = [os.path.join(edir, "out%d" % i) for i in range(3)]
        unbundle = ([self.tool, "-type=bc", "-unbundle", targets, "-inputs=" + out,
                     "-outputs=" + ",".join(outs)],)
        cats = ([(["cat", p], os.path.join(edir, "c%d" % i)) for i, p in enumerate(inputs)],)
        t, r, peak = compare_steps(unbundle, cats, runs)
        self.add("unbundle bc, those 3 (cat of each)", t, r, 1.0, peak)
        self.everyday_memory_row("unbundle bc, 3 small inputs", peak, os.path.getsize(out))
        shutil.rmtree(edir)

    def everyday_many(self):
        """Type bc bundling of 8 to 4096 inputs of 64 KiB beside one cat of the same files."""
        counts = [8, 64, 512] if self.quick else [8, 64, 512, 4096]
        size = 64 * 1024
        edir = self.path("everyday-many")
        os.mkdir(edir)
        inputs = []
        for i in range(max(counts)):
            p = os.path.join(edir, "in%04d" % i)
            write_random(p, size)
            inputs.append(p)
        out = os.path.join(edir, "out")
        for n in counts:
            targets = [HOST] + ["openmp-x86_64-unknown-linux-gnu:%d" % i for i in range(n - 1)]
            # One argument per value: a single argument may not exceed 128 KiB.
            tool = ([self.tool, "-type=bc", "-outputs=" + out] + ["-targets=" + t for t in targets]
                    + ["-inputs=" + p for p in inputs[:n]],)
            cat = ([(["cat"] + inputs[:n], os.path.join(edir, "cat.out"))],)
            runs = self.everyday_runs() if n <= 64 else self.runs
            t, r, peak = compare_steps(tool, cat, runs)
            judged = n in (8, 512)
            self.rows.append(("bundle bc, %d inputs of 64 KiB: time per input" % n,
                              "%.6f" % (t / n), "%.6f" % (r / n), "%.3f" % (t / r),
                              "<= 1.0 x" if judged else "-", t / r <= 1.0 if judged else None,
                              "%.1f MiB" % (peak / MIB)))
            self.everyday_memory_row("bundle bc, %d inputs of 64 KiB" % n, peak, size)
        shutil.rmtree(edir)

    def everyday_runs(self):
        # A run takes milliseconds, and on a shared machine the ratio of medians of 41
        # alternating runs moved by 0.1 to 0.4 from one round to the next; of 201 it moved by
        # less than 0.1 (8 inputs: 0.78 to 0.88, a tiny listing: 0.92 to 1.02, three rounds).
        return max(self.runs, 15 if self.quick else 201)

    def everyday_memory_row(self, name, peak, largest):
        extra = (peak - largest) / MIB
        self.rows.append(("peak memory, %s" % name, "%.1f MiB" % (peak / MIB),
                          "%.1f MiB" % (largest / MIB), "%+.1f MiB" % extra,
                          "<= largest input + 16 MiB", extra <= 16, "-"))

    # ---- Large files against a copy that writes the same bytes at the same offsets. ----

    def layout_bundle(self):
        """Type bc bundling of 2 x 512 MiB beside the fastest plain copy of the same layout.

        The reference writes the bundle's header and both inputs at the offsets the tool
        puts them, with dd and with a small copier of this script's own (os.copy_file_range),
        each into a fresh file and over the existing one; the fastest of them counts. cat of
        the two inputs is shown beside it.
        """
        size = (8 if self.quick else 512) * MIB
        ldir = self.path("layout")
        os.mkdir(ldir)
        a, b = os.path.join(ldir, "a.bc"), os.path.join(ldir, "b.bc")
        write_random(a, size)
        write_random(b, size)
        out = os.path.join(ldir, "bundle")
        bundle = ([self.tool, "-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                   "-inputs=%s,%s" % (a, b), "-outputs=" + out],)
        subprocess.check_call(bundle[0])
        pieces = binary_bundle_layout(out)
        header = os.path.join(ldir, "header")
        with open(out, "rb") as f, open(header, "wb") as h:
            h.write(f.read(pieces[0][0]))
        sources = [(header, 0, os.path.getsize(header))] + [
            (src, offset, length) for src, (offset, length) in zip((a, b), pieces)]
        ref = os.path.join(ldir, "ref")

        def dd(fresh):
            cmd = "rm -f '%s' && " % ref if fresh else ""
            return (cmd + " && ".join(
                "dd if='%s' of='%s' bs=1M seek=%d oflag=seek_bytes conv=notrunc status=none"
                % (src, ref, offset) for src, offset, _ in sources), True)

        copier = [sys.executable, os.path.abspath(__file__), "--copy-layout", ref] + [
            "%s:%d" % (src, offset) for src, offset, _ in sources]
        references = [("dd bs=1M, fresh file", dd(True)),
                      ("dd bs=1M, over the old file", dd(False)),
                      ("copy_file_range, fresh file", (["/bin/sh", "-c", "rm -f '%s' && exec %s"
                                                        % (ref, " ".join("'%s'" % c for c in copier))],)),
                      ("copy_file_range, over the old file", (copier,))]
        subprocess.check_call(dd(True)[0], shell=True)
        if not filecmp_equal(ref, out):
            raise RuntimeError("the layout copy differs from the bundle")
        measured = [(name,) + compare(bundle, reference, self.runs)
                    for name, reference in references]
        # The target is against the same layout written into a new file, as the tool writes.
        name, t, r, peak = min((m for m in measured if "fresh" in m[0]), key=lambda m: m[2])
        self.add("bundle bc, 2 x %d MiB, vs %s (the fastest into a new file)" % (size // MIB, name),
                 t, r, 1.05, peak)
        # Every output is written under a temporary name and renamed over the old one, so the
        # old file's blocks and cached pages are freed during the run; a copy over the old
        # file in place frees nothing. The other references are shown for that comparison.
        for other, t, r, _ in measured:
            if other != name:
                self.rows.append(("bundle bc, 2 x %d MiB, vs %s" % (size // MIB, other),
                                  "%.4f" % t, "%.4f" % r, "%.3f" % (t / r), "-", None, "-"))
        cat = (["/bin/sh", "-c", "exec cat '%s' '%s' > '%s'" % (a, b, os.path.join(ldir, "cat"))],)
        t, r, _ = compare(bundle, cat, self.runs)
        self.rows.append(("bundle bc, 2 x %d MiB, vs cat (shown beside)" % (size // MIB),
                          "%.4f" % t, "%.4f" % r, "%.3f" % (t / r), "-", None, "-"))
        shutil.rmtree(ldir)

    def layout_unbundle_text(self):
        """Type s unbundling of 2 x 256 MiB beside two dd of the ranges the contents occupy."""
        size = (4 if self.quick else 256) * MIB
        ldir = self.path("layout-s")
        os.mkdir(ldir)
        a, b, out = (os.path.join(ldir, n) for n in ("a.s", "b.s", "ab.s"))
        write_assembly(a, size)
        write_assembly(b, size)
        subprocess.check_call([self.tool, "-type=s", "-targets=%s,%s" % (HOST, GFX906),
                               "-inputs=%s,%s" % (a, b), "-outputs=" + out])
        with open(out, "rb") as f:
            data = f.read()
        ranges = []
        for target in (HOST, GFX906):
            marker = ("%s__START__ %s\n" % (MAGIC, target)).encode()
            start = data.index(marker) + len(marker)
            ranges.append((start, size))
        del data
        o1, o2 = os.path.join(ldir, "o1.s"), os.path.join(ldir, "o2.s")
        unbundle = ([self.tool, "-type=s", "-unbundle", "-targets=%s,%s" % (HOST, GFX906),
                     "-inputs=" + out, "-outputs=%s,%s" % (o1, o2)],)
        dd = (" && ".join("dd if='%s' of='%s' bs=1M iflag=skip_bytes,count_bytes skip=%d count=%d "
                          "status=none" % (out, os.path.join(ldir, "d%d" % i), start, length)
                          for i, (start, length) in enumerate(ranges)), True)
        t, r, peak = compare(unbundle, dd, self.runs)
        self.add("unbundle s, 2 x %d MiB, vs two dd of the ranges" % (size // MIB), t, r, 1.1, peak)
        self.rows.append(("peak memory, unbundle s, 2 x %d MiB" % (size // MIB),
                          "%.1f MiB" % (peak / MIB), "-", "-", "<= 64 MiB", peak <= 64 * MIB, "-"))
        shutil.rmtree(ldir)

    def pipe_output(self):
        """Type bc bundling into a pipe (through cat) against the same bundle into a file.

        The bundle's layout is known from its inputs' sizes, so it is written front to back:
        a pipe gets the very bytes the file gets, plain and compressed.
        """
        pdir = self.path("pipe")
        os.mkdir(pdir)
        inputs = [os.path.join(pdir, "in%d.bc" % i) for i in range(3)]
        for p, size in zip(inputs, (1000, 64 * 1024, 3 * MIB + 17)):
            write_random(p, size)
        for label, extra in (("plain", []), ("-compress", ["-compress"])):
            argv = [self.tool, "-type=bc", "-targets=%s,%s,%s" % (HOST, GFX906, GFX90A),
                    "-inputs=" + ",".join(inputs), "-bundle-align=4096"] + extra
            filed = os.path.join(pdir, "file.bc")
            subprocess.check_call(argv + ["-outputs=" + filed])
            piped = subprocess.run(argv + ["-outputs=-"], stdout=subprocess.PIPE)
            with open(filed, "rb") as f:
                same = piped.returncode == 0 and f.read() == piped.stdout
            self.rows.append(("bundle bc %s to a pipe" % label,
                              "%d bytes" % len(piped.stdout), "%d bytes" % os.path.getsize(filed),
                              "-", "byte-identical", same, "-"))
        shutil.rmtree(pdir)

    def compression(self):
        """-compress of a 24 MB library payload against zstd -3 -T0 --long on the same bytes.

        The payload is the largest shared libraries and programs of Debian's GNU compiler and
        binutils packages, cut to 24 MB: real machine code, as a GPU library holds. The tool
        reads the inputs and writes the compressed bundle; zstd reads the uncompressed bundle
        of the same inputs and writes its frame.
        """
        cdir = self.path("compression")
        os.mkdir(cdir)
        payload = os.path.join(cdir, "payload.bin")
        size = (4 if self.quick else 24) * 1000 * 1000
        files = gnu_package_files()
        if not files:
            self.rows.append(("compression, %d MB payload" % (size // 10**6), "-", "-", "-",
                              "-", None, "no GNU package files"))
            shutil.rmtree(cdir)
            return
        from payloads import write_host
        write_host(payload, size, files)
        host = os.path.join(cdir, "host.bin")
        with open(host, "wb") as f:
            f.write(b"host")
        targets = "-targets=%s,%s" % (HOST, GFX906)
        inputs = "-inputs=%s,%s" % (host, payload)
        plain, packed = os.path.join(cdir, "plain.bc"), os.path.join(cdir, "packed.bc")
        subprocess.check_call([self.tool, "-type=bc", targets, inputs, "-outputs=" + plain])
        zst = os.path.join(cdir, "plain.bc.zst")
        tool = ([self.tool, "-type=bc", "-compress", targets, inputs, "-outputs=" + packed],)
        zstd = (["zstd", "-q", "-f", "-3", "-T0", "--long", plain, "-o", zst],)
        t, r, peak = compare(tool, zstd, self.runs)
        self.add("compression, %d MB library payload, time" % (size // 10**6), t, r, 1.0, peak,
                 " zstd")
        ratio = os.path.getsize(packed) / os.path.getsize(zst)
        self.rows.append(("compression, %d MB library payload, size" % (size // 10**6),
                          "%d B" % os.path.getsize(packed), "%d B" % os.path.getsize(zst),
                          "%.4f" % ratio, "<= 1.01 x", ratio <= 1.01, "-"))
        shutil.rmtree(cdir)

    def memory_row(self, name, peak, inputs):
        extra = (peak - inputs) / MIB
        self.rows.append(("peak memory, %s" % name, "%.1f MiB" % (peak / MIB),
                          "%.1f MiB" % (inputs / MIB), "%+.1f MiB" % extra,
                          "<= inputs + 32 MiB", extra <= 32, "-"))

    def report(self):
        header = ("work", "tool", "reference", "ratio", "target", "met", "tool peak RSS")
        rows = [header] + [r[:5] + ({True: "yes", False: "NO", None: ""}[r[5]], r[6])
                           for r in self.rows]
        widths = [max(len(str(r[i])) for r in rows) for i in range(len(header))]
        for i, r in enumerate(rows):
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
            if i == 0:
                print("  ".join("-" * w for w in widths))
        judged = [r for r in self.rows if r[5] is not None]
        met = sum(1 for r in judged if r[5])
        print("\n%d of %d targets met%s" % (met, len(judged), " (quick sizes)" if self.quick else ""))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--copy-layout":
        copy_layout(sys.argv[2], sys.argv[3:])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes")
    parser.add_argument("--runs", type=int, default=0, help="runs per command (default 5, quick 3)")
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--only", default="", help="comma-separated cases to run")
    args = parser.parse_args()
    runs = args.runs or (3 if args.quick else 5)
    tool = ensure_built(os.path.abspath(args.bin_dir))
    work = tempfile.mkdtemp(prefix="bundler-bench.")
    bench = Bench(tool, work, runs, args.quick)
    cases = ["everyday_object", "everyday_binary", "everyday_many", "layout_bundle",
             "layout_unbundle_text", "pipe_output", "compression", "binary_bundle", "text_bundle",
             "object_bundle", "archive_unbundle", "inspect", "embedded", "embedded_scan",
             "embedded_magic_flood",
             "tiny_list", "scaling", "verify_stray_markers", "objcopy_sections",
             "many_targets"]
    if args.only:
        cases = [c for c in cases if c in args.only.split(",")]
    try:
        print("bench: %s, %d runs per command, data in %s" % (time.strftime("%Y-%m-%d"), runs, work),
              file=sys.stderr)
        for case in cases:
            print("  running %s ..." % case, file=sys.stderr)
            getattr(bench, case)()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    bench.report()


if __name__ == "__main__":
    main()
