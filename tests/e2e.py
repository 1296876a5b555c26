"""Shared set-up of the end-to-end tests: where the built programs are.

CTest runs every tests/test_*.py as `python3 tests/test_<area>.py --bin-dir <build>/bin`;
`take_bin_dir` takes that option out of sys.argv before unittest sees the rest.
"""

import os
import shutil
import struct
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


def text_bundle(entries, comment=b"#"):
    """The bytes of a text bundle holding (ID, contents) pairs, with `comment` markers."""
    out = b""
    for ident, contents in entries:
        out += b"\n" + comment + b" __BRAMO_OFFLOAD_BUNDLE____START__ " + ident.encode() + b"\n"
        out += contents
        out += b"\n" + comment + b" __BRAMO_OFFLOAD_BUNDLE____END__ " + ident.encode() + b"\n"
    return out


def binary_bundle(entries, align=1):
    """The bytes a binary bundle must have: entries are (ID, contents) in target order."""
    header = b"__BRAMO_OFFLOAD_BUNDLE__" + struct.pack("<Q", len(entries))
    pos = 32 + sum(24 + len(i.encode()) for i, _ in entries)
    layout = []
    for ident, contents in entries:
        offset = (pos + align - 1) // align * align
        header += struct.pack("<QQQ", offset, len(contents), len(ident.encode())) + ident.encode()
        layout.append((offset, contents))
        pos = offset + len(contents)
    out = bytearray(header)
    for offset, contents in layout:
        out.extend(b"\0" * (offset - len(out)))
        out.extend(contents)
    return bytes(out)
