#!/usr/bin/env python3
"""The CMake functions of cmake/BramoOffloadBundler.cmake, used by a small project as a user would.

The project, in a scratch directory whose name holds a space, compiles a host object with
CMake's own rules, bundles it with two device code objects (one named with a comma) into
kernel.o, links kernel.o into a program, makes an aligned, compressed binary bundle of the
device code, archives kernel.o into a static library and splits that into device archives,
and unbundles kernel.o again. It gets the functions in each of the three ways a project can:

- include() of the module from the checkout, with the programs named by cache variables;
- find_package(BramoOffloadBundler CONFIG) of an installed tree (`cmake --install` of the
  build under test), whose imported programs the steps must run;
- add_subdirectory() of the checkout, which builds the programs within the project.

The test builds it, runs the program, checks every output against its inputs with the tool
and GNU ar, checks that changing a device input makes the bundle steps run again (and only
then), and that the functions refuse what the tool could not run, naming the mistake, when
the project is configured.

Run as: python3 tests/test_cmake.py --bin-dir <build>/bin
"""

import os
import shutil
import subprocess
import unittest

from e2e import BIN_DIR, GFX906, HOST, TOOL, WorkDirTestCase, install_tree  # takes --bin-dir out of sys.argv

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GFX90A = "hip-amdgcn-amd-amdhsa-gfx90a:xnack+"
GENERATOR = ["-G", "Ninja"] if shutil.which("ninja") else []

PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(uses_bundler LANGUAGES C)
%(use)s

add_library(kernel_host OBJECT kernel.c)
bramo_offload_bundle(
  OUTPUT kernel.o
  TYPE o
  TARGETS %(host)s %(gfx906)s %(gfx90a)s
  INPUTS $<TARGET_OBJECTS:kernel_host> "device code/gfx906.co" "device code/gfx90a, xnack.co")
add_executable(app main.c ${CMAKE_CURRENT_BINARY_DIR}/kernel.o)

bramo_offload_bundle(
  OUTPUT device.bundle
  TYPE bc
  TARGETS %(gfx906)s %(gfx90a)s
  INPUTS "device code/gfx906.co" "device code/gfx90a, xnack.co"
  ALIGN 4096
  COMPRESS
  COMPRESSION_LEVEL 19)

add_library(kernels STATIC ${CMAKE_CURRENT_BINARY_DIR}/kernel.o)
set_target_properties(kernels PROPERTIES LINKER_LANGUAGE C)
bramo_offload_device_archives(
  ARCHIVE kernels
  TARGETS %(gfx906)s %(gfx90a)s
  OUTPUTS device/libkernels-gfx906.a "device/libkernels-gfx90a, xnack.a")

bramo_offload_unbundle(
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/kernel.o
  TYPE o
  TARGETS %(gfx90a)s %(host)s
  OUTPUTS "unbundled/gfx90a, xnack.co" unbundled/host.o)

add_custom_target(offload_steps ALL DEPENDS
  ${CMAKE_CURRENT_BINARY_DIR}/device.bundle
  ${CMAKE_CURRENT_BINARY_DIR}/device/libkernels-gfx906.a
  "${CMAKE_CURRENT_BINARY_DIR}/device/libkernels-gfx90a, xnack.a"
  "${CMAKE_CURRENT_BINARY_DIR}/unbundled/gfx90a, xnack.co")
"""
KERNEL = "int kernel(int x) { return x * 3; }\n"
MAIN = '#include <stdio.h>\nint kernel(int);\nint main(void) { printf("kernel(14) = %d\\n", kernel(14)); return 0; }\n'
DEVICE_CODE = {"gfx906.co": "gfx906 code " * 100, "gfx90a, xnack.co": "gfx90a code " * 200}


def run_checked(test, command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    test.assertEqual(result.returncode, 0, "%s\n%s%s" % (command, result.stdout, result.stderr))
    return result.stdout


class CMakeProjectTest(WorkDirTestCase):
    """Writes the project; a subclass says how it gets the functions and which programs its
    steps must run."""

    def setUp(self):
        super().setUp()
        self.source = self.path("user project")
        self.binary = self.path("user project", "build")
        os.makedirs(os.path.join(self.source, "device code"))
        files = {"CMakeLists.txt": PROJECT % {"use": self.use(), "host": HOST, "gfx906": GFX906,
                                              "gfx90a": GFX90A},
                 "kernel.c": KERNEL, "main.c": MAIN}
        files.update(("device code/" + name, text) for name, text in DEVICE_CODE.items())
        for name, text in files.items():
            self.write(os.path.join("user project", name), text.encode())

    def build(self, *options):
        run_checked(self, ["cmake", "-S", self.source, "-B", self.binary, *GENERATOR, *options])
        return run_checked(self, ["cmake", "--build", self.binary, "--verbose"])

    def unbundled(self, bundle_type, bundle, target):
        out = os.path.join(self.binary, "unbundled.out")
        run_checked(self, [TOOL, "-type=" + bundle_type, "-unbundle", "-targets=" + target,
                           "-inputs=" + os.path.join(self.binary, bundle), "-outputs=" + out])
        with open(out, "rb") as f:
            return f.read()

    def built(self, name):
        with open(os.path.join(self.binary, name), "rb") as f:
            return f.read()

    def check_outputs(self, log, bundler):
        self.assertEqual(run_checked(self, [os.path.join(self.binary, "app")]), "kernel(14) = 42\n")
        # Every step ran the programs it was meant to.
        steps = [line for line in log.splitlines() if "-type=" in line]
        self.assertEqual(len(steps), 4, log)
        for step in steps:
            self.assertIn(bundler, step)
        listed = run_checked(self, [TOOL, "-type=o", "-list", "-inputs=" + os.path.join(self.binary, "kernel.o")])
        self.assertEqual(listed.split(), [HOST, GFX906, GFX90A])
        device_code = {target: self.read(os.path.join("user project", "device code", name)).decode()
                       for target, name in zip((GFX906, GFX90A), DEVICE_CODE)}
        for bundle_type, bundle in (("o", "kernel.o"), ("bc", "device.bundle")):
            for target, code in device_code.items():
                with self.subTest(bundle=bundle, target=target):
                    self.assertEqual(self.unbundled(bundle_type, bundle, target), code.encode())
        self.assertEqual(self.built("unbundled/gfx90a, xnack.co"), device_code[GFX90A].encode())
        self.assertEqual(self.built("unbundled/host.o"), self.unbundled("o", "kernel.o", HOST))
        for target, archive in ((GFX906, "device/libkernels-gfx906.a"), (GFX90A, "device/libkernels-gfx90a, xnack.a")):
            with self.subTest(archive=archive):
                path = os.path.join(self.binary, archive)
                members = run_checked(self, ["ar", "t", path]).split("\n")[:-1]
                self.assertEqual(len(members), 1, members)
                self.assertEqual(run_checked(self, ["ar", "p", path, members[0]]), device_code[target])


class IncludedModuleTest(CMakeProjectTest):
    def use(self):
        return 'include("%s")' % os.path.join(SOURCE_ROOT, "cmake", "BramoOffloadBundler.cmake")

    def build(self):
        return super().build("-DBRAMO_OFFLOAD_BUNDLER=" + TOOL,
                             "-DBRAMO_QUOX_OBJCOPY=" + os.path.join(BIN_DIR, "quox-objcopy"))

    def test_project_builds_bundles_and_links(self):
        self.check_outputs(self.build(), TOOL)

    def test_bundle_step_reruns_when_a_device_input_changes(self):
        self.build()
        self.assertNotIn("Bundling", run_checked(self, ["cmake", "--build", self.binary]))
        self.write(os.path.join("user project", "device code", "gfx90a, xnack.co"), b"new gfx90a code")
        rebuilt = run_checked(self, ["cmake", "--build", self.binary])
        self.assertIn("Bundling kernel.o", rebuilt)
        self.assertIn("Bundling device.bundle", rebuilt)
        self.assertEqual(self.unbundled("o", "kernel.o", GFX90A), b"new gfx90a code")


class InstalledPackageTest(CMakeProjectTest):
    def use(self):
        return "find_package(BramoOffloadBundler 0.1 CONFIG REQUIRED)"

    def test_project_finds_the_installed_package(self):
        prefix = install_tree(self.path("installed prefix"))
        # With the build's programs off PATH, only the imported targets can name the installed ones.
        log = self.build("-DCMAKE_PREFIX_PATH=" + prefix)
        self.check_outputs(log, os.path.join(prefix, "bin", "bramo-offload-bundler"))
        self.assertIn("-objcopy=" + os.path.join(prefix, "bin", "quox-objcopy"), log)


class SubdirectoryTest(CMakeProjectTest):
    def use(self):
        return 'add_subdirectory("%s" bramo-offload-bundler)' % SOURCE_ROOT

    def test_project_builds_the_programs_and_runs_them(self):
        # The project's own build type (none: no optimisation) is kept for the programs too.
        log = self.build()
        bundler = os.path.join(self.binary, "bramo-offload-bundler", "bin", "bramo-offload-bundler")
        self.check_outputs(log, bundler)
        self.assertIn("-objcopy=" + os.path.join(self.binary, "bramo-offload-bundler", "bin", "quox-objcopy"), log)
        # None of the checkout's tests or install rules came along.
        self.assertFalse(os.path.exists(os.path.join(self.binary, "bramo-offload-bundler", "CTestTestfile.cmake")))
        run_checked(self, ["cmake", "--install", self.binary, "--prefix", self.path("prefix")])
        self.assertFalse(os.path.exists(self.path("prefix")))


# Calls that the functions refuse when the project is configured, and what they say.
REFUSED = [
    ("a target holding a comma",
     'bramo_offload_bundle(OUTPUT b.bc TYPE bc TARGETS "%s,%s" INPUTS a.co)' % (GFX906, GFX90A),
     "bramo_offload_bundle: target '%s,%s' holds a comma" % (GFX906, GFX90A)),
    ("fewer inputs than targets",
     "bramo_offload_bundle(OUTPUT b.bc TYPE bc TARGETS %s %s INPUTS a.co)" % (GFX906, GFX90A),
     "bramo_offload_bundle: 2 TARGETS but 1 INPUTS: the i-th target belongs to the i-th of them"),
    ("a level without compression",
     "bramo_offload_bundle(OUTPUT b.bc TYPE bc TARGETS %s INPUTS a.co COMPRESSION_LEVEL 5)" % GFX906,
     "bramo_offload_bundle: COMPRESSION_LEVEL is given without COMPRESS"),
    ("no type",
     "bramo_offload_unbundle(INPUT b.bc TARGETS %s OUTPUTS a.co)" % GFX906,
     "bramo_offload_unbundle: TYPE is required"),
    ("more outputs than targets",
     "bramo_offload_unbundle(INPUT b.bc TYPE bc TARGETS %s OUTPUTS a.co b.co)" % GFX906,
     "bramo_offload_unbundle: 1 TARGETS but 2 OUTPUTS"),
    ("an unknown match",
     "bramo_offload_device_archives(ARCHIVE l.a TARGETS %s OUTPUTS d.a MATCH loose)" % GFX906,
     "bramo_offload_device_archives: MATCH is 'loose'; it is exact or target-id"),
    ("an unknown argument",
     "bramo_offload_device_archives(STRICT ARCHIVE l.a TARGETS %s OUTPUTS d.a)" % GFX906,
     "bramo_offload_device_archives: unknown arguments: STRICT"),
]


class RefusedCallsTest(WorkDirTestCase):
    def test_mistakes_are_named_when_the_project_is_configured(self):
        module = os.path.join(SOURCE_ROOT, "cmake", "BramoOffloadBundler.cmake")
        for label, call, message in REFUSED:
            with self.subTest(label):
                source = self.path(label)
                os.mkdir(source)
                with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                    f.write('cmake_minimum_required(VERSION 3.25)\nproject(p LANGUAGES NONE)\n'
                            'include("%s")\n%s\n' % (module, call))
                result = subprocess.run(["cmake", "-S", source, "-B", os.path.join(source, "build"),
                                         "-DBRAMO_OFFLOAD_BUNDLER=" + TOOL,
                                         "-DBRAMO_QUOX_OBJCOPY=" + os.path.join(BIN_DIR, "quox-objcopy")],
                                        capture_output=True, text=True, timeout=120)
                self.assertNotEqual(result.returncode, 0)
                # CMake wraps the message's lines; compare it with the white space evened out.
                self.assertIn(message, " ".join(result.stderr.split()))


if __name__ == "__main__":
    unittest.main()
