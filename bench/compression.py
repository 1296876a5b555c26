#!/usr/bin/env python3
"""Compressed bundles against the zstd program, on the same bytes, in one run.

A GPU library holds one program compiled for several processors. The payload here is made
the same way: the same C++ sources (this project's own and GoogleTest's) compiled by gcc for
six processors (-march x86-64, x86-64-v2, x86-64-v3, x86-64-v4, znver3, skylake), one shared
object each, as the device inputs; plus the large ELF files of this machine's GNU toolchain
packages (gcc-12, binutils and the libraries they run on) and this project's two programs,
concatenated into the host input, up to the payload size. Each payload size is bundled (type
bc, seven targets) and compared:

- compression: `bramo-offload-bundler -compress` against `zstd -T0` at the same level and
  long-distance setting, reading the uncompressed bundle of the same inputs (target: time
  <= 1.1 x, size <= 1.01 x);
- decompression: unbundling all seven targets from the compressed bundle against `zstd -d`
  of zstd's file to one output (target: time <= 1.2 x);
- peak memory of both, for the small and the large payload (target: the same within 10%).

The tool uses zstd's long-distance matching with a 64 MiB window for bundles this large, so
zstd runs with `--long=26`; one more row shows what zstd makes without it, to show what
long-distance matching brings.

    python3 bench/compression.py            # payloads of 100 MiB and 2 GiB
    python3 bench/compression.py --quick    # 100 MiB only, fewer runs

It needs gcc, zstd and GNU time (for peak memory); the compiled device objects are kept in
<build>/bench-payload between runs. It never fails a build: it exits 0 whatever it
measures, unless a program fails.
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from payloads import GTEST, gnu_elf_files, is_elf, shared_objects, write_host  # noqa: E402
from run import MIB, compare, ensure_built, peak_rss  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARCHES = ["x86-64", "x86-64-v2", "x86-64-v3", "x86-64-v4", "znver3", "skylake"]
HOST = "host-x86_64-unknown-linux-gnu"
DEVICES = ["hip-amdgcn-amd-amdhsa-" + p
           for p in ("gfx906", "gfx908", "gfx90a", "gfx942", "gfx1030", "gfx1100")]
PEAK_RUNS = 5


def sources():
    """The C++ sources compiled for every processor: this project's and GoogleTest's."""
    files = []
    for folder in ("platform", "formats", "cli", "targets", "handlers", "operations", "tool",
                   "objcopy"):
        files += sorted(f for f in glob.glob(os.path.join(ROOT, folder, "*.cpp"))
                        if not f.endswith("_test.cpp") and not f.endswith("/main.cpp"))
    for extra in ("googletest/src/gtest-all.cc", "googlemock/src/gmock-all.cc"):
        if os.path.exists(os.path.join(GTEST, extra)):
            files.append(os.path.join(GTEST, extra))
    return files


def device_objects(cache):
    return shared_objects(cache, MARCHES, sources(), "code", os.cpu_count() or 2)


def machine_elf_files(bin_dir):
    """Large ELF files of the GNU packages above and of this project's two programs, in a
    fixed order."""
    return gnu_elf_files(MIB) + [
        path for path in (os.path.join(bin_dir, name)
                          for name in ("bramo-offload-bundler", "quox-objcopy"))
        if is_elf(path, MIB)]


class CompressionBench:
    def __init__(self, tool, work, runs, level):
        self.tool, self.work, self.runs, self.level = tool, work, runs, level
        self.rows = []
        self.memory = {}  # "compress" / "decompress" -> {payload MiB: peak bytes}

    def path(self, name):
        return os.path.join(self.work, name)

    def row(self, name, tool_s, ref_s, limit):
        """A timed row: seconds of the tool and of zstd, judged against `limit` x."""
        ratio = tool_s / ref_s if ref_s else float("inf")
        self.rows.append((name, "%.3f s" % tool_s, "%.3f s" % ref_s, "%.3f" % ratio,
                          "<= %g x" % limit, ratio <= limit, ""))

    @staticmethod
    def settle(outputs):
        """Before each timed run: no old outputs to truncate, and no dirty pages of earlier
        runs still being written back, which would fall on whichever program runs next."""
        def setup():
            for f in outputs:
                if os.path.exists(f):
                    os.remove(f)
            os.sync()
        return setup

    def payload(self, size, devices, elf_files):
        inputs = list(devices)
        host = self.path("host.bin")
        write_host(host, size - sum(os.path.getsize(d) for d in devices), elf_files)
        return [host] + inputs

    def measure(self, size_mib, inputs):
        targets = ",".join([HOST] + DEVICES)
        plain, packed, zst = self.path("plain.bc"), self.path("packed.bc"), self.path("plain.zst")
        subprocess.check_call([self.tool, "-type=bc", "-targets=" + targets,
                               "-inputs=" + ",".join(inputs), "-outputs=" + plain])
        level = self.level if self.level is not None else 3
        label = "%d MiB" % size_mib
        compress = ([self.tool, "-type=bc", "-compress", "-compression-level=%d" % level,
                     "-targets=" + targets, "-inputs=" + ",".join(inputs), "-outputs=" + packed],)
        zstd = (["zstd", "-q", "-f", "-T0", "-%d" % level, "--long=26", plain, "-o", zst],)
        t, r, peak_c = compare(compress, zstd, self.runs, self.settle([packed, zst]))
        self.row("compress, " + label, t, r, 1.1)
        subprocess.check_call(zstd[0])  # the last setup removed zstd's output
        t_size, z_size = os.path.getsize(packed), os.path.getsize(zst)
        self.rows.append(("size, " + label, "%.2f MiB" % (t_size / MIB), "%.2f MiB" % (z_size / MIB),
                          "%.4f" % (t_size / z_size), "<= 1.01 x", t_size <= 1.01 * z_size,
                          "%.2f : 1 of %.1f MiB" % (os.path.getsize(plain) / t_size,
                                                    os.path.getsize(plain) / MIB)))

        outs = [self.path("out%d" % i) for i in range(len(inputs))]
        unbundle = ([self.tool, "-type=bc", "-unbundle", "-targets=" + targets,
                     "-inputs=" + packed, "-outputs=" + ",".join(outs)],)
        unzstd = (["zstd", "-q", "-f", "-d", zst, "-o", self.path("unzstd.bc")],)
        t, r, peak_d = compare(unbundle, unzstd, self.runs,
                               self.settle(outs + [self.path("unzstd.bc")]))
        self.row("decompress (unbundle all 7), " + label, t, r, 1.2)
        for out, original in zip(outs, inputs):
            if subprocess.call(["cmp", "-s", out, original]) != 0:
                raise RuntimeError("unbundled %s differs from %s" % (out, original))
        # How far zstd's worker pools grow varies from run to run: the median of a few.
        peak_c = statistics.median([peak_c] + [peak_rss(*compress) for _ in range(PEAK_RUNS - 1)])
        peak_d = statistics.median([peak_d] + [peak_rss(*unbundle) for _ in range(PEAK_RUNS - 1)])
        zpeak_c = statistics.median(peak_rss(*zstd) for _ in range(PEAK_RUNS))
        zpeak_d = statistics.median(peak_rss(*unzstd) for _ in range(PEAK_RUNS))
        self.rows.append(("peak memory, " + label, "%.1f / %.1f MiB" % (peak_c / MIB, peak_d / MIB),
                          "%.1f / %.1f MiB" % (zpeak_c / MIB, zpeak_d / MIB), "-", "-", None,
                          "compress / decompress"))
        self.memory.setdefault("compress", {})[size_mib] = peak_c
        self.memory.setdefault("decompress", {})[size_mib] = peak_d

        # What long-distance matching brings: zstd at the same level without it.
        short = (["zstd", "-q", "-f", "-T0", "-%d" % level, plain, "-o", zst],)
        t_short = compare(short, short, 1)[0]
        self.rows.append(("zstd without long-distance, " + label,
                          "%.2f MiB" % (os.path.getsize(zst) / MIB), "%.3f s" % t_short, "-", "-",
                          None, "vs %.2f MiB with it" % (z_size / MIB)))
        for f in [plain, packed, zst, self.path("unzstd.bc")] + outs:
            os.remove(f)

    def memory_rows(self):
        for what, peaks in sorted(self.memory.items()):
            if len(peaks) < 2:
                continue
            small, large = min(peaks), max(peaks)
            ratio = peaks[large] / peaks[small]
            self.rows.append(("peak memory %d MiB vs %d MiB, %s" % (large, small, what),
                              "%.1f MiB" % (peaks[large] / MIB), "%.1f MiB" % (peaks[small] / MIB),
                              "%.3f" % ratio, "<= 1.1 x", ratio <= 1.1, ""))

    def report(self):
        header = ("work", "tool", "zstd", "ratio", "target", "met", "")
        rows = [header] + [r[:5] + ({True: "yes", False: "NO", None: ""}[r[5]], r[6])
                           for r in self.rows]
        widths = [max(len(str(r[i])) for r in rows) for i in range(len(header))]
        for i, r in enumerate(rows):
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
            if i == 0:
                print("  ".join("-" * w for w in widths))
        judged = [r for r in self.rows if r[5] is not None]
        print("\n%d of %d targets met" % (sum(1 for r in judged if r[5]), len(judged)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="the 100 MiB payload only")
    parser.add_argument("--runs", type=int, default=0, help="runs per command (default 3)")
    parser.add_argument("--level", type=int, default=None, help="zstd level (default: 3)")
    parser.add_argument("--sizes", default="", help="payload sizes in MiB, comma-separated")
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build", "bin"))
    args = parser.parse_args()
    runs = args.runs or (2 if args.quick else 3)
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else (
        [100] if args.quick else [100, 2048])
    bin_dir = os.path.abspath(args.bin_dir)
    tool = ensure_built(bin_dir)
    devices = device_objects(os.path.join(os.path.dirname(bin_dir), "bench-payload"))
    elf_files = machine_elf_files(bin_dir)
    work = tempfile.mkdtemp(prefix="bundler-zbench.")
    bench = CompressionBench(tool, work, runs, args.level)
    try:
        print("compression bench: %s, %d runs per command, %d device objects of %s, "
              "%d machine ELF files, data in %s" % (
                  time.strftime("%Y-%m-%d"), runs, len(devices),
                  "/".join("%.1f" % (os.path.getsize(d) / MIB) for d in devices) + " MiB",
                  len(elf_files), work), file=sys.stderr)
        for size in sizes:
            inputs = bench.payload(size * MIB, devices, elf_files)
            print("  %d MiB ..." % size, file=sys.stderr)
            bench.measure(size, inputs)
            os.remove(inputs[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    bench.memory_rows()
    bench.report()


if __name__ == "__main__":
    main()
