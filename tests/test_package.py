#!/usr/bin/env python3
"""End-to-end tests of what a distribution takes: manual pages, completion, the package.

- Every option that a program's help listing shows has an entry in its manual page, and groff
  renders both pages without a warning, so an option added without its documentation fails
  here.
- The bash completion offers the options and -type codes of the help listing and completes
  file names in comma lists.
- `scripts/package` builds the Debian package from debian/ and lintian passes it; the
  package holds the stripped programs linked against Debian's C++ runtime, compressed manual
  pages, the copyright and the changelog, the CMake package and the Bazel rules, names the
  maintainer that the build was given, and the tool unpacked from it with `dpkg-deb -x`
  bundles, lists and unbundles, finding quox-objcopy beside itself (whether or not the
  package is installed on the machine too).
- The build configures without GoogleTest, saying once that the tests are off.

Run as: python3 tests/test_package.py --bin-dir <build>/bin
"""

import gzip
import os
import re
import shutil
import subprocess
import unittest

from e2e import BIN_DIR, HOST, OBJCOPY, TOOL, WorkDirTestCase, binary_bundle  # takes --bin-dir out

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAN_DIR = os.path.join(SOURCE_DIR, "docs", "man")
GPU = "hip-amdgcn-amd-amdhsa-gfx906"
GPU2 = "hip-amdgcn-amd-amdhsa-gfx90a:xnack+"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def help_options(program, help_flag):
    """The options that `program help_flag` lists: each line that starts with two blanks and a
    dash names one, up to its "=" or the next blank (continuation lines are indented more)."""
    result = run([program, help_flag])
    assert result.returncode == 0, result.stderr
    return [m.group(1) for m in re.finditer(r"^  (-[^\s=]+)", result.stdout, re.M)]


def render(page):
    """The page as man shows it, in plain ASCII without bold or underline, with long lines so
    that no option is broken."""
    result = run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=200n", page])
    assert result.returncode == 0, result.stderr
    return result.stdout


def section(text, title):
    """The lines of the rendered section `title`, up to the next section heading."""
    match = re.search(r"^%s\n(.*?)(?=^\S)" % re.escape(title), text, re.M | re.S)
    assert match, "no section %s" % title
    return match.group(1)


def tool_version(program, flag):
    return re.search(r"version (\S+)", run([program, flag]).stdout).group(1)


@unittest.skipUnless(shutil.which("groff"), "groff is not installed (scripts/install-deps installs it)")
class ManPageTest(unittest.TestCase):
    PAGES = [
        ("bramo-offload-bundler", TOOL, "-help", "-version"),
        ("quox-objcopy", OBJCOPY, "--help", "--version"),
    ]

    def test_every_listed_option_has_an_entry(self):
        for name, program, help_flag, _ in self.PAGES:
            with self.subTest(page=name):
                options = help_options(program, help_flag)
                self.assertIn(help_flag, options)
                entries = section(render(os.path.join(MAN_DIR, name + ".1")), "OPTIONS")
                # An entry is a line that begins (after the indent) with the option, followed
                # by its value, a comma before an alias, or the end of the name.
                for option in options:
                    self.assertTrue(re.search(r"(?m)^ {7}%s(?![\w-])" % re.escape(option), entries),
                                    "%s -help lists %s, which docs/man/%s.1 does not document"
                                    % (name, option, name))

    def test_pages_render_without_warnings(self):
        for name, _, _, _ in self.PAGES:
            with self.subTest(page=name):
                result = run(["groff", "-ww", "-z", "-man", os.path.join(MAN_DIR, name + ".1")])
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                if shutil.which("man"):
                    result = run(["man", "--warnings", "-l", os.path.join(MAN_DIR, name + ".1")],
                                 env=dict(os.environ, MANWIDTH="80", LC_ALL="C"))
                    self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_pages_name_the_programs_version(self):
        for name, program, _, version_flag in self.PAGES:
            with self.subTest(page=name):
                with open(os.path.join(MAN_DIR, name + ".1")) as f:
                    title = next(line for line in f if line.startswith(".TH "))
                self.assertIn('"bramo-offload-bundler %s"' % tool_version(program, version_flag),
                              title)

    def test_pages_cover_the_required_sections(self):
        text = render(os.path.join(MAN_DIR, "bramo-offload-bundler.1"))
        for title in ["SYNOPSIS", "OPTIONS", "TARGET STRINGS", "FILE TYPES", "FILE FORMATS",
                      "FINDING QUOX-OBJCOPY", "EXIT STATUS", "EXAMPLES"]:
            section(text, title)
        # Every -type code that the help listing gives is described.
        types = section(text, "FILE TYPES")
        for code in Completion.types_from_help():
            self.assertRegex(types, r"(?m)^ {7}(\w+, )*%s(,|\s*$| )" % code)


def complete(program, function, line, cwd):
    """What the completion function of `program` offers for `line`, called as bash calls it
    with the cursor at the end of the line."""
    script = ('source "$1"; COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; COMP_WORDS=("$3"); '
              '%s; printf "%%s\\n" "${COMPREPLY[@]}"' % function)
    completion = os.path.join(SOURCE_DIR, "packaging", os.path.basename(program) + ".bash")
    result = run(["bash", "-c", script, "bash", completion, line, program], cwd=cwd)
    assert result.returncode == 0, result.stderr
    return [c for c in result.stdout.split("\n") if c]


class Completion(WorkDirTestCase):
    """bramo-offload-bundler's completion function."""

    @staticmethod
    def types_from_help():
        text = run([TOOL, "-help"]).stdout
        block = re.search(r"^  -type=.*?\n(.*?)(?=^  -)", text, re.M | re.S).group(1)
        return re.findall(r"^\s+([a-z]+)\s+- ", block, re.M)

    def complete(self, line):
        return complete(TOOL, "_bramo_offload_bundler", line, self.dir)

    def test_options_come_from_the_help_listing(self):
        offered = self.complete("bramo-offload-bundler -")
        expected = []
        for match in re.finditer(r"^  (-[^\s=]+)(=?)", run([TOOL, "-help"]).stdout, re.M):
            expected.append(match.group(1) + ("=" if match.group(2) else " "))
        self.assertEqual(offered, expected)
        self.assertEqual(self.complete("bramo-offload-bundler -allow"), ["-allow-missing-bundles "])

    def test_type_codes(self):
        codes = self.types_from_help()
        self.assertIn("bc", codes)
        # After "=" bash replaces only the text behind it, so the candidates are the codes.
        self.assertEqual(self.complete("bramo-offload-bundler -type="), [c + " " for c in codes])
        self.assertEqual(self.complete("bramo-offload-bundler -type=a"), ["a ", "ast "])
        self.assertEqual(self.complete("bramo-offload-bundler -type g"), ["gch "])
        self.assertEqual(self.complete("bramo-offload-bundler -bundle-align="), [])

    def test_values_that_the_help_listing_names(self):
        # Every option whose help entry lists its values as "name - description" lines.
        entries = re.split(r"(?m)^(?=  -)", run([TOOL, "-help"]).stdout)
        options = {}
        for entry in entries:
            head = re.match(r"  (-[^\s=]+)=", entry)
            values = re.findall(r"(?m)^\s+([a-z][a-z0-9-]*)\s+- ", entry)
            if head and values:
                options[head.group(1)] = values
        self.assertIn("-type", options)
        self.assertIn("-match", options)
        for option, values in options.items():
            with self.subTest(option=option):
                self.assertEqual(self.complete("bramo-offload-bundler %s=" % option),
                                 [v + " " for v in values])

    def test_file_names_in_comma_lists(self):
        for name in ["host.bc", "gfx906.bc", "gfx90a.bc"]:
            self.write(name, b"")
        os.mkdir(self.path("sub"))
        self.assertEqual(sorted(self.complete("bramo-offload-bundler -inputs=")),
                         ["gfx906.bc", "gfx90a.bc", "host.bc", "sub/"])
        self.assertEqual(sorted(self.complete("bramo-offload-bundler -inputs=host.bc,gfx9")),
                         ["host.bc,gfx906.bc", "host.bc,gfx90a.bc"])
        self.assertEqual(self.complete("bramo-offload-bundler -outputs h"), ["host.bc"])
        # One whole name each: a comma is part of it.
        self.write("a,b.bc", b"")
        self.assertEqual(self.complete("bramo-offload-bundler -input=a,"), ["a,b.bc"])
        self.assertEqual(sorted(self.complete("bramo-offload-bundler -output gfx90")),
                         ["gfx906.bc", "gfx90a.bc"])
        self.assertEqual(self.complete("bramo-offload-bundler -objcopy=su"), ["sub/"])

    def test_targets_offer_kinds_and_the_inputs_bundle_ids(self):
        self.assertEqual(self.complete("bramo-offload-bundler -targets=hip"), ["hip-", "hipv4-"])
        self.write("bundle.bc", binary_bundle([(HOST, b"h"), (GPU2, b"g")]))
        # ":" also ends the text that bash replaces: after it only the features are offered.
        line = "bramo-offload-bundler -type=bc -inputs=bundle.bc -unbundle -targets=%s,hip-amdgcn"
        self.assertEqual(self.complete(line % HOST), [HOST + ",hip-amdgcn-amd-amdhsa-gfx90a:xnack+"])
        self.assertEqual(self.complete(line % HOST + "-amd-amdhsa-gfx90a:"), ["xnack+"])


class ObjcopyCompletion(WorkDirTestCase):
    def complete(self, line):
        return complete(OBJCOPY, "_quox_objcopy", line, self.dir)

    def test_options_and_arguments(self):
        self.assertEqual(self.complete("quox-objcopy -"), [
            "--add-section=", "--set-section-flags=", "--help ", "--version "])
        self.write("gpu.co", b"")
        self.write("host.o", b"")
        self.assertEqual(self.complete("quox-objcopy --add-section=__B__hip-x=g"), ["gpu.co"])
        self.assertEqual(self.complete("quox-objcopy --set-section-flags=__B__hip-x=readonly,ex"),
                         ["readonly,exclude"])
        flags = self.complete("quox-objcopy --set-section-flags=s=")
        self.assertLessEqual({"alloc", "readonly", "exclude", "strings"}, set(flags))
        self.assertTrue(all(re.fullmatch("[a-z]+", flag) for flag in flags), flags)
        self.assertEqual(self.complete("quox-objcopy -- h"), ["host.o "])


@unittest.skipUnless(shutil.which("dpkg-buildpackage") and shutil.which("dh"),
                     "dpkg-dev or debhelper is not installed (scripts/install-deps installs them)")
class PackageTest(WorkDirTestCase):
    """Builds the package once with scripts/package, then checks its contents and runs the
    tool from the tree that `dpkg-deb -x` unpacks, whether or not the package is also
    installed on this machine."""

    MAINTAINER = "Package Test <package-test@bramo-offload-bundler.example>"

    @classmethod
    def setUpClass(cls):
        cls.scratch = __import__("tempfile").mkdtemp(prefix="PackageTest-")
        build = os.path.join(cls.scratch, "build")
        result = run([os.path.join(SOURCE_DIR, "scripts", "package"), "--no-install-deps",
                      "--maintainer", cls.MAINTAINER, build])
        if result.returncode != 0:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise AssertionError("scripts/package failed:\n%s%s" % (result.stdout, result.stderr))
        cls.deb = result.stdout.strip().split("\n")[-1]
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def packaged(self, *names):
        return os.path.join(self.root, "usr", *names)

    def test_layout(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files, links = [], {}
        for line in listing.splitlines():
            if line.startswith("d"):
                continue
            path = line.split(None, 5)[5].lstrip(".")
            if line.startswith("l"):
                path, _, target = path.partition(" -> ")
                links[path] = target
            files.append(path)
        doc = "/usr/share/doc/bramo-offload-bundler/"
        notes = [doc + "docs/" + n for n in os.listdir(os.path.join(SOURCE_DIR, "docs"))
                 if n.endswith(".md")]
        cmake = "/usr/share/cmake/BramoOffloadBundler/BramoOffloadBundler"
        bazel = "/usr/share/bramo-offload-bundler/bazel/"
        # Debian compresses the longer documents; which ones is its choice.
        self.assertEqual(sorted(re.sub(r"(\.md)\.gz$", r"\1", f) for f in files), sorted([
            "/usr/bin/bramo-offload-bundler",
            "/usr/bin/quox-objcopy",
            "/usr/share/bash-completion/completions/bramo-offload-bundler",
            "/usr/share/bash-completion/completions/quox-objcopy",
            doc + "README.md", doc + "changelog.gz", doc + "copyright",
            "/usr/share/man/man1/bramo-offload-bundler.1.gz",
            "/usr/share/man/man1/quox-objcopy.1.gz",
            cmake + ".cmake", cmake + "Config.cmake", cmake + "ConfigVersion.cmake",
            cmake + "Targets.cmake", cmake + "Targets-none.cmake",
            bazel + "WORKSPACE", bazel + "BUILD", bazel + "offload.bzl", bazel + "programs.bzl",
            bazel + "prebuilt.BUILD", bazel + "bin/BUILD",
            bazel + "bin/bramo-offload-bundler", bazel + "bin/quox-objcopy",
        ] + notes))
        # The Bazel rules' programs are relative links to the packaged ones.
        self.assertEqual(links, {bazel + "bin/" + p: "../../../../bin/" + p
                                 for p in ("bramo-offload-bundler", "quox-objcopy")})
        for program in ("bramo-offload-bundler", "quox-objcopy"):
            self.assertEqual(os.path.realpath(os.path.join(self.root, (bazel + "bin/" + program)[1:])),
                             os.path.realpath(self.packaged("bin", program)))
        # Owned by root, programs executable, everything else plain readable.
        for line in listing.splitlines():
            mode, owner = line.split()[:2]
            self.assertEqual(owner, "root/root", line)
            expected = "drwxr-xr-x" if mode.startswith("d") else "lrwxrwxrwx" if mode.startswith("l") else (
                "-rwxr-xr-x" if "/usr/bin/" in line else "-rw-r--r--")
            self.assertEqual(mode, expected, line)

    def test_documents_are_the_sources(self):
        doc = ("share", "doc", "bramo-offload-bundler")
        for name in ["README.md"] + ["docs/" + n for n in os.listdir(os.path.join(SOURCE_DIR, "docs"))
                                     if n.endswith(".md")]:
            with self.subTest(document=name):
                path = self.packaged(*doc, name)
                if os.path.exists(path + ".gz"):
                    with gzip.open(path + ".gz") as f:
                        data = f.read()
                else:
                    with open(path, "rb") as f:
                        data = f.read()
                with open(os.path.join(SOURCE_DIR, name), "rb") as f:
                    self.assertEqual(data, f.read())

    def test_control_fields(self):
        names = ["Package", "Version", "Section", "Maintainer", "Homepage", "Multi-Arch", "Depends"]
        fields = dict(line.split(": ", 1) for line in
                      run(["dpkg-deb", "-f", self.deb] + names).stdout.splitlines())
        self.assertEqual(fields["Package"], "bramo-offload-bundler")
        self.assertEqual(fields["Version"], tool_version(TOOL, "-version"))
        # The maintainer is whoever built the package (scripts/package --maintainer).
        self.assertEqual(fields["Maintainer"], self.MAINTAINER)
        self.assertEqual(fields["Multi-Arch"], "foreign")
        self.assertRegex(fields["Homepage"], r"^https://")
        # Computed from the programs' shared libraries: every library that they load comes
        # from a package named in Depends, with a minimum version. The packaged programs use
        # Debian's shared C++ runtime.
        depends = {}
        for entry in fields["Depends"].split(", "):
            name, _, version = entry.partition(" ")
            depends[name] = version
        self.assertIn("libc6", depends)
        self.assertIn("libstdc++6", depends)
        for program in ["bramo-offload-bundler", "quox-objcopy"]:
            dynamic = run(["readelf", "-dW", self.packaged("bin", program)]).stdout
            libraries = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
            self.assertIn("libstdc++.so.6", libraries, program)
            # zstd is loaded by name when a run first needs it, so no NEEDED entry shows it.
            self.assertNotIn("libzstd.so.1", libraries, program)
            if program == "bramo-offload-bundler":
                libraries.append("libzstd.so.1")
            for library in libraries:
                if library.startswith("ld-linux"):
                    continue
                owners = run(["dpkg", "-S", "*/" + library]).stdout
                packages = {line.split(":")[0] for line in owners.splitlines()}
                with self.subTest(program=program, library=library):
                    self.assertTrue(packages & set(depends), (packages, depends))
                    self.assertRegex(depends[(packages & set(depends)).pop()], r"^\(>= [\w.~+-]+\)$")

    def test_programs_are_stripped(self):
        for program in ["bramo-offload-bundler", "quox-objcopy"]:
            with self.subTest(program=program):
                sections = run(["readelf", "-SW", self.packaged("bin", program)]).stdout
                for name in [".symtab", ".debug_info", ".comment"]:
                    self.assertNotIn(" %s " % name, sections)
                self.assertIn(" .text ", sections)

    def test_compressed_pages_and_changelog(self):
        for packaged, source in [
                (("share", "man", "man1", "bramo-offload-bundler.1.gz"),
                 ("docs", "man", "bramo-offload-bundler.1")),
                (("share", "man", "man1", "quox-objcopy.1.gz"), ("docs", "man", "quox-objcopy.1")),
                (("share", "doc", "bramo-offload-bundler", "changelog.gz"),
                 ("debian", "changelog"))]:
            with self.subTest(file=packaged[-1]):
                with open(self.packaged(*packaged), "rb") as f:
                    data = f.read()
                # gzip header: no file name (flag bit 3) and no time stamp, best compression.
                self.assertEqual(data[:4], b"\x1f\x8b\x08\x00")
                self.assertEqual(data[4:8], b"\0\0\0\0")
                self.assertEqual(data[8], 2)
                with open(os.path.join(SOURCE_DIR, *source), "rb") as f:
                    self.assertEqual(gzip.decompress(data), f.read())

    def test_copyright_and_changelog_name_this_release(self):
        with open(self.packaged("share", "doc", "bramo-offload-bundler", "copyright")) as f:
            copyright = f.read()
        self.assertIn("License: Apache-2.0", copyright)
        self.assertIn("/usr/share/common-licenses/Apache-2.0", copyright)
        with gzip.open(self.packaged("share", "doc", "bramo-offload-bundler", "changelog.gz"),
                       "rt") as f:
            first = f.readline()
        self.assertEqual(first.split()[:2], ["bramo-offload-bundler",
                                             "(%s)" % tool_version(TOOL, "-version")])

    def test_packaged_tool_runs(self):
        tool = self.packaged("bin", "bramo-offload-bundler")
        # An empty PATH: quox-objcopy must be found beside the tool, in the unpacked tree,
        # and not wherever an installed package put one.
        os.mkdir(self.path("empty"))
        env = dict(os.environ, PATH=self.path("empty"))
        host, gpu = self.write("host.bc", b"host bitcode"), self.write("gpu.bc", b"gpu bitcode")
        bundle = self.path("bundle.bc")
        result = run([tool, "-type=bc", "-targets=%s,%s" % (HOST, GPU),
                      "-inputs=%s,%s" % (host, gpu), "-outputs=" + bundle], env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.read("bundle.bc"),
                         binary_bundle([(HOST, b"host bitcode"), (GPU, b"gpu bitcode")]))
        result = run([tool, "-type=bc", "-list", "-inputs=" + bundle], env=env)
        self.assertEqual((result.returncode, result.stdout), (0, "%s\n%s\n" % (HOST, GPU)))

        # An object bundle runs quox-objcopy; GNU readelf must see the device section.
        self.write("hello.c", b"int hello(void) { return 42; }\n")
        subprocess.run(["gcc", "-c", self.path("hello.c"), "-o", self.path("hello.o")], check=True)
        self.write("gpu.co", b"device code object")
        result = run([tool, "-type=o", "-targets=%s,%s" % (HOST, GPU),
                      "-inputs=%s,%s" % (self.path("hello.o"), self.path("gpu.co")),
                      "-outputs=" + self.path("bundle.o")], env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        sections = run(["readelf", "-SW", self.path("bundle.o")]).stdout
        self.assertIn("__BRAMO_OFFLOAD_BUNDLE__" + GPU, sections)
        result = run([tool, "-type=o", "-unbundle", "-targets=" + GPU,
                      "-inputs=" + self.path("bundle.o"), "-outputs=" + self.path("out.co")],
                     env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.read("out.co"), b"device code object")


def cache_value(name):
    """A variable of the CMake cache of the build that BIN_DIR belongs to."""
    with open(os.path.join(os.path.dirname(BIN_DIR), "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


class RuntimeLinkingTest(unittest.TestCase):
    """A build links the C++ runtime into the programs unless told otherwise (the package,
    checked above, uses Debian's shared one); the sanitizers' runtimes need the shared one.
    No build links the compression libraries."""

    def test_shared_libraries_loaded_at_start(self):
        static = cache_value("BUNDLER_STATIC_RUNTIME") == "ON" and cache_value("BUNDLER_SANITIZE") != "ON"
        for program in (TOOL, OBJCOPY):
            with self.subTest(program=os.path.basename(program)):
                libraries = re.findall(r"\(NEEDED\).*\[(.+)\]", run(["readelf", "-dW", program]).stdout)
                self.assertIn("libc.so.6", libraries)
                self.assertEqual("libstdc++.so.6" not in libraries, static, libraries)
                # Neither is loaded at start: zstd when a run needs it, XXH3 is compiled in.
                self.assertFalse({"libzstd.so.1", "libxxhash.so.0"} & set(libraries), libraries)


class BuildWithoutTestDependencies(WorkDirTestCase):
    """Configures in a scratch directory, as a machine without GoogleTest would."""

    def configure(self, *options):
        return run(["cmake", "-S", SOURCE_DIR, "-B", self.path("build")] + list(options))

    def test_tests_are_off_with_one_message(self):
        result = self.configure("-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")
        self.assertEqual(result.returncode, 0, result.stderr)
        output = result.stdout + result.stderr
        self.assertEqual(len([line for line in output.splitlines()
                              if re.search(r"(?i)googletest|gtest", line)]), 1, output)
        self.assertIn("the tests are off", output)
        self.assertFalse(os.path.exists(self.path("build", "CTestTestfile.cmake")))

    def test_no_message_when_the_tests_are_switched_off(self):
        result = self.configure("-DBUNDLER_TESTS=OFF")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("tests are off", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
