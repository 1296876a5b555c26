#!/usr/bin/env python3
"""Peak memory of bramo-offload-bundler on inputs built to make it grow.

A run's memory must follow the input's index (bundle entries, section headers, archive
members), never the bytes of the code objects it moves. Each case builds one such input in
a temporary directory, runs the tool on it under GNU time and prints the peak resident
memory beside the input's size and its index, with the peak per index entry. Where a plain
tool of the machine does comparable work on the same file (GNU readelf, ar), its peak is
measured in the same run and the table shows the ratio tool/reference.

    python3 bench/memory.py            # 10^6 entries, a 4 GiB sparse archive
    python3 bench/memory.py --quick    # 10^5 entries, a 256 MiB sparse archive

It needs python3, GNU binutils and GNU time (/usr/bin/time). Like bench/run.py it is not
part of the test suite and never fails a build; it exits 0 whatever it measures, unless the
tool itself fails.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAGIC = b"__BRAMO_OFFLOAD_BUNDLE__"
HOST = "host-x86_64-unknown-linux-gnu"
GFX906 = "hip-amdgcn-amd-amdhsa-gfx906"
MIB = 1 << 20
GNU_TIME = "/usr/bin/time"


def peak_rss(argv, stdin=None):
    """Runs `argv` under GNU time (which forks it from a small process of its own, so the
    figure is the command's alone); returns its peak RSS in bytes."""
    with tempfile.NamedTemporaryFile("r", prefix="bench-rss.") as report:
        result = subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name] + argv,
                                stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise RuntimeError("command failed: %s\n%s" % (" ".join(argv),
                                                          result.stderr.decode(errors="replace")))
        return int(report.read().split()[-1]) * 1024


def device_ids(count):
    """`count` distinct bundle IDs; the last is the host's, so that unbundling the host walks
    every entry."""
    return ["hip-amdgcn-amd-amdhsa-gfx906:id%d" % i for i in range(1, count)] + [HOST]


def write_binary_bundle(path, count):
    ids = [i.encode() for i in device_ids(count)]
    contents = [b"code %d\n" % i for i in range(count)]
    table_size = 32 + sum(24 + len(i) for i in ids)
    entries, offset = [], table_size
    for ident, data in zip(ids, contents):
        entries.append(struct.pack("<QQQ", offset, len(data), len(ident)) + ident)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(MAGIC + struct.pack("<Q", count))
        f.write(b"".join(entries))
        f.write(b"".join(contents))
    return table_size


def write_text_bundle(path, count):
    parts = []
    index = 0
    for i, ident in enumerate(device_ids(count)):
        start = b"\n# " + MAGIC + b"__START__ " + ident.encode() + b"\n"
        end = b"\n# " + MAGIC + b"__END__ " + ident.encode() + b"\n"
        parts += [start, b"\tnop ; %d" % i, end]
        index += len(start) + len(end)
    with open(path, "wb") as f:
        f.write(b"".join(parts))
    return index


def write_elf_with_sections(path, count):
    """An x86-64 relocatable object with `count` bundle sections (extended numbering), each
    holding a few bytes of its own."""
    names = [MAGIC + i.encode() for i in device_ids(count)]
    shstrtab = bytearray(b"\0.shstrtab\0")
    name_offsets = []
    for name in names:
        name_offsets.append(len(shstrtab))
        shstrtab += name + b"\0"
    data = b"".join(b"code%04d" % (i % 10000) for i in range(count))
    data_offset = 64
    shstrtab_offset = data_offset + len(data)
    shoff = (shstrtab_offset + len(shstrtab) + 7) // 8 * 8
    total = count + 2
    header = b"\x7fELF\x02\x01\x01" + b"\0" * 9 + struct.pack(
        "<HHIQQQIHHHHHH", 1, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64,
        0 if total >= 0xff00 else total, 0xffff if total >= 0xff00 else 1)
    # Section 0 carries the real count and the name table's index when they do not fit.
    table = [struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, total if total >= 0xff00 else 0,
                         1 if total >= 0xff00 else 0, 0, 0, 0),
             struct.pack("<IIQQQQIIQQ", 1, 3, 0, 0, shstrtab_offset, len(shstrtab), 0, 0, 1, 0)]
    for i, name_offset in enumerate(name_offsets):
        table.append(struct.pack("<IIQQQQIIQQ", name_offset, 1, 0, 0, data_offset + 8 * i, 8,
                                 0, 0, 1, 0))
    with open(path, "wb") as f:
        f.write(header)
        f.write(data)
        f.write(shstrtab)
        f.write(b"\0" * (shoff - shstrtab_offset - len(shstrtab)))
        f.write(b"".join(table))
    return 64 * total + len(shstrtab)


def ar_header(name, size):
    return (name.ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6) + b"644".ljust(8) +
            str(size).encode().ljust(10) + b"`\n")


def binary_member(ident, size):
    head = MAGIC + struct.pack("<Q", 1)
    head += struct.pack("<QQQ", len(head) + 24 + len(ident), size, len(ident)) + ident
    return head


def write_many_member_archive(path, count):
    ident = GFX906.encode()
    parts = [b"!<arch>\n"]
    for i in range(count):
        body = binary_member(ident, 8) + b"code%04d" % (i % 10000)
        parts.append(ar_header(b"m%d.o/" % i, len(body)) + body + b"\n" * (len(body) % 2))
    with open(path, "wb") as f:
        f.write(b"".join(parts))
    return 60 * count


def write_sparse_archive(path, members, size):
    """An archive of `members` binary bundles of `size` bytes each, holes in the file."""
    ident = GFX906.encode()
    with open(path, "wb") as f:
        f.write(b"!<arch>\n")
        for i in range(members):
            head = binary_member(ident, size)
            total = len(head) + size
            f.write(ar_header(b"m%d.o/" % i, total) + head)
            f.seek(size - 1, os.SEEK_CUR)
            f.write(b"\x01" + b"\n" * (total % 2))
    return 60 * members


def elf_with_shared_sections(headers, payload, bundle_id=GFX906):
    """An x86-64 relocatable object whose `headers` bundle sections all name one range
    holding `payload`."""
    shstrtab = b"\0.shstrtab\0" + MAGIC + bundle_id.encode() + b"\0"
    bundle_name = len(b"\0.shstrtab\0")
    shstrtab_offset = 64 + len(payload)
    shoff = (shstrtab_offset + len(shstrtab) + 7) // 8 * 8
    header = b"\x7fELF\x02\x01\x01" + b"\0" * 9 + struct.pack(
        "<HHIQQQIHHHHHH", 1, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64, headers + 2, 1)
    table = b"\0" * 64 + struct.pack("<IIQQQQIIQQ", 1, 3, 0, 0, shstrtab_offset, len(shstrtab),
                                     0, 0, 1, 0)
    table += struct.pack("<IIQQQQIIQQ", bundle_name, 1, 0, 0, 64, len(payload), 0, 0, 1,
                         0) * headers
    body = header + payload + shstrtab
    return body + b"\0" * (shoff - len(body)) + table


def write_shared_member_archive(path, headers, size=0, payload=None):
    """One member whose `headers` bundle sections all name the same bytes: `size` bytes of a
    pattern, or `payload`."""
    if payload is None:
        payload = bytes(range(256)) * (size // 256)
    member = elf_with_shared_sections(headers, payload)
    with open(path, "wb") as f:
        f.write(b"!<arch>\n" + ar_header(b"k.o/", len(member)) + member + b"\n" * (len(member) % 2))
    return 64 * (headers + 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="10^5 entries")
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build", "bin"))
    args = parser.parse_args()
    tool = os.path.join(os.path.abspath(args.bin_dir), "bramo-offload-bundler")
    if not os.access(tool, os.X_OK):
        sys.exit("build the tool first (no %s)" % tool)
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit("GNU time (%s) is needed for exact peak memory" % GNU_TIME)
    count = 10 ** 5 if args.quick else 10 ** 6
    sparse_size = (64 if args.quick else 1024) * MIB
    work = tempfile.mkdtemp(prefix="bundler-memory.")
    rows = []

    def measure(name, path, index, entries, argv, reference=None):
        peak = peak_rss(argv)
        ref = peak_rss(reference) if reference else 0
        rows.append((name, "%.1f MiB" % (os.path.getsize(path) / MIB), "%.1f MiB" % (index / MIB),
                     "%.1f MiB" % (peak / MIB), "%.0f B" % (peak / entries),
                     "%.1f MiB" % (ref / MIB) if ref else "-",
                     "%.2f" % (peak / ref) if ref else "-"))

    def unbundle(kind, path, target, output):
        return [tool, "-unbundle", "-type=" + kind, "-inputs=" + path, "-targets=" + target,
                "-outputs=" + output]

    null = os.devnull
    try:
        print("memory bench: %d entries, data in %s" % (count, work), file=sys.stderr)
        path = os.path.join(work, "many.bc")
        index = write_binary_bundle(path, count)
        measure("list bc, %d entries" % count, path, index, count,
                [tool, "-list", "-type=bc", "-inputs=" + path])
        measure("unbundle bc, 1 of %d entries" % count, path, index, count,
                unbundle("bc", path, HOST, null))
        os.remove(path)

        path = os.path.join(work, "many.s")
        index = write_text_bundle(path, count)
        measure("list s, %d entries" % count, path, index, count,
                [tool, "-list", "-type=s", "-inputs=" + path])
        measure("unbundle s, 1 of %d entries" % count, path, index, count,
                unbundle("s", path, HOST, null))
        os.remove(path)

        path = os.path.join(work, "many.o")
        index = write_elf_with_sections(path, count)
        measure("list o, %d sections" % count, path, index, count,
                [tool, "-list", "-type=o", "-inputs=" + path],
                ["readelf", "-S", "-W", path])
        measure("unbundle o, 1 of %d sections" % count, path, index, count,
                unbundle("o", path, HOST, null), ["readelf", "-S", "-W", path])
        os.remove(path)

        path = os.path.join(work, "many.a")
        index = write_many_member_archive(path, count)
        measure("unbundle a, %d members" % count, path, index, count,
                unbundle("a", path, GFX906, os.path.join(work, "out.a")), ["ar", "t", path])
        os.remove(path)
        os.remove(os.path.join(work, "out.a"))

        path = os.path.join(work, "sparse.a")
        index = write_sparse_archive(path, 4, sparse_size)
        measure("unbundle a, 4 members of %d MiB" % (sparse_size // MIB), path, index, 4,
                unbundle("a", path, GFX906, null), ["ar", "p", path])
        os.remove(path)

        path = os.path.join(work, "shared.a")
        index = write_shared_member_archive(path, 2000, MIB)
        measure("unbundle a, 2000 headers over 1 MiB", path, index, 2000,
                unbundle("a", path, GFX906, null), ["ar", "p", path])
        os.remove(path)

        # The shared code object is an object with 40000 symbols: each device member adds
        # them to the device archive's symbol table, which holds 2000 x 40000 entries.
        source = os.path.join(work, "symbols.c")
        with open(source, "w") as f:
            f.write("".join("int symbol_%d = 1;\n" % i for i in range(40000)))
        subprocess.check_call(["gcc", "-c", source, "-o", source + ".o"])
        with open(source + ".o", "rb") as f:
            payload = f.read()
        headers = 200 if args.quick else 2000
        index = write_shared_member_archive(path, headers, payload=payload)
        measure("unbundle a, %d headers over an object of 40000 symbols" % headers, path, index,
                headers, unbundle("a", path, GFX906, null), ["ar", "p", path])
        os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    header = ("work", "input", "index", "tool peak RSS", "per entry", "reference peak",
              "tool/reference")
    table = [header] + rows
    widths = [max(len(str(r[i])) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print("\nreferences: readelf -S -W for objects; ar t and ar p (writing to /dev/null) for "
          "archives")


if __name__ == "__main__":
    main()
