"""What the benchmarks are made of, taken from nothing but this machine's GNU packages and
this project: the ELF files that Debian's GNU toolchain packages install, and shared objects
that gcc compiles from one set of sources for several processors, the way a GPU library holds
one program built for each of its processors. The benchmarks above this module (run.py,
compression.py, random_access.py) share it; it imports none of them.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GTEST = "/usr/src/googletest"


def compile_one(march, source, out_dir):
    obj = os.path.join(out_dir, os.path.basename(source) + ".o")
    subprocess.check_call(["g++", "-std=c++23", "-O2", "-g", "-fPIC", "-march=" + march,
                           "-I" + ROOT, "-I" + GTEST + "/googletest",
                           "-I" + GTEST + "/googletest/include", "-I" + GTEST + "/googlemock",
                           "-I" + GTEST + "/googlemock/include", "-c", source, "-o", obj])
    return obj


def shared_objects(cache, marches, files, prefix, jobs):
    """One shared object per processor compiled from `files`, built once and kept in `cache`."""
    os.makedirs(cache, exist_ok=True)
    wanted = {m: os.path.join(cache, "%s-%s.so" % (prefix, m)) for m in marches}
    missing = [m for m, path in wanted.items() if not os.path.exists(path)]
    if missing:
        print("  compiling the device payload for %s ..." % ", ".join(missing), file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            pending = {}
            for m in missing:
                obj_dir = os.path.join(cache, "obj-" + m)
                os.makedirs(obj_dir, exist_ok=True)
                pending[m] = [pool.submit(compile_one, m, f, obj_dir) for f in files]
            for m in missing:
                objs = [j.result() for j in pending[m]]
                subprocess.check_call(["g++", "-shared", "-o", wanted[m] + ".tmp"] + objs)
                os.replace(wanted[m] + ".tmp", wanted[m])
                shutil.rmtree(os.path.join(cache, "obj-" + m))
    return [wanted[m] for m in marches]


# The Debian packages of the GNU toolchain whose ELF files may make up a payload: the
# compilers' programs, binutils and the GNU libraries they run on. Packages that are not
# installed add nothing.
GNU_PACKAGES = ["gcc-12", "cpp-12", "g++-12", "gfortran-12", "binutils-x86-64-linux-gnu",
                "binutils-common", "libbinutils", "libgprofng0", "libgcc-12-dev",
                "libstdc++-12-dev", "libstdc++6", "libgfortran5", "libc6", "gdb"]


def is_elf(path, min_size=0):
    if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) < min_size:
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def gnu_elf_files(min_size=0):
    """The ELF files of GNU_PACKAGES of at least `min_size` bytes, in a fixed order."""
    listed = subprocess.run(["dpkg-query", "-L"] + GNU_PACKAGES, capture_output=True,
                            text=True).stdout.splitlines()
    return sorted(set(path for path in listed if is_elf(path, min_size)))


def write_host(path, size, elf_files):
    """`size` bytes of the machine's ELF files, one after the other (repeated if need be)."""
    left = size
    with open(path, "wb") as out:
        while left > 0:
            for elf in elf_files:
                with open(elf, "rb") as f:
                    data = f.read(left)
                out.write(data)
                left -= len(data)
                if left == 0:
                    break
