"""Shared set-up of the end-to-end tests: where the built programs are.

CTest runs every tests/test_*.py as `python3 tests/test_<area>.py --bin-dir <build>/bin`;
`take_bin_dir` takes that option out of sys.argv before unittest sees the rest.
"""

import os
import sys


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
