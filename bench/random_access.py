#!/usr/bin/env python3
"""Compressed bundles with random access, against the zstd program on the same bytes, in one run.

The payload is one library built for eight processors, as a GPU library is: this project's
own C++ sources compiled by gcc for eight -march values (-O2 -g, one shared object each),
bundled as eight device targets of one binary bundle. The images share many of their bytes
(names, strings, tables, some of the code), and builds for neighbouring processors most of
them, which is what lets a compressor that sees two images at once store those bytes once.

Rows (each judged against the target beside it):
- size of `-compress` against `zstd -3 --long=27` of the plain bundle (<= 1.03 x);
- unbundling one of the eight targets against unbundling all eight, both compressed
  (<= 0.3 x);
- listing the compressed bundle against listing the plain bundle (<= 1.5 x);
- `-compress` against `zstd -3 -T0 --long` of the plain bundle (<= 1.1 x);
- unbundling all eight against `zstd -d` of zstd's file (<= 1.2 x).
With --designs it first prints how the ways of storing the images compare, measured with the
zstd program alone (the table in README.md): one solid frame, each image alone, each image
against a dictionary trained from them, and each image against the largest one; beside them
the tool's own, each image against the image that holds most of it, in parts of some MiB.

    python3 bench/random_access.py [--runs N] [--designs]

It needs gcc and zstd; the compiled images are kept in <build>/bench-payload-8 between runs.
It never fails a build: it exits 0 whatever it measures, unless a program fails.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from payloads import shared_objects  # noqa: E402
from run import MIB, compare, ensure_built  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARCHES = ["x86-64", "x86-64-v2", "x86-64-v3", "x86-64-v4", "haswell", "skylake", "znver2",
           "znver3"]
TARGETS = ["hip-amdgcn-amd-amdhsa-" + p for p in
           ("gfx900", "gfx906", "gfx908", "gfx90a", "gfx942", "gfx1030", "gfx1100", "gfx1200")]
# The project's own sources: the payload comes from nothing but this project and gcc.
FOLDERS = ("platform", "formats", "cli", "targets", "handlers", "operations", "tool", "objcopy")


def sources():
    files = []
    for folder in FOLDERS:
        files += sorted(f for f in glob.glob(os.path.join(ROOT, folder, "*.cpp"))
                        if not f.endswith("_test.cpp") and not f.endswith("/main.cpp"))
    return files


def images(cache, jobs):
    return shared_objects(cache, MARCHES, sources(), "lib", jobs)


def size(path):
    return os.path.getsize(path)


def zstd(*args):
    subprocess.run(["zstd", "-q", "-f"] + list(args), check=True)


def designs(work, inputs, plain, tool_size):
    """Sizes of the ways to store the eight images, and what unpacking one costs in frames
    decompressed: the zstd program's (single-threaded where a dictionary is used, so that it
    serves the whole frame) beside the tool's own."""
    out = os.path.join(work, "d.zst")
    rows = []
    zstd("-3", "--long=27", plain, "-o", out)
    solid = size(out)
    rows.append(("one frame of the whole bundle (version 1)", solid, "all 8"))
    alone = 0
    for i in inputs:
        zstd("-3", "--long=27", i, "-o", out)
        alone += size(out)
    rows.append(("each image its own frame", alone, "1"))
    dictionary = os.path.join(work, "dict")
    subprocess.run(["zstd", "-q", "-f", "--train", "--maxdict=1048576", "-B65536"] + inputs +
                   ["-o", dictionary], check=True)
    trained = size(dictionary)
    for i in inputs:
        zstd("-3", "--long=27", "--single-thread", "-D", dictionary, i, "-o", out)
        trained += size(out)
    rows.append(("each image against a trained 1 MiB dictionary", trained, "1 and the dictionary"))
    largest = max(inputs, key=size)
    against = 0
    for i in inputs:
        if i == largest:
            zstd("-3", "--long=27", i, "-o", out)
        else:
            zstd("-3", "--long=27", "--patch-from=" + largest, i, "-o", out)
        against += size(out)
    rows.append(("each image against the largest (`zstd --patch-from`)", against,
                 "1, and the largest"))
    rows.append(("each image against the one that holds most of it, in parts (`-compress`)",
                 tool_size, "its parts, and its reference's"))
    print("\n| how the images are stored | size | vs one frame | unpacking one decompresses |")
    print("|---|---|---|---|")
    for name, bytes_, frames in rows:
        print("| %s | %.2f MiB | %.3f | %s |" % (name, bytes_ / MIB, bytes_ / solid, frames))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs per command (default 5)")
    parser.add_argument("--designs", action="store_true", help="first compare storage designs")
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--jobs", type=int, default=8, help="compile jobs for the payload")
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    tool = ensure_built(bin_dir)
    inputs = images(os.path.join(os.path.dirname(bin_dir), "bench-payload-8"), args.jobs)
    work = tempfile.mkdtemp(prefix="bundler-rabench.")
    rows = []

    def row(name, tool_s, ref_s, limit, note=""):
        ratio = tool_s / ref_s if ref_s else float("inf")
        rows.append((name, tool_s, ref_s, ratio, limit, note))

    try:
        targets = ",".join(TARGETS)
        plain, packed = os.path.join(work, "plain.bc"), os.path.join(work, "packed.bc")
        zst = os.path.join(work, "plain.zst")
        subprocess.check_call([tool, "-type=bc", "-targets=" + targets,
                               "-inputs=" + ",".join(inputs), "-outputs=" + plain])
        print("random-access bench: %s, %d runs per command, %d images of %s MiB, bundle "
              "%.1f MiB, load %s" % (time.strftime("%Y-%m-%d"), args.runs, len(inputs),
                                     "/".join("%.1f" % (size(i) / MIB) for i in inputs),
                                     size(plain) / MIB,
                                     " ".join("%.1f" % x for x in os.getloadavg())),
              file=sys.stderr)

        def settle(outputs):
            def setup():
                for f in outputs:
                    if os.path.exists(f):
                        os.remove(f)
            return setup

        compress = ([tool, "-type=bc", "-compress", "-targets=" + targets,
                     "-inputs=" + ",".join(inputs), "-outputs=" + packed],)
        zstd_c = (["zstd", "-q", "-f", "-3", "-T0", "--long", plain, "-o", zst],)
        t, r, _ = compare(compress, zstd_c, args.runs, settle([packed, zst]))
        row("compress", t, r, 1.1)
        if args.designs:
            designs(work, inputs, plain, size(packed))
        zstd("-3", "--long=27", plain, "-o", zst)
        rows.append(("size", size(packed) / MIB, size(zst) / MIB, size(packed) / size(zst), 1.03,
                     "MiB, against zstd -3 --long=27"))
        zstd("-3", "-T0", "--long", plain, "-o", zst)

        outs = [os.path.join(work, "out%d" % i) for i in range(len(inputs))]
        all_ = ([tool, "-type=bc", "-unbundle", "-targets=" + targets, "-inputs=" + packed,
                 "-outputs=" + ",".join(outs)],)
        unzstd = (["zstd", "-q", "-f", "-d", zst, "-o", os.path.join(work, "unzstd.bc")],)
        t_all, r, _ = compare(all_, unzstd, args.runs, settle(outs + [os.path.join(work, "unzstd.bc")]))
        row("unbundle all 8", t_all, r, 1.2, "against zstd -d")
        for out, original in zip(outs, inputs):
            if subprocess.call(["cmp", "-s", out, original]) != 0:
                raise RuntimeError("unbundled %s differs from %s" % (out, original))
        # The middle target: neither the first nor (here) the reference.
        one = ([tool, "-type=bc", "-unbundle", "-targets=" + TARGETS[3], "-inputs=" + packed,
                "-outputs=" + outs[0]],)
        t_one, t_all2, _ = compare(one, all_, args.runs, settle(outs))
        row("unbundle 1 of 8", t_one, t_all2, 0.3, "against unbundling all 8")
        list_packed = ("%s -type=bc -list -inputs=%s > /dev/null" % (tool, packed), True)
        list_plain = ("%s -type=bc -list -inputs=%s > /dev/null" % (tool, plain), True)
        t, r, _ = compare(list_packed, list_plain, args.runs)
        row("list", t, r, 1.5, "against listing the plain bundle")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("| work | tool | reference | ratio | target | met | |")
    print("|---|---|---|---|---|---|---|")
    for name, a, b, ratio, limit, note in rows:
        unit = "%.2f" if name == "size" else "%.4f s"
        print("| %s | %s | %s | %.3f | <= %g x | %s | %s |" % (
            name, unit % a, unit % b, ratio, limit, "yes" if ratio <= limit else "NO", note))


if __name__ == "__main__":
    main()
