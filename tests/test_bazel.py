#!/usr/bin/env python3
"""The Bazel rules, run by Bazel itself: sandboxed, cached, and the same from any clone.

A build farm can only cache and distribute a step that reads nothing but its declared inputs
and gives the same bytes every time. The example workspace (examples/bazel) is built twice,
each time from its own copy of the rules and the example (as two clones on two machines
would be) and its own output base, over one disk cache:

- the first build runs every bundling action in Bazel's linux-sandbox, which shows the
  tool only the action's declared inputs;
- the second build must take every bundling action from the cache, which it can only if
  no absolute path, environment value or other machine detail reached the action's key;
- both builds give byte-identical outputs, the linked program runs, and the outputs hold
  what the rules were asked for (unbundled code equals its input, each device archive
  holds its target's code).

Bazel's server, output bases and cache live in the test's scratch directory, nothing is
fetched from the network, and the servers are shut down at the end.

Run as: python3 tests/test_bazel.py --bin-dir <build>/bin
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from e2e import GFX906, HOST, OBJCOPY, TOOL, binary_bundle  # takes --bin-dir out of sys.argv

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BAZEL = shutil.which("bazel")
# Debian's packaged Bazel keeps its install base outside the binary and says where in its
# system rc file; with that file left out (--nosystem_rc) its startup lines are given here.
DEBIAN_RC = "/etc/bazel/bazelrc"

GFX90A = "hip-amdgcn-amd-amdhsa-gfx90a:xnack+"
BUNDLING_MNEMONICS = {"OffloadBundle", "OffloadUnbundle", "OffloadDeviceArchives"}
# The example's outputs, relative to bazel-bin: the bundles, the library, the program, the
# device archives and the unbundled files.
OUTPUTS = [
    "scale.o",
    "sum.o",
    "libkernels.a",
    "app",
    "device/libkernels-gfx906.a",
    "device/libkernels-gfx90a.a",
    "unbundled/scale gfx90a.so",
    "unbundled/scale host.o",
    "unbundled/scale, gfx906.so",
    "sum_device.bundle",
    "sum_device.bundle.zst",
    "scale_gfx906.so",
    "scale_gfx90a.so",
    "sum_gfx906.so",
    "sum_gfx90a.so",
]


# Targets that the rules refuse when the build is analysed, before any tool runs.
REFUSED_BUILD = """
load("@bramo_offload_bundler//:offload.bzl", "offload_bundle", "offload_unbundle")
genrule(name = "code", outs = ["c.co"], cmd = "touch $(OUTS)")
offload_bundle(name = "count", type = "bc", targets = ["%(gfx906)s", "%(gfx90a)s"], inputs = ["c.co"], out = "count.bc")
offload_bundle(name = "level", type = "bc", targets = ["%(gfx906)s"], inputs = ["c.co"], out = "level.bc",
               compression_level = 5)
offload_unbundle(name = "unbundle_count", type = "bc", targets = ["%(gfx906)s"], input = "c.co",
                 outs = ["x.co", "y.co"])
""" % {"gfx906": GFX906, "gfx90a": GFX90A}


def packaged_startup_flags():
    flags = []
    if os.path.exists(DEBIAN_RC):
        with open(DEBIAN_RC) as f:
            for line in f:
                words = line.split()
                if words and words[0] == "startup":
                    flags += words[1:]
    return flags


def read_execution_log(path):
    """The spawns of a --execution_log_json_file: JSON objects one after another."""
    with open(path) as f:
        text = f.read()
    decoder = json.JSONDecoder()
    spawns = []
    pos = 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            return spawns
        spawn, pos = decoder.raw_decode(text, pos)
        spawns.append(spawn)


def archive_members(path):
    """(name, bytes) of each member of an ar archive, read with GNU ar."""
    names = subprocess.run(["ar", "t", path], check=True, capture_output=True, text=True).stdout.split()
    return [(n, subprocess.run(["ar", "p", path, n], check=True, capture_output=True).stdout) for n in names]


@unittest.skipIf(BAZEL is None, "bazel is not installed; scripts/install-deps installs Debian's bazel-bootstrap")
class BazelExampleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="BazelExampleTest-")
        cls.bases = []
        try:
            cls.programs = cls.prebuilt_programs()
            cls.builds = [cls.build(n) for n in (1, 2)]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for base in cls.bases:
            subprocess.run(cls.bazel_command(base, ["shutdown"]), cwd=cls.scratch,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        # Bazel leaves some of its directories read-only; a user other than root could not
        # remove their contents without write permission back.
        for directory, _, _ in os.walk(cls.scratch):
            os.chmod(directory, 0o755)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def prebuilt_programs(cls):
        """The programs under test as the repository the example takes them from."""
        programs = os.path.join(cls.scratch, "programs")
        os.mkdir(programs)
        for program in (TOOL, OBJCOPY):
            shutil.copy2(program, programs)
        shutil.copy(os.path.join(SOURCE_ROOT, "bazel", "prebuilt.BUILD"), os.path.join(programs, "BUILD"))
        open(os.path.join(programs, "WORKSPACE"), "w").close()
        return programs

    @classmethod
    def bazel_command(cls, base, command):
        return [BAZEL, "--nosystem_rc", "--nohome_rc", "--noworkspace_rc", *packaged_startup_flags(),
                "--output_user_root=" + os.path.join(cls.scratch, "root"),
                "--output_base=" + base, "--max_idle_secs=300", *command]

    @classmethod
    def build(cls, n):
        """Builds the example from clone n in output base n; returns what the build left."""
        clone = os.path.join(cls.scratch, "clone%d" % n)
        convenience_links = shutil.ignore_patterns("bazel-*")  # of a build in the checkout
        shutil.copytree(os.path.join(SOURCE_ROOT, "bazel"), os.path.join(clone, "bazel"), ignore=convenience_links)
        shutil.copytree(os.path.join(SOURCE_ROOT, "examples", "bazel"), os.path.join(clone, "examples", "bazel"),
                        ignore=convenience_links)
        workspace = os.path.join(clone, "examples", "bazel")
        base = os.path.join(cls.scratch, "base%d" % n)
        cls.bases.append(base)
        log = os.path.join(cls.scratch, "execution%d.json" % n)
        result = subprocess.run(
            cls.bazel_command(base, [
                "build", "//...",
                "--spawn_strategy=linux-sandbox",
                "--disk_cache=" + os.path.join(cls.scratch, "cache"),
                "--execution_log_json_file=" + log,
                "--override_repository=bramo_offload_bundler_bin=" + cls.programs,
                "--incompatible_strict_action_env",
                "--symlink_prefix=/",
                "--color=no", "--curses=no", "--noshow_progress",
            ]),
            cwd=workspace, capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            raise AssertionError("bazel build %d failed:\n%s" % (n, result.stderr))
        bin_dir = subprocess.run(cls.bazel_command(base, ["info", "bazel-bin"]), cwd=workspace,
                                 check=True, capture_output=True, text=True, timeout=120).stdout.strip()
        return {"bin": bin_dir, "spawns": read_execution_log(log), "stderr": result.stderr}

    def test_rules_refuse_what_the_tool_could_not_run(self):
        # A package added to the first clone after its build, so that //... did not see it.
        workspace = os.path.join(self.scratch, "clone1", "examples", "bazel")
        os.makedirs(os.path.join(workspace, "refused"), exist_ok=True)
        with open(os.path.join(workspace, "refused", "BUILD"), "w") as f:
            f.write(REFUSED_BUILD)
        cases = [
            ("count", "2 targets but 1 inputs: the i-th target belongs to the i-th of them"),
            ("level", "'compression_level' is set but 'compress' is not"),
            ("unbundle_count", "1 targets but 2 outputs"),
        ]
        # One analysis of them all, which reports each refused target.
        result = subprocess.run(self.bazel_command(self.bases[0], [
            "build", "--keep_going", "//refused:all", "--override_repository=bramo_offload_bundler_bin=" + self.programs,
            "--color=no", "--curses=no", "--noshow_progress", "--symlink_prefix=/"]),
            cwd=workspace, capture_output=True, text=True, timeout=300)
        self.assertNotEqual(result.returncode, 0)
        for name, message in cases:
            with self.subTest(target=name):
                # Bazel reports "in <rule> rule //refused:<name>:", a traceback, then the message.
                report = result.stderr.split(" rule //refused:%s: " % name)
                self.assertEqual(len(report), 2, result.stderr)
                failure = re.search(r"^Error in fail: (.*)$", report[1], re.MULTILINE)
                self.assertTrue(failure.group(1).startswith(message), failure.group(1))

    def bundling_spawns(self, build):
        return [s for s in build["spawns"] if s.get("mnemonic") in BUNDLING_MNEMONICS]

    def output(self, build, name):
        with open(os.path.join(build["bin"], name), "rb") as f:
            return f.read()

    def test_first_build_runs_every_bundling_action_in_the_linux_sandbox(self):
        spawns = self.bundling_spawns(self.builds[0])
        # Two object bundles, two binary bundles, one unbundling, one archive split.
        self.assertEqual(sorted(s["mnemonic"] for s in spawns),
                         ["OffloadBundle"] * 4 + ["OffloadDeviceArchives", "OffloadUnbundle"])
        for spawn in spawns:
            self.assertEqual((spawn["runner"], spawn.get("remoteCacheHit", False)), ("linux-sandbox", False),
                             spawn["listedOutputs"])
            self.assertEqual(spawn.get("environmentVariables", []), [], spawn["listedOutputs"])

    def test_second_build_takes_every_bundling_action_from_the_cache(self):
        spawns = self.bundling_spawns(self.builds[1])
        self.assertEqual(len(spawns), 6)
        for spawn in spawns:
            self.assertTrue(spawn.get("remoteCacheHit", False), spawn)
        # Nothing at all ran again: the C++ actions of the example are cached just the same.
        self.assertEqual([s["listedOutputs"] for s in self.builds[1]["spawns"] if not s.get("remoteCacheHit")], [])

    def test_both_builds_give_the_same_bytes(self):
        for name in OUTPUTS:
            with self.subTest(output=name):
                self.assertEqual(self.output(self.builds[0], name), self.output(self.builds[1], name))

    def test_the_linked_program_runs(self):
        for build in self.builds:
            result = subprocess.run([os.path.join(build["bin"], "app")], capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (0, "scale(21) = 42, sum(41) = 42\n"))

    def test_outputs_hold_what_was_asked_for(self):
        build = self.builds[0]
        for kernel in ("scale", "sum"):
            listed = subprocess.run([TOOL, "-type=o", "-list", "-inputs=" + os.path.join(build["bin"], kernel + ".o")],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(listed.stdout.split(), [HOST, GFX906, GFX90A], kernel)
        self.assertEqual([n for n, _ in archive_members(os.path.join(build["bin"], "libkernels.a"))],
                         ["scale.o", "sum.o"])
        # The names with spaces and a comma came through the response file whole.
        self.assertEqual(self.output(build, "unbundled/scale, gfx906.so"), self.output(build, "scale_gfx906.so"))
        self.assertEqual(self.output(build, "unbundled/scale gfx90a.so"), self.output(build, "scale_gfx90a.so"))
        self.assertEqual(self.output(build, "unbundled/scale host.o"), self.output(build, "scale.o"))
        for target, processor in ((GFX906, "gfx906"), (GFX90A, "gfx90a")):
            members = archive_members(os.path.join(build["bin"], "device", "libkernels-%s.a" % processor))
            self.assertEqual([contents for _, contents in members],
                             [self.output(build, "%s_%s.so" % (kernel, processor)) for kernel in ("scale", "sum")],
                             target)
        # The binary bundle, every bundle at a multiple of 4096.
        self.assertEqual(self.output(build, "sum_device.bundle"),
                         binary_bundle([(GFX906, self.output(build, "sum_gfx906.so")),
                                        (GFX90A, self.output(build, "sum_gfx90a.so"))], align=4096))
        # The compressed one is smaller than its contents and gives the same code back.
        self.assertLess(len(self.output(build, "sum_device.bundle.zst")),
                        len(self.output(build, "sum_gfx906.so")) + len(self.output(build, "sum_gfx90a.so")))
        for target, processor in ((GFX906, "gfx906"), (GFX90A, "gfx90a")):
            unbundled = os.path.join(self.scratch, "sum_%s.out" % processor)
            subprocess.run([TOOL, "-type=bc", "-unbundle", "-targets=" + target, "-outputs=" + unbundled,
                            "-inputs=" + os.path.join(build["bin"], "sum_device.bundle.zst")], check=True, timeout=60)
            with open(unbundled, "rb") as f:
                self.assertEqual(f.read(), self.output(build, "sum_%s.so" % processor), target)

if __name__ == "__main__":
    unittest.main()
