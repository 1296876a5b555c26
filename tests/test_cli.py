#!/usr/bin/env python3
"""End-to-end tests of the tool's command line: the checks of the option combination and of
every target string, in their fixed order and with their exact messages; the parser's own
diagnostics; help and version; and hostile argument vectors.

Every rejected command line must print exactly one line, "<argv[0]>: error: <message>", on
standard error, nothing on standard output, and exit with status 1, before any file is
touched. Command lines that pass every check go on to an operation; those tests only assert
that no check rejected them, never what the operation then does.

Run as: python3 tests/test_cli.py --bin-dir <build>/bin
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

# Importing e2e takes --bin-dir out of sys.argv.
from e2e import BIN_DIR, GFX906, HOST, OBJCOPY, TOOL, WorkDirTestCase

TOOL_NAME = os.path.basename(TOOL)
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HOST2 = "host-i686-pc-linux-gnu"
GFX908 = "hipv4-amdgcn-amd-amdhsa-gfx908"
OPENMP = "openmp-x86_64-pc-linux-gnu"

TOOL_OVERVIEW = (
    "A tool to bundle several input files of the specified type <type> \n"
    "referring to the same source file but different targets into a single \n"
    "one. The resulting file can also be unbundled into different files by \n"
    "this tool if -unbundle is provided.\n"
)

# Help texts of the visible options, as the tool's users rely on them.
HELP_TEXTS = [
    "[<input file>,...]",
    "[<output file>,...]",
    "[<offload kind>-<target triple>,...]",
    "Type of the files to be bundled/unbundled.\nCurrent supported types are:\n"
    "  i   - cpp-output\n  ii  - c++-cpp-output\n  cui - cuda/hip-output\n"
    "  d   - dependency\n  qx  - quox\n  bc  - quox-bc\n  s   - assembler\n"
    "  o   - object\n  a   - archive of objects\n  gch - precompiled-header\n"
    "  ast - bramo AST file",
    "Unbundle bundled file into several output files.\n",
    "List bundle IDs in the bundled file.\n",
    "Print any external commands that are to be executed instead of actually executing "
    "them - for testing purposes.\n",
    "Create empty files if bundles are missing when unbundling.\n",
    "Alignment of bundle for binary files",
    "How code objects suit the targets when unbundling an archive, or with -embedded the "
    "bundles of a program, library or object file:\n"
    "  exact     - the same kind, a compatible triple and the same\n"
    "              processor and features (the default)\n"
    "  target-id - hip and hipv4 alike; a generic processor suits its\n"
    "              family; a feature left out suits either setting;\n"
    "              each member or embedded bundle file gives a target its most specific one",
    "Check the bundle IDs of every archive member (or embedded bundle file, with -embedded) "
    "before unbundling.\n",
]

# Every message the front end itself issues; none may appear when the checks pass.
FRONT_END_MESSAGES = [
    "-unbundle and -list cannot be used together",
    "only one input file supported for -list",
    "-outputs option is invalid for -list",
    "-targets option is invalid for -list",
    "for the --outputs option: must be specified at least once!",
    "for the --targets option: must be specified at least once!",
    "only one input file supported in unbundling mode",
    "number of output files and targets should match in unbundling mode",
    "Archive files are only supported for unbundling",
    "only one output file supported in bundling mode",
    "number of input files and targets should match in bundling mode",
    "-bundle-align must be at least 1",
    "-match is only valid for ",
    "-check-input-archive is only valid for ",
    "-match must be exact or target-id, not '",
    "Duplicate targets are not allowed",
    "invalid target '",
    "expecting exactly one host target but got ",
    "-input and -inputs cannot be used together",
    "-output and -outputs cannot be used together",
    "-output option is invalid for -list",
    "': invalid file type specified",
    "cannot be stored in a text bundle",
    "standard input ('-') is named more than once among the inputs",
    "standard output ('-') is named more than once among the outputs",
]

UNKNOWN_TYPE = "'zz': invalid file type specified"
MATCH_REFUSED = "-match is only valid for unbundling an archive (-type=a) or with -embedded"
CHECK_REFUSED = ("-check-input-archive is only valid for unbundling an archive (-type=a) or with "
                 "-embedded")
STDIN_TWICE = ("standard input ('-') is named more than once among the inputs; it can be read "
               "only once")
STDOUT_TWICE = ("standard output ('-') is named more than once among the outputs; it can take "
                "only one")


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(\s*bramo-offload-bundler\s+VERSION\s+([0-9.]+)", f.read())
    return match.group(1)


class CliTestCase(WorkDirTestCase):
    def run_tool(self, args, argv0=TOOL, executable=TOOL, env=None):
        """Runs the tool with argv[0] `argv0`; args may be str or bytes."""
        return subprocess.run([argv0] + list(args), executable=executable, cwd=self.dir,
                              env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)

    def assert_rejected(self, args, message, argv0=TOOL, **kwargs):
        result = self.run_tool(args, argv0=argv0, **kwargs)
        expected = "%s: error: %s\n" % (argv0, message)
        self.assertEqual(result.stderr.decode("utf-8", "surrogateescape"), expected, args)
        self.assertEqual(result.stdout, b"", args)
        self.assertEqual(result.returncode, 1, args)
        # Nothing is read or written before the checks pass.
        self.assertEqual(os.listdir(self.dir), [], args)

    def assert_passes_checks(self, args):
        """The command line reaches its operation: no check and no parser diagnostic."""
        result = self.run_tool(args)
        stderr = result.stderr.decode("utf-8", "surrogateescape")
        for message in FRONT_END_MESSAGES:
            self.assertNotIn(message, stderr, args)
        self.assertNotIn(": error: for the -", stderr, args)
        self.assertNotIn("command line argument", stderr, args)
        self.assertGreaterEqual(result.returncode, 0, "killed by a signal: %s" % stderr)
        return result


class FrontEndChecks(CliTestCase):
    def test_messages_in_check_order(self):
        # (arguments, message): each row breaks exactly the check it names, or an earlier
        # check wins as the fixed order says.
        cases = [
            (["-type=bc", "-inputs=a", "-list", "-unbundle"],
             "-unbundle and -list cannot be used together"),
            (["-type=bc", "-inputs=a,b", "-list", "-unbundle"],
             "-unbundle and -list cannot be used together"),
            (["-type=bc", "-inputs=a,b", "-list"], "only one input file supported for -list"),
            (["-type=bc", "-inputs=a", "-inputs=b", "-list"],
             "only one input file supported for -list"),
            (["-type=bc", "-inputs=a", "-list", "-outputs=o"],
             "-outputs option is invalid for -list"),
            (["-type=bc", "-inputs=a", "-list", "-targets=" + HOST],
             "-targets option is invalid for -list"),
            (["-type=bc", "-inputs=a"],
             "for the --outputs option: must be specified at least once!"),
            (["-type=bc", "-inputs=a", "-unbundle"],
             "for the --outputs option: must be specified at least once!"),
            (["-type=bc", "-inputs=a", "-targets=" + HOST],
             "for the --outputs option: must be specified at least once!"),
            (["-type=bc", "-inputs=a", "-outputs=o"],
             "for the --targets option: must be specified at least once!"),
            (["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=" + HOST, "-unbundle"],
             "only one input file supported in unbundling mode"),
            (["-type=a", "-inputs=a,b", "-outputs=o,p", "-targets=" + HOST, "-unbundle"],
             "only one input file supported in unbundling mode"),
            (["-type=bc", "-inputs=a", "-outputs=o,p", "-targets=" + HOST, "-unbundle"],
             "number of output files and targets should match in unbundling mode"),
            (["-type=a", "-inputs=a", "-outputs=o,p", "-targets=" + HOST],
             "Archive files are only supported for unbundling"),
            (["-type=bc", "-inputs=a", "-outputs=o,p", "-targets=" + HOST],
             "only one output file supported in bundling mode"),
            (["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=" + HOST],
             "number of input files and targets should match in bundling mode"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=%s,%s" % (HOST, GFX906)],
             "number of input files and targets should match in bundling mode"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=" + HOST, "-bundle-align=0"],
             "-bundle-align must be at least 1"),
            # Alignment is judged before the targets.
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=bar", "-bundle-align=0"],
             "-bundle-align must be at least 1"),
            # -match and -check-input-archive belong to archive unbundling; -match names one
            # of two rules. Judged after the counts and before the targets.
            (["-type=a", "-inputs=a", "-outputs=o", "-unbundle", "-targets=" + GFX906,
              "-match=fuzzy"], "-match must be exact or target-id, not 'fuzzy'"),
            (["-type=a", "-inputs=a", "-outputs=o", "-unbundle", "-targets=" + GFX906,
              "-match="], "-match must be exact or target-id, not ''"),
            (["-type=a", "-inputs=a", "-outputs=o", "-unbundle", "-targets=bar",
              "-match=Exact"], "-match must be exact or target-id, not 'Exact'"),
            (["-type=a", "-inputs=a", "-outputs=o,p", "-unbundle", "-targets=" + GFX906,
              "-match=fuzzy"],
             "number of output files and targets should match in unbundling mode"),
            (["-type=o", "-inputs=a", "-outputs=o", "-unbundle", "-targets=" + GFX906,
              "-match=target-id"], MATCH_REFUSED),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=" + HOST, "-match=exact"],
             MATCH_REFUSED),
            (["-type=a", "-inputs=lib.a", "-list", "-match=fuzzy"],
             MATCH_REFUSED),
            (["-type=o", "-inputs=a", "-outputs=o", "-unbundle", "-targets=" + GFX906,
              "-check-input-archive"],
             CHECK_REFUSED),
            (["-type=a", "-inputs=lib.a", "-list", "-check-input-archive"],
             CHECK_REFUSED),
            (["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=%s,%s" % (HOST, HOST)],
             "Duplicate targets are not allowed"),
            (["-type=bc", "-inputs=a,b,c", "-outputs=o",
              "-targets=foo-x86_64-unknown-linux-gnu,%s,%s" % (HOST, HOST)],
             "invalid target 'foo-x86_64-unknown-linux-gnu', unknown offloading kind 'foo'"),
            (["-type=bc", "-inputs=a,b,c", "-outputs=o", "-targets=%s,%s,bar" % (HOST, HOST)],
             "Duplicate targets are not allowed"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=Host-x86_64-unknown-linux-gnu"],
             "invalid target 'Host-x86_64-unknown-linux-gnu', unknown offloading kind 'Host'"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=host"],
             "invalid target 'host', unknown target triple ''"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=bar"],
             "invalid target 'bar', unknown offloading kind 'bar', unknown target triple ''"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=host-foo"],
             "invalid target 'host-foo', unknown target triple 'foo'"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-targets=hip-foo-amd-amdhsa-gfx906:xnack+"],
             "invalid target 'hip-foo-amd-amdhsa-gfx906:xnack+', unknown target triple "
             "'foo-amd-amdhsa'"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-unbundle", "-targets=bar"],
             "invalid target 'bar', unknown offloading kind 'bar', unknown target triple ''"),
            (["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=%s,%s" % (GFX906, OPENMP)],
             "expecting exactly one host target but got 0"),
            (["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=%s,%s" % (HOST, HOST2)],
             "expecting exactly one host target but got 2"),
            (["-type=bc", "-inputs=a,b,c", "-outputs=o",
              "-targets=%s,%s,%s" % (HOST, GFX906, HOST2)],
             "expecting exactly one host target but got 2"),
            (["-type=bc", "-inputs=a", "-outputs=o,p", "-unbundle",
              "-targets=%s,%s" % (HOST, HOST2)],
             "expecting exactly one host target but got 2"),
            (["-type=a", "-inputs=a", "-outputs=o,p", "-unbundle",
              "-targets=%s,%s" % (HOST, HOST2)],
             "expecting exactly one host target but got 2"),
            # The type is judged after the targets and the host rule, in every mode; then
            # whether a text bundle can hold the targets; then standard input named twice.
            (["-type=zz", "-inputs=a", "-outputs=o", "-targets=bar"],
             "invalid target 'bar', unknown offloading kind 'bar', unknown target triple ''"),
            (["-type=zz", "-inputs=a,b", "-outputs=o", "-targets=%s,%s" % (GFX906, OPENMP)],
             "expecting exactly one host target but got 0"),
            (["-type=zz", "-inputs=a", "-outputs=o", "-targets=" + HOST], UNKNOWN_TYPE),
            (["-type=zz", "-inputs=a", "-outputs=o,p", "-unbundle",
              "-targets=%s,%s" % (HOST, GFX906)], UNKNOWN_TYPE),
            (["-type=zz", "-inputs=a", "-list", "-list-format=xml"],
             "-list-format must be plain, table or json, not 'xml'"),
            (["-type=zz", "-inputs=a", "-list"], UNKNOWN_TYPE),
            (["-type=zz", "-inputs=a", "-list", "-list-format=json"], UNKNOWN_TYPE),
            # One line, however many inputs there are to verify.
            (["-type=zz", "-inputs=a,b", "-verify"], UNKNOWN_TYPE),
            (["-type=zz", "-inputs=-,-", "-outputs=o", "-targets=%s,%s" % (HOST, GFX906)],
             UNKNOWN_TYPE),
            (["-type=i", "-inputs=a,b", "-outputs=o", "-targets=%s\nx,%s" % (HOST, GFX906)],
             "target '%s\\nx' cannot be stored in a text bundle: it holds a line break" % HOST),
            (["-type=d", "-inputs=-,-", "-outputs=o",
              "-targets=%s__BRAMO_OFFLOAD_BUNDLE__,%s" % (HOST, GFX906)],
             "target '%s__BRAMO_OFFLOAD_BUNDLE__' cannot be stored in a text bundle: it holds "
             "the marker text '__BRAMO_OFFLOAD_BUNDLE__'" % HOST),
            (["-type=bc", "-inputs=-,-", "-outputs=o", "-targets=%s,%s" % (HOST, GFX906)],
             STDIN_TWICE),
            (["-type=bc", "-inputs=a,-,b,-", "-outputs=-",
              "-targets=%s,%s,%s,%s" % (HOST, GFX906, GFX908, OPENMP)], STDIN_TWICE),
            (["-type=o", "-input=-", "-input=-", "-output=o", "-targets=%s,%s" % (HOST, GFX906)],
             STDIN_TWICE),
            (["-type=bc", "-inputs=-,a,-", "-verify"], STDIN_TWICE),
            (["-type=bc", "-unbundle", "-inputs=a", "-outputs=-,-",
              "-targets=%s,%s" % (HOST, GFX906)], STDOUT_TWICE),
            (["-type=a", "-unbundle", "-inputs=a", "-outputs=x,-,-",
              "-targets=%s,%s,%s" % (GFX906, GFX908, OPENMP)], STDOUT_TWICE),
            (["-type=bc", "-unbundle", "-embedded", "-inputs=a", "-output=-", "-output=-",
              "-targets=%s,%s" % (GFX906, GFX908)], STDOUT_TWICE),
            # Counts come first: "-" twice among one input too many.
            (["-type=bc", "-inputs=-,-", "-outputs=o", "-targets=" + HOST],
             "number of input files and targets should match in bundling mode"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_rejected(args, message)

    def test_help_wins_over_every_conflict(self):
        for args in (["-h", "-type=bc", "-inputs=a"],
                     ["-type=bc", "-inputs=a,b", "-list", "-unbundle", "-h"],
                     ["-h", "-type=a", "-inputs=a", "-targets=bar,bar", "-bundle-align=0"]):
            with self.subTest(args=args):
                result = self.run_tool(args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
                self.assertTrue(result.stdout.startswith(b"OVERVIEW: "), result.stdout)

    def test_h_needs_a_complete_command_line(self):
        self.assert_rejected(["-h"], "for the -inputs option: must be specified at least once!")
        self.assert_rejected(["-h", "-inputs=a"],
                             "for the -type option: must be specified at least once!")

    def test_accepted_command_lines_reach_their_operation(self):
        cases = [
            ["-type=a", "-inputs=lib.a", "-list"],
            ["-type=bc", "-inputs=in", "-list", "--"],
            ["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=%s,%s" % (GFX906, GFX908)],
            ["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=%s,%s" % (HOST, GFX906),
             "-bundle-align=4096"],
            ["-type=bc", "-inputs=a", "-outputs=o,p", "-unbundle",
             "-targets=%s,%s" % (GFX906, OPENMP)],
            ["-type=a", "-inputs=a", "-outputs=o", "-unbundle", "-targets=" + GFX906],
            ["-type=a", "-inputs=a", "-outputs=o", "-unbundle", "-targets=" + GFX906,
             "-match=exact"],
            ["-type=a", "-inputs=a", "-outputs=o,p", "-unbundle",
             "-targets=hip-amdgcn-amd-amdhsa-gfx10-3-generic,hip-spirv64-amd-amdhsa--amdgcnspirv",
             "-match=target-id", "-check-input-archive"],
            # Unbundling reads nothing at alignment 0.
            ["-type=bc", "-inputs=a", "-outputs=o", "-unbundle", "-targets=" + HOST,
             "-bundle-align=0"],
            # Equal after the ":" suffix is dropped, but different texts.
            ["-type=bc", "-inputs=a,b,c", "-outputs=o",
             "-targets=%s,%s:abc,%s" % (OPENMP, OPENMP, HOST)],
            # Only the markers of a text bundle cannot hold a line break.
            ["-type=bc", "-inputs=a", "-outputs=o", "-targets=%s\nx" % HOST],
            # Standard input once, among other inputs.
            ["-type=bc", "-inputs=a,-", "-outputs=o", "-targets=%s,%s" % (HOST, GFX906)],
            ["-type=bc", "-inputs=-", "-verify"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assert_passes_checks(args)

    def test_error_line_names_argv0_as_typed(self):
        args = ["-type=bc", "-inputs=a,b", "-outputs=o", "-targets=%s,%s" % (HOST, HOST)]
        message = "Duplicate targets are not allowed"
        # A relative path, from the directory the tool lies in.
        result = subprocess.run(["./" + TOOL_NAME] + args, cwd=BIN_DIR, capture_output=True)
        self.assertEqual(result.stderr.decode(), "./%s: error: %s\n" % (TOOL_NAME, message))
        self.assertEqual(result.returncode, 1)
        # A bare name found through PATH.
        env = dict(os.environ, PATH=BIN_DIR + os.pathsep + os.environ.get("PATH", ""))
        self.assert_rejected(args, message, argv0=TOOL_NAME, executable=None, env=env)
        # Any text at all.
        self.assert_rejected(args, message, argv0="some name", executable=TOOL)


class ChecksBeforeFiles(CliTestCase):
    """A command line that is wrong in what it asks is refused before any file is looked at:
    its message is the same whatever the files are, and no system call names one of them (the
    tool runs under strace, which records every call that takes a file name)."""

    def run_traced(self, args, stdin):
        """Runs the tool under strace; returns its result and the file calls it made."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # The leak checker of a sanitized build cannot run under a tracer; every other test
        # still runs it.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        with tempfile.TemporaryDirectory() as trace_dir:
            log = os.path.join(trace_dir, "calls")
            result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file", "-o", log,
                                     TOOL] + args, cwd=self.dir, input=stdin, env=env,
                                    capture_output=True, timeout=120)
            if not os.path.exists(log):
                self.skipTest("strace cannot trace here: %s" % result.stderr[:200])
            with open(log, encoding="utf-8", errors="replace") as f:
                return result, f.read()

    @staticmethod
    def named_files(args):
        """Every file name (and directory of one) that the arguments give."""
        names = []
        for arg in args:
            option, _, value = arg.partition("=")
            if option in ("-inputs", "-outputs"):
                names += value.split(",")
            elif option in ("-input", "-output"):
                names.append(value)
        paths = [n for n in names if n != "-"]
        return paths + [os.path.dirname(p) + "/" for p in paths if os.path.dirname(p)]

    def test_refused_without_touching_a_file(self):
        two = "-targets=%s,%s" % (HOST, GFX906)
        # (label, arguments, standard input, message); a.bc and a.s exist, nothing else does.
        cases = [
            ("bundling: unknown type, an input missing, the output's directory missing",
             ["-type=zz", two, "-inputs=a.bc,missing.bc", "-outputs=nodir/out.bc"], b"",
             UNKNOWN_TYPE),
            ("bundling: unknown type, the output is an input",
             ["-type=zz", "-targets=" + HOST, "-inputs=a.bc", "-outputs=a.bc"], b"",
             UNKNOWN_TYPE),
            ("unbundling: unknown type, the input missing, two outputs one file",
             ["-type=zz", "-unbundle", two, "-inputs=missing.bc", "-outputs=x,x"], b"",
             UNKNOWN_TYPE),
            ("listing: unknown type, the input missing",
             ["-type=zz", "-list", "-inputs=missing.bc"], b"", UNKNOWN_TYPE),
            ("detailed listing: unknown type",
             ["-type=zz", "-list", "-list-format=table", "-inputs=a.bc"], b"", UNKNOWN_TYPE),
            ("verifying: unknown type, one input missing",
             ["-type=zz", "-verify", "-inputs=missing.bc,a.bc"], b"", UNKNOWN_TYPE),
            ("text bundle: a target with a line break",
             ["-type=s", "-targets=%s\nx,%s" % (HOST, GFX906), "-inputs=a.s,missing.s",
              "-outputs=nodir/out.s"], b"",
             "target '%s\\nx' cannot be stored in a text bundle: it holds a line break" % HOST),
            ("bundling: standard input twice",
             ["-type=bc", two, "-inputs=-,-", "-outputs=nodir/out.bc"], b"x\n", STDIN_TWICE),
            ("verifying: standard input twice", ["-type=bc", "-verify", "-inputs=a.bc,-,-"],
             b"x\n", STDIN_TWICE),
            ("unbundling: standard output twice",
             ["-type=bc", "-unbundle", two, "-inputs=a.bc", "-outputs=-,-"], b"", STDOUT_TWICE),
            ("bundling: alignment 0, an input missing",
             ["-type=bc", two, "-inputs=missing.bc,a.bc", "-outputs=out.bc", "-bundle-align=0"],
             b"", "-bundle-align must be at least 1"),
        ]
        for label, args, stdin, message in cases:
            with self.subTest(label):
                self.write("a.bc", b"A")
                self.write("a.s", b"A\n")
                result, calls = self.run_traced(args, stdin)
                self.assertEqual(result.stderr.decode(), "%s: error: %s\n" % (TOOL, message))
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                for name in self.named_files(args):
                    self.assertNotIn('"' + name, calls, name)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.bc", "a.s"])


class HelpAndVersion(CliTestCase):
    def test_help_listing(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                args = [flag, "-type=bc", "-inputs=a"] if flag == "-h" else [flag]
                result = self.run_tool(args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
                listing = result.stdout.decode()
                self.assertTrue(listing.startswith("OVERVIEW: " + TOOL_OVERVIEW), listing)
                self.assertIn("USAGE: %s [options]\n" % TOOL_NAME, listing)
                self.assertIn("\nOPTIONS:\n", listing)
                # Every help text in its words, wrapped to 80 columns.
                words = " ".join(listing.split())
                for help_text in HELP_TEXTS:
                    self.assertIn(" ".join(help_text.split()), words)
                for line in listing.splitlines():
                    self.assertLessEqual(len(line), 80, line)
                for name in ("-inputs", "-outputs", "-targets", "-type", "-unbundle", "-list",
                             "-###", "-allow-missing-bundles", "-bundle-align", "-match",
                             "-check-input-archive", "-objcopy", "-help", "-version"):
                    self.assertRegex(listing, r"\n  %s[= ]" % re.escape(name))
                # How the object-copy program is found, in the tool's own words.
                self.assertIn("never from the working directory by accident.", words)
                self.assertNotIn("Alias for -help", listing)
                self.assertNotRegex(listing, r"\n  -h[= ]")

    def test_version(self):
        expected = "%s version %s\n" % (TOOL_NAME, project_version())
        for flag in ("-version", "--version"):
            with self.subTest(flag=flag):
                result = self.run_tool([flag])
                self.assertEqual(result.stdout.decode(), expected)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)


class ParserDiagnostics(CliTestCase):
    def test_rejected_command_lines(self):
        full = ["-type=bc", "-inputs=a", "-outputs=o", "-targets=" + HOST]
        cases = [
            ([], "for the -inputs option: must be specified at least once!"),
            (["-inputs=a"], "for the -type option: must be specified at least once!"),
            (["-type=bc"], "for the -inputs option: must be specified at least once!"),
            (full + ["-bogus"], "unknown command line argument '-bogus'; try '%s --help'" % TOOL),
            (["-bogus"] + full, "unknown command line argument '-bogus'; try '%s --help'" % TOOL),
            (full + ["--Type=bc"], "unknown command line argument '--Type=bc'; try '%s "
                                   "--help'; did you mean '--type'?" % TOOL),
            (full + ["-=x"], "unknown command line argument '-=x'; try '%s --help'" % TOOL),
            (full + ["---type=bc"], "unknown command line argument '---type=bc'; try '%s "
                                    "--help'; did you mean '--type'?" % TOOL),
            (full + ["-type=o"], "for the -type option: may only occur zero or one times!"),
            (full + ["-unbundle", "--unbundle"],
             "for the -unbundle option: may only occur zero or one times!"),
            (full + ["-bundle-align=1", "-bundle-align=2"],
             "for the -bundle-align option: may only occur zero or one times!"),
            (full + ["-h", "-h"], "for the -h option: may only occur zero or one times!"),
            (full + ["-list=1"], "for the -list option: does not take a value"),
            (full + ["-help=1"], "for the -help option: does not take a value"),
            (["-inputs=a", "-type"], "for the -type option: requires a value!"),
            (full + ["-outputs"], "for the -outputs option: requires a value!"),
            (full + ["stray"],
             "unexpected positional argument 'stray' (this tool takes options only)"),
            (full + ["-"], "unexpected positional argument '-' (this tool takes options only)"),
            (full + [""], "unexpected positional argument '' (this tool takes options only)"),
            (full + ["--", "-list"],
             "unexpected positional argument '-list' (this tool takes options only)"),
            (full + ["--", "--"],
             "unexpected positional argument '--' (this tool takes options only)"),
            # The first problem in argument order is reported, even before a help request.
            (["-bogus", "-help"], "unknown command line argument '-bogus'; try '%s --help'" % TOOL),
        ]
        for value in ("abc", "-1", "+1", "4294967296", "", "0x", "1.5", " 1", "0x1g"):
            cases.append((full + ["-bundle-align=" + value],
                          "for the -bundle-align option: '%s' value invalid for uint argument!"
                          % value))
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_rejected(args, message)

    def test_accepted_number_forms(self):
        # Each passes the parser, and a non-zero value passes the alignment check.
        for value in ("1", "4096", "0x1000", "0X10", "010", "4294967295", "0xffffffff"):
            with self.subTest(value=value):
                self.assert_passes_checks(["-type=bc", "-inputs=a", "-outputs=o",
                                           "-targets=" + HOST, "-bundle-align", value])

    def test_value_spellings_are_equivalent(self):
        # The separate-value form takes the next argument whatever it looks like.
        for args in (["--type=a", "--inputs=x", "-outputs=o,p", "-targets=" + HOST],
                     ["-type", "a", "-inputs", "x", "-outputs", "o,p", "-targets", HOST]):
            with self.subTest(args=args):
                self.assert_rejected(args, "Archive files are only supported for unbundling")
        self.assert_rejected(["-type", "-list", "-inputs=a", "-outputs=o", "-targets=bar"],
                             "invalid target 'bar', unknown offloading kind 'bar', unknown "
                             "target triple ''")


class HostileArguments(CliTestCase):
    def assert_survives(self, args):
        """Exit 0, or exit 1 with exactly one error line; never a signal."""
        result = self.run_tool(args)
        self.assertIn(result.returncode, (0, 1), result.stderr[:300])
        if result.returncode == 1:
            self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr[:300])
            self.assertTrue(result.stderr.startswith(TOOL.encode() + b": error: "))
        return result

    def test_odd_target_lists(self):
        cases = [
            (["-targets=a,,b"], "invalid target 'a', unknown offloading kind 'a', unknown "
                                "target triple ''"),
            (["-targets=,"], "invalid target '', unknown offloading kind '', unknown target "
                             "triple ''"),
            (["-targets=" + HOST + ","], "invalid target '', unknown offloading kind '', "
                                         "unknown target triple ''"),
            (["-targets=" + HOST, "-targets="], "invalid target '', unknown offloading kind "
                                                "'', unknown target triple ''"),
        ]
        for targets, message in cases:
            count = sum(t.count(",") + 1 for t in targets)
            args = ["-type=bc", "-outputs=o", "-inputs=" + ",".join(["i"] * count)] + targets
            with self.subTest(args=args):
                self.assert_rejected(args, message)

    def test_empty_arguments(self):
        self.assert_rejected(["-type=", "-inputs=", "-outputs=", "-targets="],
                             "invalid target '', unknown offloading kind '', unknown target "
                             "triple ''")
        self.assert_survives(["", ""])
        self.assert_survives(["-type", "", "-inputs", "", "-list"])

    def test_non_utf8_bytes(self):
        bad = b"\xff\xfe\x80-x86_64-unknown-linux-gnu"
        result = self.run_tool([b"-type=bc", b"-inputs=a", b"-outputs=o", b"-targets=" + bad])
        self.assertEqual(result.stderr, TOOL.encode() + b": error: invalid target '" + bad +
                         b"', unknown offloading kind '\xff\xfe\x80'\n")
        self.assertEqual(result.returncode, 1)
        self.assert_survives([b"-\xff", b"-type=bc"])
        self.assert_survives([b"-type=\xc3\x28", b"-inputs=\xff", b"-list"])

    def test_one_mebibyte_value(self):
        # Linux caps one argument at 128 KiB (MAX_ARG_STRLEN), so a mebibyte of value
        # arrives as the largest single arguments plus sixteen occurrences of a list option.
        largest = "x" * (128 * 1024 - len("-targets=host-") - 1)
        result = self.assert_survives(["-type=bc", "-inputs=a", "-outputs=o",
                                       "-targets=host-" + largest])
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.endswith(b", unknown target triple '" +
                                               largest.encode() + b"'\n"))
        self.assert_survives(["-type=" + largest, "-inputs=a", "-list"])
        self.assert_survives(["-bundle-align=" + "9" * len(largest), "-type=bc", "-inputs=a"])
        pieces = ["-inputs=" + ",".join(["y" * 1023] * 64) for _ in range(16)]
        self.assertGreaterEqual(sum(map(len, pieces)), 1 << 20)
        self.assert_rejected(["-type=bc", "-outputs=o", "-targets=" + HOST] + pieces,
                             "number of input files and targets should match in bundling mode")

    def test_five_thousand_targets(self):
        # Short texts keep the list below Linux's 128 KiB limit for one argument.
        targets = ["openmp-i386:%d" % i for i in range(5000)]
        inputs = ",".join("in%d" % i for i in range(5000))
        base = ["-type=bc", "-inputs=" + inputs, "-outputs=o"]
        # All distinct and valid, but no host target.
        self.assert_rejected(base + ["-targets=" + ",".join(targets)],
                             "expecting exactly one host target but got 0")
        # The duplicate is found at the very end.
        self.assert_rejected(base + ["-targets=" + ",".join(targets[:-1] + [targets[0]])],
                             "Duplicate targets are not allowed")
        # One -targets occurrence per value appends just the same.
        self.assert_rejected(base + ["-targets=" + t for t in targets[:-1]] +
                             ["-targets=bar"],
                             "invalid target 'bar', unknown offloading kind 'bar', unknown "
                             "target triple ''")


class OneFilePerOption(CliTestCase):
    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_names_with_commas_round_trip(self):
        self.write("host,1.bc", b"host code")
        self.write("dev,2.bc", b"device code")
        bundled = self.run_tool(["-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                                 "-input=host,1.bc", "-input", "dev,2.bc",
                                 "-output=out,bundle.bc"])
        self.assertEqual((bundled.returncode, bundled.stderr), (0, b""))
        listed = self.run_tool(["-type=bc", "-list", "-input=out,bundle.bc"])
        self.assertEqual(listed.stdout.decode(), "%s\n%s\n" % (HOST, GFX906))
        unbundled = self.run_tool(["-type=bc", "-unbundle", "-input=out,bundle.bc",
                                   "-targets=%s,%s" % (GFX906, HOST), "-output=d,1",
                                   "-output=h,2"])
        self.assertEqual((unbundled.returncode, unbundled.stderr), (0, b""))
        self.assertEqual(self.read("d,1"), b"device code")
        self.assertEqual(self.read("h,2"), b"host code")
        # The same files through the comma lists make the same bundle.
        os.rename(self.path("host,1.bc"), self.path("host1.bc"))
        os.rename(self.path("dev,2.bc"), self.path("dev2.bc"))
        listed = self.run_tool(["-type=bc", "-targets=%s,%s" % (HOST, GFX906),
                                "-inputs=host1.bc,dev2.bc", "-outputs=lists.bc"])
        self.assertEqual(listed.returncode, 0)
        self.assertEqual(self.read("lists.bc"), self.read("out,bundle.bc"))

    def test_checks_count_the_names(self):
        cases = [
            (["-type=bc", "-inputs=a", "-input=b", "-list"],
             "-input and -inputs cannot be used together"),
            (["-type=bc", "-input=b", "-inputs=a", "-list", "-unbundle"],
             "-input and -inputs cannot be used together"),
            (["-type=bc", "-inputs=a", "-outputs=o", "-output=p", "-targets=" + HOST],
             "-output and -outputs cannot be used together"),
            (["-type=bc", "-input=a,b", "-input=c", "-list"],
             "only one input file supported for -list"),
            (["-type=bc", "-input=a", "-list", "-output=o"],
             "-output option is invalid for -list"),
            (["-type=bc", "-input=a", "-targets=" + HOST],
             "for the --outputs option: must be specified at least once!"),
            (["-type=bc", "-input=a,b", "-output=o", "-targets=%s,%s" % (HOST, GFX906)],
             "number of input files and targets should match in bundling mode"),
            (["-type=bc", "-input=a", "-output=o,p", "-output=q", "-targets=" + HOST],
             "only one output file supported in bundling mode"),
            (["-type=bc", "-input=a", "-output=o,p", "-unbundle",
              "-targets=%s,%s" % (HOST, GFX906)],
             "number of output files and targets should match in unbundling mode"),
            (["-type=bc"], "for the -inputs option: must be specified at least once!"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_rejected(args, message)

    def test_input_satisfies_the_parser(self):
        result = self.run_tool(["-h", "-type=bc", "-input=a"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(result.stdout.startswith(b"OVERVIEW: "))
        for name in (b"-input=<string>", b"-output=<string>", b"\n  -v "):
            self.assertIn(name, result.stdout)


class Suggestions(CliTestCase):
    def test_unknown_option_close_to_a_known_one(self):
        full = ["-type=bc", "-inputs=a", "-outputs=o", "-targets=" + HOST]
        cases = [
            ("-targts=x", "-targets"),
            ("-tragets=x", "-targets"),         # two letters swapped count as one edit
            ("-Type=bc", "-type"),
            ("--lsit", "--list"),
            ("-lst", "-list"),
            ("-unbundel", "-unbundle"),
            ("-allow-missing-bundle", "-allow-missing-bundles"),
            ("-bundle-aling=4", "-bundle-align"),
            ("-ouputs=o", "-outputs"),
            ("-hlep", "-help"),
            ("--verison", "--version"),
            ("-##", None),                      # too short to guess at
            ("-ls", None),
            ("-bogus", None),
            ("-typesetting", None),
            ("-=x", None),
        ]
        for arg, near in cases:
            message = "unknown command line argument '%s'; try '%s --help'" % (arg, TOOL)
            if near is not None:
                message += "; did you mean '%s'?" % near
            with self.subTest(arg=arg):
                self.assert_rejected(full + [arg], message)

    def test_hidden_options_are_not_suggested(self):
        # -h is hidden; "-hh" is one edit from it but nothing visible is close.
        self.assert_rejected(["-type=bc", "-inputs=a", "-hh"],
                             "unknown command line argument '-hh'; try '%s --help'" % TOOL)


class ResponseFiles(CliTestCase):
    def write(self, name, text):
        return super().write(name, text if isinstance(text, bytes) else text.encode())

    def test_same_result_as_the_arguments_themselves(self):
        # Names with blanks, quotes and backslashes, a nested file, and @file in the middle.
        names = ["in one.bc", "it's.bc", "back\\slash.bc"]
        for i, name in enumerate(names):
            self.write(name, b"device %d\n" % i)
        targets = [HOST, GFX906, GFX908]
        self.write("targets.rsp", "-targets=%s\n-targets '%s'\n\"-targets=%s\"\n" % tuple(targets))
        self.write("args.rsp", "-type bc\n@targets.rsp\n"
                               "-inputs='in one.bc' -inputs \"it's.bc\" -inputs=back\\\\slash.bc\n")
        direct = self.run_tool(["-type=bc", "-outputs=direct.out"] +
                               ["-targets=" + t for t in targets] +
                               ["-inputs=" + n for n in names])
        self.assertEqual((direct.returncode, direct.stderr), (0, b""))
        through = self.run_tool(["-outputs=through.out", "@args.rsp"])
        self.assertEqual((through.returncode, through.stderr), (0, b""))
        with open(self.path("direct.out"), "rb") as a, open(self.path("through.out"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_a_value_may_come_from_a_response_file(self):
        self.write("type.rsp", "a")
        self.write("lib.a", b"!<arch>\n")
        result = self.run_tool(["-type", "@type.rsp", "-inputs=lib.a", "-outputs=o,p",
                                "-targets=" + HOST])
        self.assertEqual(result.stderr.decode(), "%s: error: Archive files are only supported "
                         "for unbundling\n" % TOOL)

    def test_names_that_cannot_be_opened_stay_literal(self):
        result = self.run_tool(["-type=bc", "-inputs=a", "-list", "@absent.rsp"])
        self.assertEqual(result.stderr.decode(), "%s: error: unexpected positional argument "
                         "'@absent.rsp' (this tool takes options only)\n" % TOOL)
        self.assertEqual(result.returncode, 1)

    def test_unusable_response_files(self):
        os.mkdir(self.path("adir"))
        self.write("self.rsp", "-list @self.rsp")
        self.write("nul.rsp", b"-list\0-unbundle")
        cases = [
            ("@adir", "response file 'adir' is a directory"),
            ("@self.rsp", "response file 'self.rsp' includes itself"),
            ("@nul.rsp", "response file 'nul.rsp' holds a NUL byte"),
        ]
        for arg, message in cases:
            with self.subTest(arg=arg):
                result = self.run_tool(["-type=bc", "-inputs=a", arg])
                self.assertEqual(result.stderr.decode(), "%s: error: %s\n" % (TOOL, message))
                self.assertEqual((result.returncode, result.stdout), (1, b""))

    def test_files_that_expand_without_end_fail_at_once(self):
        # Five files of 1.8 KB, each naming the next 100 times, stand for 10^10 arguments;
        # with blanks in the last, for nothing but ten million reads. Both programs stop at
        # a bound, naming the file that crossed it.
        for i in range(1, 5):
            self.write("f%d" % i, " ".join(["@f%d" % (i + 1)] * 100))
            self.write("g%d" % i, " ".join(["@g%d" % (i + 1)] * 100))
        self.write("f5", " ".join(["x"] * 100))
        self.write("g5", " " * 200)
        cases = [
            ("@f1", "response file 'f5' takes the command line beyond 1048576 arguments"),
            ("@g1", "response file 'g5' takes the command line beyond 65536 response file "
                    "reads"),
            ("@/dev/zero", "response file '/dev/zero' holds a NUL byte"),
        ]
        for program in (TOOL, OBJCOPY):
            for arg, message in cases:
                with self.subTest(program=program, arg=arg):
                    result = self.run_tool([arg], argv0=program, executable=program)
                    self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                     (1, b"", "%s: error: %s\n" % (program, message)))

    def test_hundred_thousand_targets(self):
        # Far beyond what one command line can carry; every target is parsed and checked.
        count = 100000
        targets = ["openmp-x86_64-pc-linux-gnu:%d" % i for i in range(count)]
        self.write("many.rsp", "-type=bc -outputs=o\n" +
                   "".join("-inputs=in%d -targets=%s\n" % (i, t) for i, t in enumerate(targets)))
        result = self.run_tool(["@many.rsp"])
        self.assertEqual(result.stderr.decode(),
                         "%s: error: expecting exactly one host target but got 0\n" % TOOL)
        self.write("dup.rsp", "-type=bc -outputs=o -inputs=" + ",".join(["i"] * (count + 1)) +
                   " -targets=" + ",".join(targets + [targets[-1]]))
        result = self.run_tool(["@dup.rsp"])
        self.assertEqual(result.stderr.decode(),
                         "%s: error: Duplicate targets are not allowed\n" % TOOL)


class Colour(CliTestCase):
    LABEL = b"\033[1;31merror: \033[0m"

    def run_on_terminal(self, env_changes):
        """The tool's error report as a terminal shows it: `script` gives it one."""
        env = dict(os.environ)
        for name, value in env_changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        command = "%s -type=bc -inputs=a -bogus" % TOOL
        result = subprocess.run(["script", "-q", "-e", "-c", command, "/dev/null"], env=env,
                                cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(b"unknown command line argument '-bogus'", result.stdout)
        return result.stdout

    def test_colour_only_where_it_is_wanted(self):
        cases = [
            ("a terminal", {"NO_COLOR": None, "TERM": "xterm"}, True),
            ("no TERM at all", {"NO_COLOR": None, "TERM": None}, True),
            ("NO_COLOR set", {"NO_COLOR": "1", "TERM": "xterm"}, False),
            ("NO_COLOR set but empty", {"NO_COLOR": "", "TERM": "xterm"}, True),
            ("a dumb terminal", {"NO_COLOR": None, "TERM": "dumb"}, False),
        ]
        for label, env, coloured in cases:
            with self.subTest(label):
                shown = self.run_on_terminal(env)
                if coloured:
                    self.assertIn(b": " + self.LABEL + b"unknown command", shown)
                else:
                    self.assertNotIn(b"\033[", shown)
                    self.assertIn(b": error: unknown command", shown)

    def test_no_colour_into_a_pipe(self):
        env = dict(os.environ, TERM="xterm")
        env.pop("NO_COLOR", None)
        result = self.run_tool(["-type=bc", "-inputs=a", "-bogus"], env=env)
        self.assertEqual(result.stderr.decode(), "%s: error: unknown command line argument "
                         "'-bogus'; try '%s --help'\n" % (TOOL, TOOL))


if __name__ == "__main__":
    unittest.main()
