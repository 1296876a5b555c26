#!/usr/bin/env python3
"""End-to-end tests of quox-objcopy against the GNU binutils.

quox-objcopy adds sections to a copy of an ELF object. Its output must be an object that
the GNU tools accept without a warning and that links like the input: readelf shows the
added sections with the same names, types, flags and contents that GNU objcopy gives for
the same arguments, gcc links the output into a program that runs, strip and objcopy can
process it, and executables keep their program headers. Inputs are made by gcc and GNU as
(64-bit and `as --32`), and big-endian objects are built here byte by byte (GNU objcopy
handles them through its generic elf64-big / elf32-big targets).

Run as: python3 tests/test_objcopy.py --bin-dir <build>/bin
"""

import os
import re
import struct
import subprocess
import unittest


from e2e import BIN_DIR, OBJCOPY, WorkDirTestCase  # takes --bin-dir out of sys.argv
BUNDLE_MAGIC = "__BRAMO_OFFLOAD_BUNDLE__"

C_SOURCE = """
int counter = 41;
int bump(void) { return ++counter; }
"""
MAIN_SOURCE = """
int bump(void);
int main(void) { return bump() == 42 ? 0 : 1; }
"""
ASM32_SOURCE = """
.text
.globl value32
value32:
    movl $7, %eax
    ret
.data
.long 1, 2, 3
"""


def build_elf(is64, big_endian, machine):
    """A relocatable ELF file with .text, .data and .shstrtab, in any class and byte order."""
    end = ">" if big_endian else "<"
    word = "Q" if is64 else "I"
    header_size = 64 if is64 else 52
    entry_size = 64 if is64 else 40
    sections = [(".text", 1, 6, b"\x60\x00\x00\x00" * 3), (".data", 1, 3, b"DATA")]
    names = b"\0"
    offsets = []
    body = b""
    for name, _, _, contents in sections:
        offsets.append(len(names))
        names += name.encode() + b"\0"
    offsets.append(len(names))
    names += b".shstrtab\0"
    layout = []
    cursor = header_size
    for _, _, _, contents in sections:
        layout.append(cursor)
        body += contents
        cursor += len(contents)
    layout.append(cursor)
    body += names
    cursor += len(names)
    pad = (-cursor) % 8
    body += b"\0" * pad
    shoff = cursor + pad
    count = len(sections) + 2
    ident = b"\x7fELF" + bytes([2 if is64 else 1, 2 if big_endian else 1, 1]) + b"\0" * 9
    fields = struct.pack(end + "HHI" + word * 3 + "IHHHHHH", 1, machine, 1, 0, 0, shoff, 0,
                         header_size, 0, 0, entry_size, count, count - 1)
    table = b"\0" * entry_size
    records = [(offsets[i], sections[i][1], sections[i][2], layout[i], len(sections[i][3]))
               for i in range(len(sections))]
    records.append((offsets[-1], 3, 0, layout[-1], len(names)))
    for name, kind, flags, offset, size in records:
        table += struct.pack(end + "II" + word * 4 + "II" + word * 2, name, kind, flags, 0,
                             offset, size, 0, 0, 1, 0)
    return ident + fields + body + table


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, **kwargs)


def section_rows(path):
    """readelf -S -W as {name: (type, flags, size)} and the names in order; fails on warnings."""
    result = run(["readelf", "-S", "-W", path], text=True)
    if result.returncode != 0 or result.stderr:
        raise AssertionError("readelf complains about %s: %s" % (path, result.stderr))
    rows = {}
    order = []
    pattern = re.compile(r"^\s*\[\s*(\d+)\]\s(.*)$")
    for line in result.stdout.splitlines():
        match = pattern.match(line)
        if not match:
            continue
        rest = match.group(2)
        # Name (may be empty or contain spaces), then type, address, offset, size, ES,
        # optional flags, Lk, Inf, Al.
        fields = re.match(r"^(.*?)\s+(\S+)\s+([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) "
                          r"([0-9a-f]{2}) +([A-Za-z]*) +(\d+) +(\d+) +(\d+)$", rest)
        if not fields:
            raise AssertionError("cannot parse readelf line: %r" % line)
        name = fields.group(1).strip()
        order.append(name)
        rows[name] = (fields.group(2), fields.group(7), int(fields.group(5), 16))
    return rows, order


class ObjcopyTestCase(WorkDirTestCase):
    def gcc(self, *args):
        result = run(["gcc"] + list(args), cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)

    def host_object(self):
        self.write("host.c", C_SOURCE.encode())
        self.gcc("-c", "-o", "host.o", "host.c")
        return self.path("host.o")

    def dump_section(self, path, name, gnu_input=()):
        """The contents of section `name` as GNU objcopy extracts them."""
        out = self.path("dump.bin")
        if os.path.exists(out):
            os.unlink(out)
        result = run(["objcopy"] + list(gnu_input) +
                     ["--dump-section", name + "=" + out, path, self.path("dump.o")])
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.read(out)

    def quox(self, *args):
        return run([OBJCOPY] + list(args), cwd=self.dir)


class AgainstGnuObjcopy(ObjcopyTestCase):
    FLAG_CASES = [
        ("readonly,exclude", "E"),
        ("readonly", ""),
        ("alloc", "WA"),
        ("code,readonly,alloc", "AX"),
        ("contents", "W"),
        ("exclude", "WE"),
        (None, ""),
    ]

    def inputs(self):
        host = self.host_object()
        self.write("b.s", ASM32_SOURCE.encode())
        result = run(["as", "--32", "-o", self.path("b32.o"), self.path("b.s")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.gcc("-shared", "-fPIC", "-o", "lib.so", "host.c")
        # GNU objcopy reads the hand-made files through its generic targets, named here
        # because more than one of its targets would take them.
        return [
            ("gcc -c", host, []),
            ("as --32", self.path("b32.o"), []),
            ("shared object", self.path("lib.so"), []),
            ("ELF64 big-endian", self.write("be64.o", build_elf(True, True, 21)),
             ["-I", "elf64-big"]),
            ("ELF32 big-endian", self.write("be32.o", build_elf(False, True, 20)),
             ["-I", "elf32-big"]),
            ("ELF32 little-endian, made here", self.write("le32.o", build_elf(False, False, 3)),
             ["-I", "elf32-little"]),
        ]

    def test_same_sections_as_gnu_objcopy(self):
        contents = []
        args = []
        for i, (flags, _) in enumerate(self.FLAG_CASES):
            data = bytes((i * 37 + k) % 256 for k in range(1 + i * 13))
            file = self.write("section%d.bin" % i, data)
            contents.append(data)
            name = BUNDLE_MAGIC + "target-%d" % i
            args.append("--add-section=%s=%s" % (name, file))
            if flags is not None:
                args.append("--set-section-flags=%s=%s" % (name, flags))
        for label, source, gnu_input in self.inputs():
            with self.subTest(input=label):
                ours, gnus = self.path("ours.o"), self.path("gnu.o")
                result = self.quox(*args, "--", source, ours)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                gnu = run(["objcopy"] + gnu_input + args + [source, gnus])
                self.assertEqual(gnu.returncode, 0, gnu.stderr)

                our_rows, our_order = section_rows(ours)
                gnu_rows, _ = section_rows(gnus)
                input_rows, input_order = section_rows(source)
                added = [BUNDLE_MAGIC + "target-%d" % i for i in range(len(self.FLAG_CASES))]
                self.assertEqual(our_order, input_order + added,
                                 "existing sections keep their places; new ones follow")
                for name in input_order:
                    self.assertEqual(our_rows[name][0:2], input_rows[name][0:2], name)
                for i, name in enumerate(added):
                    self.assertEqual(our_rows[name], gnu_rows[name], name)
                    self.assertEqual(our_rows[name],
                                     ("PROGBITS", self.FLAG_CASES[i][1], len(contents[i])), name)
                    self.assertEqual(self.dump_section(ours, name, gnu_input), contents[i], name)
                check = run(["readelf", "-a", "-W", ours], text=True)
                self.assertEqual(check.stderr, "", "readelf -a warns about our output")

    def test_output_is_deterministic_and_keeps_the_input_bytes(self):
        host = self.host_object()
        data = self.write("dev.bin", b"device code")
        args = ["--add-section=.dev=" + data, "--set-section-flags=.dev=readonly,exclude", host]
        self.assertEqual(self.quox(*args, self.path("one.o")).returncode, 0)
        self.assertEqual(self.quox(*args, self.path("two.o")).returncode, 0)
        one = self.read(self.path("one.o"))
        self.assertEqual(one, self.read(self.path("two.o")))
        original = self.read(host)
        self.assertEqual(one[64:len(original)], original[64:])


class UsableOutput(ObjcopyTestCase):
    def bundled_host(self):
        host = self.host_object()
        device = self.write("dev.bin", b"\x7fELF pretend device code")
        placeholder = self.write("host.tmp", b"\0")
        out = self.path("bundled.o")
        result = self.quox(
            "--add-section=%shost-x86_64-unknown-linux-gnu=%s" % (BUNDLE_MAGIC, placeholder),
            "--set-section-flags=%shost-x86_64-unknown-linux-gnu=readonly,exclude" % BUNDLE_MAGIC,
            "--add-section=%ship-amdgcn-amd-amdhsa-gfx906=%s" % (BUNDLE_MAGIC, device),
            "--set-section-flags=%ship-amdgcn-amd-amdhsa-gfx906=readonly,exclude" % BUNDLE_MAGIC,
            "--", host, out)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return out

    def test_links_into_a_program_that_runs(self):
        bundled = self.bundled_host()
        self.write("main.c", MAIN_SOURCE.encode())
        self.gcc("-o", "program", "main.c", bundled)
        self.assertEqual(run([self.path("program")]).returncode, 0)
        self.assertNotIn(BUNDLE_MAGIC.encode(), self.read(self.path("program")),
                         "excluded sections do not reach the program")

    def test_strip_and_objcopy_process_it(self):
        bundled = self.bundled_host()
        for tool in (["strip", "-o", self.path("stripped.o")],
                     ["objcopy", "--remove-section=.comment"],
                     ["objcopy", "-O", "elf64-x86-64"]):
            with self.subTest(tool=tool[0]):
                args = tool + [bundled] + ([self.path("copy.o")] if tool[0] == "objcopy" else [])
                result = run(args, text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
        rows, _ = section_rows(self.path("copy.o"))
        self.assertEqual(rows[BUNDLE_MAGIC + "hip-amdgcn-amd-amdhsa-gfx906"][1], "E")

    def test_executable_keeps_its_program_headers_and_runs(self):
        self.write("host.c", (C_SOURCE + MAIN_SOURCE.replace("int bump(void);", "")).encode())
        self.gcc("-o", "program", "host.c")
        self.write("extra.bin", b"extra")
        out = self.path("program2")
        result = self.quox("--add-section=.note.extra=" + self.path("extra.bin"),
                           "--set-section-flags=.note.extra=readonly", self.path("program"), out)
        self.assertEqual(result.returncode, 0, result.stderr)
        os.chmod(out, 0o755)
        self.assertEqual(run([out]).returncode, 0)
        segments = [run(["readelf", "-l", "-W", p], text=True).stdout.split("Section to")[0]
                    for p in (self.path("program"), out)]
        self.assertEqual(segments[0], segments[1])


class CommandLineAndFiles(ObjcopyTestCase):
    def test_errors(self):
        host = self.host_object()
        self.write("notelf.o", b"this is not an object file")
        self.write("data.bin", b"data")
        cases = [
            ("missing input", ["--add-section=.x=data.bin", "absent.o", "out.o"],
             "'absent.o': No such file or directory"),
            ("not ELF", ["--add-section=.x=data.bin", "notelf.o", "out.o"],
             "'notelf.o': not an object file"),
            ("missing section file", ["--add-section=.x=nodata.bin", host, "out.o"],
             "'nodata.bin': No such file or directory"),
            ("name without file", ["--add-section=.x", host, "out.o"],
             "bad format for --add-section: '--add-section=.x'"),
            ("empty name", ["--add-section==data.bin", host, "out.o"],
             "bad format for --add-section: '--add-section==data.bin'"),
            ("flags without name", ["--set-section-flags=readonly", host, "out.o"],
             "bad format for --set-section-flags: '--set-section-flags=readonly'"),
            ("unknown flag", ["--add-section=.x=data.bin", "--set-section-flags=.x=bogus", host,
                              "out.o"], "unrecognized section flag 'bogus'"),
            ("flags for a section not added", ["--set-section-flags=.text=readonly", host,
                                               "out.o"], "--set-section-flags names section"),
            # A fault of the command line is found before any file is opened.
            ("flags for a section not added, no file there",
             ["--add-section=.x=nodata.bin", "--set-section-flags=.y=readonly", "absent.o",
              "out.o"], "--set-section-flags names section '.y', which is not being added"),
            ("existing name", ["--add-section=.text=data.bin", host, "out.o"],
             "section '.text' already exists"),
            ("same name twice", ["--add-section=.x=data.bin", "--add-section=.x=data.bin", host,
                                 "out.o"], "section '.x' already exists"),
            ("unknown option", ["--strip-all", host, "out.o"], "unrecognized option '--strip-all'"),
            ("no files", ["--add-section=.x=data.bin"],
             "expected an input file and, optionally, an output file (see --help)"),
            ("three files", [host, "out.o", "more.o"], "unexpected operand 'more.o': expected "
             "an input file and, optionally, an output file (see --help)"),
        ]
        for label, args, message in cases:
            with self.subTest(label):
                result = self.quox(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(OBJCOPY + ": error: "), lines[0])
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(self.path("out.o")))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["data.bin", "host.c", "host.o", "notelf.o"], "no temporary left")

    def test_help_and_version(self):
        listings = []
        for flag in ("--help", "-help", "-h"):
            with self.subTest(flag):
                help_result = self.quox(flag)
                self.assertEqual((help_result.returncode, help_result.stderr), (0, b""))
                self.assertIn(b"--add-section=NAME=FILE", help_result.stdout)
                for line in help_result.stdout.decode().splitlines():
                    self.assertLessEqual(len(line), 80, line)
                listings.append(help_result.stdout)
        self.assertEqual(listings, [listings[0]] * 3)
        version = self.quox("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^quox-objcopy version \d+\.\d+\.\d+\n$")

    def test_section_names_with_equals_and_spaces(self):
        host = self.host_object()
        self.write("a=b.bin", b"AB")
        name = BUNDLE_MAGIC + "openmp-x86_64-pc-linux-gnu:x=1 y"
        result = self.quox("--add-section=%s=a=b.bin" % name,
                           "--set-section-flags=%s=readonly,exclude" % name, host, "out.o")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows, _ = section_rows(self.path("out.o"))
        self.assertEqual(rows[name], ("PROGBITS", "E", 2))
        # Without flags to pair with, the first "=" ends the name, as in GNU objcopy.
        result = self.quox("--add-section=.p=q=a=b.bin", host, "out2.o")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, OBJCOPY.encode() +
                         b": error: 'q=a=b.bin': No such file or directory\n")

    def test_outputs(self):
        host = self.host_object()
        data = self.write("data.bin", b"data")
        add = "--add-section=.x=" + data
        # An existing output is replaced; a hard link to it keeps the old bytes.
        self.write("out.o", b"old")
        os.link(self.path("out.o"), self.path("old-link"))
        self.assertEqual(self.quox(add, host, "out.o").returncode, 0)
        self.assertEqual(self.read(self.path("old-link")), b"old")
        self.assertEqual(self.dump_section(self.path("out.o"), ".x"), b"data")
        # One file: the input is replaced.
        self.write("inplace.o", self.read(host))
        self.assertEqual(self.quox(add, "inplace.o").returncode, 0)
        self.assertEqual(self.dump_section(self.path("inplace.o"), ".x"), b"data")
        # A symbolic link to the input as the output is written through, from a copy.
        os.symlink("linked.o", self.path("link.o"))
        self.write("linked.o", self.read(host))
        self.assertEqual(self.quox(add, "linked.o", "link.o").returncode, 0)
        self.assertTrue(os.path.islink(self.path("link.o")))
        self.assertEqual(self.dump_section(self.path("linked.o"), ".x"), b"data")
        # Devices.
        self.assertEqual(self.quox(add, host, "/dev/null").returncode, 0)
        full = self.quox(add, host, "/dev/full")
        self.assertEqual(full.returncode, 1)
        self.assertEqual(full.stderr,
                         OBJCOPY.encode() + b": error: '/dev/full': No space left on device\n")
        missing_dir = self.quox(add, host, "nodir/out.o")
        self.assertEqual(missing_dir.returncode, 1)
        self.assertIn(b"'nodir/out.o'", missing_dir.stderr)

    def test_large_inputs_in_every_output_mode(self):
        # Inputs this large are mapped and copied from their files; an output that is one of
        # them must still get its old bytes, and a link to it is written through.
        self.write("big.s", b".data\n.fill 700001,1,0x5a\n.text\nret\n")
        result = run(["as", "-o", self.path("big.o"), self.path("big.s")])
        self.assertEqual(result.returncode, 0, result.stderr)
        original = self.read(self.path("big.o"))
        data = os.urandom(600007)
        self.write("data.bin", data)
        modes = [
            ("a new file", ["big.o", "out.o"], "out.o"),
            ("the input replaced", ["copy.o"], "copy.o"),
            ("a link to the input", ["copy.o", "link.o"], "copy.o"),
            ("a link to the section file", ["big.o", "datalink"], "data.bin"),
        ]
        for label, files, result_file in modes:
            with self.subTest(label):
                self.write("copy.o", original)
                self.write("data.bin", data)
                for link, target in (("link.o", "copy.o"), ("datalink", "data.bin")):
                    if os.path.lexists(self.path(link)):
                        os.unlink(self.path(link))
                    os.symlink(target, self.path(link))
                result = self.quox("--add-section=.dev=data.bin",
                                   "--set-section-flags=.dev=readonly,exclude", *files)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                out = self.read(self.path(result_file))
                self.assertEqual(out[64:len(original)], original[64:])
                self.assertEqual(out[len(original):len(original) + len(data)], data)
                self.assertEqual(self.dump_section(self.path(result_file), ".dev"), data)
                self.assertEqual(section_rows(self.path(result_file))[0][".dev"],
                                 ("PROGBITS", "E", len(data)))

    def test_many_sections_use_extended_numbering(self):
        host = self.host_object()
        self.write("d.bin", b"z")
        count = 65300
        # A name relative to the working directory keeps the command lines short.
        args = ["--add-section=s%d=d.bin" % i for i in range(count)]
        # Too many arguments for one command line on some systems: split across two runs.
        half = count // 2
        self.assertEqual(self.quox(*args[:half], host, "half.o").returncode, 0)
        self.assertEqual(self.quox(*args[half:], "half.o", "full.o").returncode, 0)
        header = run(["readelf", "-h", "-W", self.path("full.o")], text=True)
        self.assertEqual(header.stderr, "")
        total = run(["readelf", "-S", "-W", self.path("full.o")], text=True)
        self.assertEqual(total.stderr, "")
        before = run(["readelf", "-h", self.path("host.o")], text=True).stdout
        existing = int(re.search(r"Number of section headers:\s+(\d+)", before).group(1))
        self.assertIn("Number of section headers:         0 (%d)" % (count + existing),
                      header.stdout)
        self.assertIn("s%d " % (count - 1), total.stdout)
        self.write("main.c", MAIN_SOURCE.encode())
        self.gcc("-o", "program", "main.c", "full.o")
        self.assertEqual(run([self.path("program")]).returncode, 0)


class ResponseFilesAndProgramName(ObjcopyTestCase):
    def test_response_file_read_as_gnu_objcopy_reads_it(self):
        host = self.host_object()
        self.write("data one.bin", b"first")
        self.write("it's.bin", b"second")
        self.write("flags.rsp", b"--set-section-flags 'sec one=readonly,exclude'\n"
                                b"--set-section-flags=sec\\ two=readonly\n")
        self.write("args.rsp", b"--add-section \"sec one=data one.bin\"\n"
                               b"--add-section=sec\\ two=it\\'s.bin\n@flags.rsp\n")
        for program, out in (("objcopy", "gnu.o"), (OBJCOPY, "quox.o")):
            result = run([program, "@args.rsp", host, out], cwd=self.dir)
            self.assertEqual((result.returncode, result.stderr), (0, b""), program)
        gnu, _ = section_rows(self.path("gnu.o"))
        quox, _ = section_rows(self.path("quox.o"))
        for name in ("sec one", "sec two"):
            self.assertEqual(quox[name], gnu[name], name)
            self.assertEqual(self.dump_section(self.path("quox.o"), name),
                             self.dump_section(self.path("gnu.o"), name))
        # The same arguments given directly make the same bytes.
        direct = self.quox("--add-section=sec one=data one.bin", "--add-section=sec two=it's.bin",
                           "--set-section-flags=sec one=readonly,exclude",
                           "--set-section-flags=sec two=readonly", host, "direct.o")
        self.assertEqual((direct.returncode, direct.stderr), (0, b""))
        self.assertEqual(self.read(self.path("direct.o")), self.read(self.path("quox.o")))

    def test_response_file_errors(self):
        host = self.host_object()
        self.write("loop.rsp", b"@loop.rsp")
        result = self.quox("@loop.rsp", host, "out.o")
        self.assertEqual((result.returncode, result.stderr),
                         (1, OBJCOPY.encode() + b": error: response file 'loop.rsp' includes "
                                                b"itself\n"))
        # A name that cannot be opened is an ordinary file name, as for GNU objcopy.
        result = self.quox("@absent", "out.o")
        self.assertEqual((result.returncode, result.stderr),
                         (1, OBJCOPY.encode() + b": error: '@absent': No such file or "
                                                b"directory\n"))
        self.assertFalse(os.path.exists(self.path("out.o")))

    def test_sixty_five_thousand_sections_in_one_run(self):
        # More than one command line can carry: the bundler hands such lists over this way.
        host = self.host_object()
        self.write("d.bin", b"z")
        count = 65300
        self.write("many.rsp", "".join(
            "--add-section=%ss%d=d.bin\n--set-section-flags=%ss%d=readonly,exclude\n"
            % (BUNDLE_MAGIC, i, BUNDLE_MAGIC, i) for i in range(count)).encode())
        result = self.quox("@many.rsp", host, "out.o")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        rows, order = section_rows(self.path("out.o"))
        added = [name for name in order if name.startswith(BUNDLE_MAGIC)]
        self.assertEqual(added, ["%ss%d" % (BUNDLE_MAGIC, i) for i in range(count)])
        self.assertEqual(rows[BUNDLE_MAGIC + "s0"], ("PROGBITS", "E", 1))

    def test_error_lines_start_with_argv0(self):
        name = os.path.basename(OBJCOPY)
        cases = [
            ("absolute path", [OBJCOPY], None, None),
            ("relative path", ["./" + name], BIN_DIR, None),
            ("bare name through PATH", [name], None,
             dict(os.environ, PATH=BIN_DIR + os.pathsep + os.environ.get("PATH", ""))),
            ("any text at all", ["some name"], None, None),
        ]
        for label, argv0, cwd, env in cases:
            with self.subTest(label):
                result = subprocess.run(argv0 + ["--bogus", "in.o"], capture_output=True,
                                        executable=None if env or cwd else OBJCOPY,
                                        cwd=cwd or self.dir, env=env)
                self.assertEqual(result.stderr.decode(),
                                 "%s: error: unrecognized option '--bogus'\n" % argv0[0])
                self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
