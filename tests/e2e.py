"""What the end-to-end tests share: where the built programs are, a scratch directory per
test, running the tool there, and bundle files built as their formats lay them out.

CTest runs every tests/test_*.py as `python3 tests/test_<area>.py --bin-dir <build>/bin`;
`take_bin_dir` takes that option out of sys.argv before unittest sees the rest.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest


def take_bin_dir():
    args = sys.argv[1:]
    bin_dir = None
    rest = []
    i = 0
    while i < len(args):
        if args[i] == "--bin-dir" and i + 1 < len(args):
            bin_dir = args[i + 1]
            i += 2
        elif args[i].startswith("--bin-dir="):
            bin_dir = args[i].split("=", 1)[1]
            i += 1
        else:
            rest.append(args[i])
            i += 1
    sys.argv[1:] = rest
    if bin_dir is None:
        sys.exit("usage: %s --bin-dir <build>/bin [unittest options]" % os.path.basename(sys.argv[0]))
    return os.path.abspath(bin_dir)


BIN_DIR = take_bin_dir()
TOOL = os.path.join(BIN_DIR, "bramo-offload-bundler")
OBJCOPY = os.path.join(BIN_DIR, "quox-objcopy")

BUNDLE_MAGIC = b"__BRAMO_OFFLOAD_BUNDLE__"
# The targets most tests bundle: the host and two GPUs of one family.
HOST = "host-x86_64-unknown-linux-gnu"  # 29 bytes
GFX906 = "hip-amdgcn-amd-amdhsa-gfx906"
GFX908 = "hip-amdgcn-amd-amdhsa-gfx908"
# A small host source that compiles with gcc into an object defining one global function.
HOST_SOURCE = b"int counter = 41;\nint bump(void) { return ++counter; }\n"


class WorkDirTestCase(unittest.TestCase):
    """A test with its own scratch directory, removed afterwards, and small file helpers."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="%s-" % type(self).__name__)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data, mode=None):
        """Writes `data` to `name` (relative to the scratch directory) and returns its path."""
        with open(self.path(name), "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(self.path(name), mode)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def make_tmpdir(self):
        """The directory "tmp", made empty, for runs of the tool to use as TMPDIR."""
        os.mkdir(self.path("tmp"))
        return self.path("tmp")

    def compile_host_object(self):
        """host.o, compiled by gcc from HOST_SOURCE in host.c; returns its path."""
        self.write("host.c", HOST_SOURCE)
        compiled = subprocess.run(["gcc", "-c", "-o", self.path("host.o"), self.path("host.c")],
                                  capture_output=True)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        return self.path("host.o")


class ToolTestCase(WorkDirTestCase):
    """A scratch-directory test that runs bramo-offload-bundler there."""

    tool = TOOL

    def run_tool(self, *args, stdin=None, stdout=subprocess.PIPE):
        """Runs the tool with `args`: its status, standard output and standard error (text)."""
        proc = subprocess.run([self.tool, *args], cwd=self.dir, input=stdin, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr.decode()

    def assert_ok(self, result):
        rc, _, err = result
        self.assertEqual((rc, err), (0, ""))


def _id_bytes(ident):
    return ident if isinstance(ident, bytes) else ident.encode()


def text_bundle(entries, comment=b"#"):
    """The bytes of a text bundle holding (ID, contents) pairs, with `comment` markers; IDs
    may be str or bytes."""
    out = b""
    for ident, contents in entries:
        ident = _id_bytes(ident)
        out += b"\n" + comment + b" " + BUNDLE_MAGIC + b"__START__ " + ident + b"\n"
        out += contents
        out += b"\n" + comment + b" " + BUNDLE_MAGIC + b"__END__ " + ident + b"\n"
    return out


def binary_bundle(entries, align=1, count=None):
    """The bytes a binary bundle must have: entries are (ID, contents) in target order, IDs
    str or bytes, each bundle at the next multiple of `align`. `count` replaces the entry
    count in the header, for files whose header lies about it."""
    header = BUNDLE_MAGIC + struct.pack("<Q", len(entries) if count is None else count)
    pos = 32 + sum(24 + len(_id_bytes(i)) for i, _ in entries)
    layout = []
    for ident, contents in entries:
        ident = _id_bytes(ident)
        offset = (pos + align - 1) // align * align
        header += struct.pack("<QQQ", offset, len(contents), len(ident)) + ident
        layout.append((offset, contents))
        pos = offset + len(contents)
    out = bytearray(header)
    for offset, contents in layout:
        out.extend(b"\0" * (offset - len(out)))
        out.extend(contents)
    return bytes(out)


INDEX_ENTRY = struct.Struct("<QQQQIIQQ")
TRAILER = struct.Struct("<QQQ8s")


def index_entries(envelope):
    """The entries of an indexed envelope as its layout says: dicts of the entry's fields."""
    total, index_size, _, magic = TRAILER.unpack_from(envelope, len(envelope) - TRAILER.size)
    assert magic == b"BRAMOIX\n" and total == len(envelope)
    at = len(envelope) - TRAILER.size - index_size
    count, = struct.unpack_from("<Q", envelope, at)
    at += 8
    entries = []
    for _ in range(count):
        size, digest, offset, frame_size, kind, probe, id_len, ref_len = \
            INDEX_ENTRY.unpack_from(envelope, at)
        at += INDEX_ENTRY.size
        ident = envelope[at:at + id_len].decode()
        reference = envelope[at + id_len:at + id_len + ref_len].decode()
        at += id_len + ref_len + probe
        entries.append({"id": ident, "size": size, "offset": offset, "frame": frame_size,
                        "kind": kind, "reference": reference})
    return entries


def install_tree(prefix):
    """Installs the build that BIN_DIR belongs to below `prefix`, as `cmake --install` would
    for a user: the programs, the CMake package and the Bazel rules. Returns `prefix`."""
    subprocess.run(["cmake", "--install", os.path.dirname(BIN_DIR), "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL)
    return prefix
