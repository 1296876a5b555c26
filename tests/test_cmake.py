#!/usr/bin/env python3
"""The CMake function cmake/BramoOffloadBundler.cmake, used by a small project as a user would.

The project, in a scratch directory whose name holds a space, compiles a host object with
CMake's own rules, bundles it with two device code objects into kernel.o, links kernel.o
into a program, and makes an aligned, compressed binary bundle of the device code. The test
configures and builds it, runs the program, checks the bundles' contents with the tool, and
checks that changing a device input makes the bundle step run again (and only then).

Run as: python3 tests/test_cmake.py --bin-dir <build>/bin
"""

import os
import shutil
import subprocess
import unittest

from e2e import BIN_DIR, GFX906, HOST, TOOL, WorkDirTestCase  # takes --bin-dir out of sys.argv

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GFX90A = "hip-amdgcn-amd-amdhsa-gfx90a:xnack+"

PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(uses_bundler LANGUAGES C)
include("%(module)s")

add_library(kernel_host OBJECT kernel.c)
bramo_offload_bundle(
  OUTPUT kernel.o
  TYPE o
  TARGETS %(host)s %(gfx906)s %(gfx90a)s
  INPUTS $<TARGET_OBJECTS:kernel_host> "device code/gfx906.co" "device code/gfx90a.co")
add_executable(app main.c ${CMAKE_CURRENT_BINARY_DIR}/kernel.o)

bramo_offload_bundle(
  OUTPUT device.bundle
  TYPE bc
  TARGETS %(gfx906)s %(gfx90a)s
  INPUTS "device code/gfx906.co" "device code/gfx90a.co"
  ALIGN 4096
  COMPRESS
  COMPRESSION_LEVEL 19)
add_custom_target(device_bundle ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/device.bundle)
"""
KERNEL = "int kernel(int x) { return x * 3; }\n"
MAIN = '#include <stdio.h>\nint kernel(int);\nint main(void) { printf("kernel(14) = %d\\n", kernel(14)); return 0; }\n'


class CMakeFunctionTest(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.path("user project")
        self.binary = self.path("user project", "build")
        os.makedirs(os.path.join(self.source, "device code"))
        files = {
            "CMakeLists.txt": PROJECT % {"module": os.path.join(SOURCE_ROOT, "cmake", "BramoOffloadBundler.cmake"),
                                         "host": HOST, "gfx906": GFX906, "gfx90a": GFX90A},
            "kernel.c": KERNEL,
            "main.c": MAIN,
            "device code/gfx906.co": "gfx906 code " * 100,
            "device code/gfx90a.co": "gfx90a code " * 200,
        }
        for name, text in files.items():
            self.write(os.path.join("user project", name), text.encode())

    def run_checked(self, command, **kwargs):
        result = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
        self.assertEqual(result.returncode, 0, "%s\n%s%s" % (command, result.stdout, result.stderr))
        return result.stdout

    def build(self):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        self.run_checked(["cmake", "-S", self.source, "-B", self.binary, *generator,
                          "-DBRAMO_OFFLOAD_BUNDLER=" + TOOL,
                          "-DBRAMO_QUOX_OBJCOPY=" + os.path.join(BIN_DIR, "quox-objcopy")])
        return self.run_checked(["cmake", "--build", self.binary, "--verbose"])

    def unbundled(self, bundle_type, bundle, target):
        out = os.path.join(self.binary, "unbundled")
        self.run_checked([TOOL, "-type=" + bundle_type, "-unbundle", "-targets=" + target,
                          "-inputs=" + os.path.join(self.binary, bundle), "-outputs=" + out])
        with open(out, "rb") as f:
            return f.read()

    def test_project_builds_bundles_and_links(self):
        self.build()
        self.assertEqual(self.run_checked([os.path.join(self.binary, "app")]), "kernel(14) = 42\n")
        listed = self.run_checked([TOOL, "-type=o", "-list", "-inputs=" + os.path.join(self.binary, "kernel.o")])
        self.assertEqual(listed.split(), [HOST, GFX906, GFX90A])
        for bundle_type, bundle in (("o", "kernel.o"), ("bc", "device.bundle")):
            for target, name in ((GFX906, "gfx906.co"), (GFX90A, "gfx90a.co")):
                with self.subTest(bundle=bundle, target=target):
                    self.assertEqual(self.unbundled(bundle_type, bundle, target),
                                     self.read(os.path.join("user project", "device code", name)))

    def test_bundle_step_reruns_when_a_device_input_changes(self):
        self.build()
        self.assertNotIn("Bundling", self.run_checked(["cmake", "--build", self.binary]))
        self.write(os.path.join("user project", "device code", "gfx90a.co"), b"new gfx90a code")
        rebuilt = self.run_checked(["cmake", "--build", self.binary])
        self.assertIn("Bundling kernel.o", rebuilt)
        self.assertIn("Bundling device.bundle", rebuilt)
        self.assertEqual(self.unbundled("o", "kernel.o", GFX90A), b"new gfx90a code")


if __name__ == "__main__":
    unittest.main()
