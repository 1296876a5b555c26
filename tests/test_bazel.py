#!/usr/bin/env python3
"""The Bazel rules, run by Bazel itself: sandboxed, shared through a remote cache, the same
on every machine.

A build farm can only cache and distribute a step that reads nothing but its declared inputs
and gives the same bytes every time. Here nginx serves as an HTTP remote cache (WebDAV PUT,
on the loopback only) that two "machines" share: two copies of the example workspace
(examples/bazel) at different paths, each with its own output base, whose WORKSPACE names
nothing but the installed rules (`cmake --install` of the build under test) and the
stand-ins for Bazel's own C++ rules:

- the first machine runs every bundling action in Bazel's linux-sandbox, which shows the
  tool only the action's declared inputs, and fills the cache;
- the second takes every action from the remote cache, which it can only if no absolute
  path, environment value or other machine detail reached an action's key;
- both give byte-identical outputs, the linked program runs, and the outputs hold what the
  rules were asked for (unbundled code equals its input, each device archive holds its
  target's code).

The example as it stands in the checkout (rules from ../../bazel, programs from a bin
directory) is built twice in one clone from two output bases, the second finding the first
one's convenience links, which .bazelignore keeps out of //... . A workspace whose WORKSPACE
holds only the local_repository line of the installed rules bundles plain files, and the
rules refuse, when the build is analysed, what the tool could not run.

Bazel's servers, output bases, the cache and nginx live in the test's scratch directory,
nothing is fetched from the network, and the servers and nginx are stopped at the end, also
when a build fails.

Run as: python3 tests/test_bazel.py --bin-dir <build>/bin
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from e2e import GFX906, HOST, OBJCOPY, TOOL, binary_bundle, install_tree  # takes --bin-dir out of sys.argv

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BAZEL = shutil.which("bazel")
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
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

# The WORKSPACE of a machine with the package installed: the rules, which run the installed
# programs, and (for Bazel 4's C++ rules, which would download them) the stand-ins for
# rules_cc and rules_java that the example carries.
INSTALLED_WORKSPACE = """
local_repository(name = "bramo_offload_bundler", path = "%(rules)s")
local_repository(name = "rules_cc", path = "offline/rules_cc")
local_repository(name = "rules_java", path = "offline/rules_java")
"""

# A workspace with nothing but the installed rules: plain files bundled, and targets that
# the rules refuse when the build is analysed, before any tool runs.
MINIMAL_BUILD = """
load("@bramo_offload_bundler//:offload.bzl", "offload_bundle", "offload_unbundle")
offload_bundle(name = "bundle", type = "bc", targets = ["%(gfx906)s", "%(gfx90a)s"],
               inputs = ["gfx906.co", "gfx90a.co"], out = "device.bc")
offload_bundle(name = "count", type = "bc", targets = ["%(gfx906)s", "%(gfx90a)s"], inputs = ["gfx906.co"],
               out = "count.bc")
offload_bundle(name = "level", type = "bc", targets = ["%(gfx906)s"], inputs = ["gfx906.co"], out = "level.bc",
               compression_level = 5)
offload_unbundle(name = "unbundle_count", type = "bc", targets = ["%(gfx906)s"], input = "device.bc",
                 outs = ["x.co", "y.co"])
""" % {"gfx906": GFX906, "gfx90a": GFX90A}
REFUSED = [
    ("count", "2 targets but 1 inputs: the i-th target belongs to the i-th of them"),
    ("level", "'compression_level' is set but 'compress' is not"),
    ("unbundle_count", "1 targets but 2 outputs"),
]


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


def die_with_parent():
    """In the child before exec: stop when the test process dies, however it dies."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class RemoteCache:
    """nginx as a Bazel HTTP remote cache: GET and PUT of files below one directory, on a
    free loopback port."""

    CONFIG = """
daemon off;
master_process on;
worker_processes 1;
pid "%(dir)s/nginx.pid";
error_log "%(dir)s/error.log";
%(user)s
events { worker_connections 64; }
http {
    log_format cache '$request_method $uri $status';
    access_log "%(dir)s/access.log" cache;
    client_body_temp_path "%(dir)s/body";
    proxy_temp_path "%(dir)s/proxy";
    fastcgi_temp_path "%(dir)s/fastcgi";
    uwsgi_temp_path "%(dir)s/uwsgi";
    scgi_temp_path "%(dir)s/scgi";
    server {
        listen 127.0.0.1:%(port)d;
        location / {
            root "%(dir)s/store";
            dav_methods PUT;
            create_full_put_path on;
            dav_access user:rw;
            client_max_body_size 0;
        }
    }
}
"""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(os.path.join(directory, "store"))
        self.process = None

    def start(self):
        # A port that was free a moment ago may be taken before nginx binds it: try again.
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            config = os.path.join(self.dir, "nginx.conf")
            with open(config, "w") as f:
                # Run as root, nginx would hand its workers to an unprivileged user who could
                # not write the scratch directory.
                f.write(self.CONFIG % {"dir": self.dir, "port": self.port,
                                       "user": "user root;" if os.geteuid() == 0 else ""})
            error_log = os.path.join(self.dir, "error.log")
            self.process = subprocess.Popen([NGINX, "-p", self.dir, "-c", config, "-e", error_log],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            preexec_fn=die_with_parent)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
            with open(error_log) as f:
                log = f.read()
            if "Address already in use" not in log:
                raise AssertionError("nginx did not start:\n" + log)
        raise AssertionError("nginx found no free port")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def requests(self):
        """(method, path, status) of every request served so far."""
        path = os.path.join(self.dir, "access.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [tuple(line.split()) for line in f if line.strip()]


@unittest.skipIf(BAZEL is None, "bazel is not installed; scripts/install-deps installs Debian's bazel-bootstrap")
@unittest.skipIf(NGINX is None, "nginx is not installed; scripts/install-deps installs Debian's nginx-light")
class BazelRemoteCacheTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="BazelRemoteCacheTest-")
        cls.bases = []
        cls.cache = None
        try:
            cls.cache = RemoteCache(os.path.join(cls.scratch, "remote cache"))
            cls.cache.start()
            cls.rules = os.path.join(install_tree(os.path.join(cls.scratch, "installed")),
                                     "share", "bramo-offload-bundler", "bazel")
            cls.machines = [cls.build_on_machine(path, base) for path, base in
                            (("machine-a/work/example", "a"), ("machine-b/home/src/offload-example", "b"))]
            cls.requests_of_machines = cls.cache.requests()
            cls.checkout_builds = cls.build_checkout_twice()
            cls.minimal = cls.build_minimal_workspace()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.cache is not None:
            cls.cache.stop()
        for base in list(cls.bases):
            cls.shut_down(base)
        # Bazel leaves some of its directories read-only; a user other than root could not
        # remove their contents without write permission back.
        for directory, _, _ in os.walk(cls.scratch):
            os.chmod(directory, 0o755)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def shut_down(cls, base):
        """Stops the Bazel server of output base `base`, killing it if it does not stop; each
        server is stopped once its builds are done, so that no more than one runs at a time."""
        try:
            subprocess.run(cls.bazel_command(base, ["shutdown"]), cwd=cls.scratch,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        except subprocess.TimeoutExpired:
            try:
                with open(os.path.join(base, "server", "server.pid.txt")) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        cls.bases.remove(base)

    @classmethod
    def bazel_command(cls, base, command):
        return [BAZEL, "--nosystem_rc", "--nohome_rc", "--noworkspace_rc", *packaged_startup_flags(),
                "--output_user_root=" + os.path.join(cls.scratch, "root"),
                "--output_base=" + base, "--max_idle_secs=300", *command]

    @classmethod
    def bazel_build(cls, workspace, name, targets, *flags, check=True):
        """Builds `targets` in `workspace` from output base `name`, sandboxed, over the remote
        cache; returns the build's stderr, bazel-bin and the spawns it logged."""
        base = os.path.join(cls.scratch, "bases", name)
        cls.bases.append(base)
        log = os.path.join(cls.scratch, "execution-%s.json" % name)
        result = subprocess.run(
            cls.bazel_command(base, [
                "build", *targets,
                "--spawn_strategy=linux-sandbox",
                "--remote_cache=" + cls.cache.url,
                "--execution_log_json_file=" + log,
                "--incompatible_strict_action_env",
                "--color=no", "--curses=no", "--noshow_progress", *flags,
            ]),
            cwd=workspace, capture_output=True, text=True, timeout=600)
        if check and result.returncode != 0:
            raise AssertionError("bazel build in %s failed:\n%s" % (workspace, result.stderr))
        bin_dir = subprocess.run(cls.bazel_command(base, ["info", "bazel-bin"]), cwd=workspace,
                                 check=True, capture_output=True, text=True, timeout=120).stdout.strip()
        cls.shut_down(base)
        return {"bin": bin_dir, "spawns": read_execution_log(log), "stderr": result.stderr,
                "returncode": result.returncode, "workspace": workspace}

    @classmethod
    def copy_example(cls, destination):
        # Without the convenience links of a build in the checkout.
        shutil.copytree(os.path.join(SOURCE_ROOT, "examples", "bazel"), destination,
                        ignore=shutil.ignore_patterns("bazel-*"))

    @classmethod
    def build_on_machine(cls, path, base):
        workspace = os.path.join(cls.scratch, path)
        cls.copy_example(workspace)
        with open(os.path.join(workspace, "WORKSPACE"), "w") as f:
            f.write(INSTALLED_WORKSPACE % {"rules": cls.rules})
        return cls.bazel_build(workspace, base, ["//..."], "--symlink_prefix=/")

    @classmethod
    def build_checkout_twice(cls):
        """The example in a clone of the checkout's layout, its programs from a bin
        directory, built from two output bases with Bazel's convenience links."""
        programs = os.path.join(cls.scratch, "programs")
        os.mkdir(programs)
        for program in (TOOL, OBJCOPY):
            shutil.copy2(program, programs)
        shutil.copy(os.path.join(SOURCE_ROOT, "bazel", "prebuilt.BUILD"), os.path.join(programs, "BUILD"))
        open(os.path.join(programs, "WORKSPACE"), "w").close()
        clone = os.path.join(cls.scratch, "clone")
        shutil.copytree(os.path.join(SOURCE_ROOT, "bazel"), os.path.join(clone, "bazel"))
        workspace = os.path.join(clone, "examples", "bazel")
        cls.copy_example(workspace)
        return [cls.bazel_build(workspace, name, ["//..."],
                                "--override_repository=bramo_offload_bundler_bin=" + programs)
                for name in ("checkout-1", "checkout-2")]

    @classmethod
    def build_minimal_workspace(cls):
        workspace = os.path.join(cls.scratch, "minimal")
        os.mkdir(workspace)
        files = {"WORKSPACE": 'local_repository(name = "bramo_offload_bundler", path = "%s")\n' % cls.rules,
                 "BUILD": MINIMAL_BUILD, "gfx906.co": "gfx906 code", "gfx90a.co": "gfx90a code"}
        for name, text in files.items():
            with open(os.path.join(workspace, name), "w") as f:
                f.write(text)
        return cls.bazel_build(workspace, "minimal", ["--keep_going", "//..."], "--symlink_prefix=/", check=False)

    def bundling_spawns(self, build):
        return [s for s in build["spawns"] if s.get("mnemonic") in BUNDLING_MNEMONICS]

    def output(self, build, name):
        with open(os.path.join(build["bin"], name), "rb") as f:
            return f.read()

    def test_first_machine_runs_every_bundling_action_in_the_linux_sandbox(self):
        spawns = self.bundling_spawns(self.machines[0])
        # Two object bundles, two binary bundles, one unbundling, one archive split.
        self.assertEqual(sorted(s["mnemonic"] for s in spawns),
                         ["OffloadBundle"] * 4 + ["OffloadDeviceArchives", "OffloadUnbundle"])
        for spawn in spawns:
            self.assertEqual((spawn["runner"], spawn.get("remoteCacheHit", False)), ("linux-sandbox", False),
                             spawn["listedOutputs"])
            self.assertEqual(spawn.get("environmentVariables", []), [], spawn["listedOutputs"])
            # The installed programs, from the one repository the WORKSPACE names.
            self.assertIn("external/bramo_offload_bundler/bin/bramo-offload-bundler",
                          [i["path"] for i in spawn["inputs"]])

    def test_second_machine_takes_every_action_from_the_remote_cache(self):
        spawns = self.machines[1]["spawns"]
        self.assertEqual(len(self.bundling_spawns(self.machines[1])), 6)
        self.assertEqual([s["listedOutputs"] for s in spawns if not s.get("remoteCacheHit")], [])
        self.assertEqual({s["runner"] for s in spawns}, {"remote cache hit"})
        # Bazel's summary: every process was a cache hit or Bazel's own (symlink trees and such).
        self.assertRegex(self.machines[1]["stderr"],
                         r"\nINFO: \d+ processes: %d remote cache hit, \d+ internal\.\n" % len(spawns))
        # The first machine stored every result in nginx, the second read each from it.
        stored = {path for method, path, status in self.requests_of_machines
                  if method == "PUT" and status in ("201", "204")}
        self.assertTrue({p for p in stored if p.startswith("/ac/")}, self.requests_of_machines)
        fetched_results = [path for method, path, status in self.requests_of_machines
                           if method == "GET" and path.startswith("/ac/") and status == "200"]
        self.assertEqual(len(fetched_results), len(spawns))
        self.assertLessEqual(set(fetched_results), stored)

    def test_both_machines_give_the_same_bytes(self):
        for name in OUTPUTS:
            with self.subTest(output=name):
                self.assertEqual(self.output(self.machines[0], name), self.output(self.machines[1], name))

    def test_the_linked_program_runs(self):
        for build in self.machines:
            result = subprocess.run([os.path.join(build["bin"], "app")], capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (0, "scale(21) = 42, sum(41) = 42\n"))

    def test_outputs_hold_what_was_asked_for(self):
        build = self.machines[0]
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

    def test_checkout_example_builds_from_a_second_output_base(self):
        first, second = self.checkout_builds
        # The first build's links to its own output base are there for the second to find.
        workspace = first["workspace"]
        for link in ("bazel-bin", "bazel-out", "bazel-bazel"):
            self.assertTrue(os.path.islink(os.path.join(workspace, link)), link)
        self.assertEqual(len(self.bundling_spawns(first)), 6)
        self.assertEqual([s["listedOutputs"] for s in second["spawns"] if not s.get("remoteCacheHit")], [])
        for name in OUTPUTS:
            with self.subTest(output=name):
                self.assertEqual(self.output(second, name), self.output(self.machines[0], name))

    def test_workspace_with_only_the_rules_line(self):
        build = self.minimal
        self.assertNotEqual(build["returncode"], 0)
        self.assertEqual(self.output(build, "device.bc"),
                         binary_bundle([(GFX906, b"gfx906 code"), (GFX90A, b"gfx90a code")]))
        # One analysis of them all, which reports each refused target.
        for name, message in REFUSED:
            with self.subTest(target=name):
                # Bazel reports "in <rule> rule //:<name>:", a traceback, then the message.
                report = build["stderr"].split(" rule //:%s: " % name)
                self.assertEqual(len(report), 2, build["stderr"])
                failure = re.search(r"^Error in fail: (.*)$", report[1], re.MULTILINE)
                self.assertTrue(failure.group(1).startswith(message), failure.group(1))


if __name__ == "__main__":
    unittest.main()
