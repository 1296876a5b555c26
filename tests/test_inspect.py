#!/usr/bin/env python3
"""End-to-end tests of the detailed listings (-list-format=table|json) and of -verify.

Every fixture is made here byte for byte or by the tool itself from such bytes, so that the
golden outputs below hold on any machine: code objects are small ELF headers, bit code and
SPIR-V magic numbers and text; the host object is a minimal ELF relocatable file built here
and bundled by the tool through quox-objcopy; archives are written here in the GNU layout;
compressed envelopes are a header built here around a frame of the zstd program. GNU readelf
is the peer that confirms where the object bundle's sections lie. The JSON document is
parsed by Python's json module and compared field by field. -verify runs over a table of
damaged inputs, each of which must be named, and sound inputs, which must pass in silence.

Run as: python3 tests/test_inspect.py --bin-dir <build>/bin
"""

import json
import os
import struct
import subprocess
import unittest

from e2e import GFX906, HOST, TOOL, WorkDirTestCase, binary_bundle, text_bundle

GFX90A_FEATURES = "hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-"
GFX1030 = "hip-amdgcn-amd-amdhsa-gfx1030"
SM70 = "openmp-nvptx64-nvidia-cuda-sm_70"
MAGIC = b"__BRAMO_OFFLOAD_BUNDLE__"
# XXH3-64 with seed 0 of no bytes, the algorithm's published value: a check of the hash that
# does not depend on this tool.
XXH3_OF_NOTHING = "2d06800538d394c2"
ENVELOPE_MAGIC = b"\x89BRAMOZ\n"


def elf_header(elf_class=2, data=1, elf_type=1, machine=62, tail=b""):
    """The first bytes of an ELF file: identification, then e_type and e_machine."""
    order = "<" if data == 1 else ">"
    ident = b"\x7fELF" + bytes([elf_class, data, 1]) + b"\0" * 9
    return ident + struct.pack(order + "HH", elf_type, machine) + tail


def relocatable_object():
    """A minimal ELF64 x86-64 relocatable file: a null section, .text and .shstrtab."""
    text = b"\xc3"
    names = b"\0.text\0.shstrtab\0"
    body = text + names
    shoff = 64 + len(body)
    shoff += (8 - shoff % 8) % 8
    header = (b"\x7fELF\x02\x01\x01" + b"\0" * 9 +
              struct.pack("<HHIQQQIHHHHHH", 1, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64, 3, 2))

    def section(name, sh_type, flags, offset, size, align):
        return struct.pack("<IIQQQQIIQQ", name, sh_type, flags, 0, offset, size, 0, 0, align, 0)

    out = header + body
    out += b"\0" * (shoff - len(out))
    out += section(0, 0, 0, 0, 0, 0)
    out += section(1, 1, 6, 64, len(text), 1)
    out += section(7, 3, 0, 64 + len(text), len(names), 1)
    return out


def gnu_archive(members):
    """A GNU archive of (name, bytes) members with short names, time stamps and owners 0."""
    out = b"!<arch>\n"
    for name, data in members:
        out += ((name + "/").encode().ljust(16) + b"0".ljust(12) + b"0".ljust(6) +
                b"0".ljust(6) + b"644".ljust(8) + str(len(data)).encode().ljust(10) + b"`\n")
        out += data + (b"\n" if len(data) % 2 else b"")
    return out


def zstd_frame(data):
    result = subprocess.run(["zstd", "-q", "-c", "--no-check", "-3"], input=data,
                            capture_output=True, check=True)
    return result.stdout


def envelope(contents, content_hash, frame=None, total_delta=0, size_delta=0):
    """A compressed envelope of `contents` whose XXH3-64 is `content_hash` (a hex text)."""
    frame = zstd_frame(contents) if frame is None else frame
    total = 40 + len(frame) + total_delta
    return (ENVELOPE_MAGIC + struct.pack("<IIQQQ", 1, 1, total, len(contents) + size_delta,
                                         int(content_hash, 16)) + frame)


# Payloads, one of every kind the listing tells apart.
PAYLOADS = {
    "elf-host": elf_header(2, 1, 1, 62, b"host object"),
    "elf-amdgpu": elf_header(2, 1, 3, 224, b"gfx906 code"),
    "elf-be32": elf_header(1, 2, 2, 20, b"powerpc program"),
    "bitcode": b"BC\xc0\xde\x35\x14\x00\x00",
    "wrapped-bitcode": b"\xde\xc0\x17\x0b\x00\x00\x00\x00\x14\x00\x00\x00BC\xc0\xde",
    "spirv": b"\x03\x02\x23\x07\x00\x00\x01\x00",
    "archive": b"!<arch>\n",
    "text": b"int main(void) { return 0; }\n",
    "other": b"\x00\x01\x02\x03",
    "empty": b"",
}


class InspectTestCase(WorkDirTestCase):
    def setUp(self):
        super().setUp()
        for name, data in PAYLOADS.items():
            self.write(name + ".bin", data)

    def make_binary(self, name="bundle.bc"):
        data = self.bundle("bc", name, [(t, n + ".bin") for t, n in BINARY_ENTRIES])
        # The layout the golden offsets stand for, built independently.
        self.assertEqual(data, binary_bundle([(t, PAYLOADS[n]) for t, n in BINARY_ENTRIES]))
        return data

    def make_object(self):
        self.write("host.o", relocatable_object())
        self.write("device.o", PAYLOADS["elf-amdgpu"])
        return self.bundle("o", "bundle.o", [(HOST, "host.o"), (GFX906, "device.o")])

    def run_tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True, cwd=self.dir)

    def listing(self, file_type, name, list_format):
        result = self.run_tool("-list", "-list-format=" + list_format, "-type=" + file_type,
                               "-inputs=" + name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout.decode()

    def document(self, file_type, name):
        text = self.listing(file_type, name, "json")
        document = json.loads(text)
        # Written piece by piece, the document still reads as one dump with an indent of 2.
        self.assertEqual(text, json.dumps(document, indent=2, ensure_ascii=False) + "\n")
        return document

    def bundle(self, file_type, output, entries):
        """Bundles (target, file name) entries with the tool into `output`."""
        for target, name in entries:
            self.assertTrue(os.path.exists(self.path(name)), name)
        result = self.run_tool("-type=" + file_type, "-targets=" + ",".join(t for t, _ in entries),
                               "-inputs=" + ",".join(n for _, n in entries), "-outputs=" + output)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.read(output)

    def hash_of(self, data):
        """The tool's XXH3-64 of `data`, read from the listing of a bundle that holds it."""
        self.write("hashed.bin", data)
        self.bundle("bc", "hashed.bc", [(HOST, "hashed.bin")])
        return self.document("bc", "hashed.bc")["bundles"][0]["xxh3"]


BINARY_ENTRIES = [(HOST, "elf-host"), (GFX906, "elf-amdgpu"), (GFX90A_FEATURES, "bitcode"),
                  (GFX1030, "spirv"), (SM70, "empty")]

BINARY_TABLE = """\
OFFSET SIZE  PAYLOAD              XXH3-64           ID
   314   31  elf64-le x86-64 rel  0a5a82612280f8e2  host-x86_64-unknown-linux-gnu
    kind host, triple x86_64-unknown-linux-gnu
   345   31  elf64-le amdgpu dyn  8995568cada5b124  hip-amdgcn-amd-amdhsa-gfx906
    kind hip, triple amdgcn-amd-amdhsa, processor gfx906
   376    8  bitcode              0f00a9bdc56540e4  hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-
    kind hip, triple amdgcn-amd-amdhsa, processor gfx90a, features sramecc+ xnack-
   384    8  spirv                711a0c6449890971  hip-amdgcn-amd-amdhsa-gfx1030
    kind hip, triple amdgcn-amd-amdhsa, processor gfx1030
   392    0  empty                2d06800538d394c2  openmp-nvptx64-nvidia-cuda-sm_70
    kind openmp, triple nvptx64-nvidia-cuda, processor sm_70
"""


def elf_payload(bits, order, machine, machine_number, elf_type):
    return {"kind": "elf", "class": bits, "byteOrder": order, "machine": machine,
            "elfMachine": machine_number, "type": elf_type}


def bundle_fields(ident, kind, triple, processor, features, offset, size, payload, xxh3,
                  compressed=None, placeholder=False):
    return {"id": ident, "kind": kind, "triple": triple, "processor": processor,
            "features": features, "offset": offset, "size": size, "compressed": compressed,
            "hostPlaceholder": placeholder, "payload": payload, "xxh3": xxh3}


TEXT_TABLE = """\
OFFSET SIZE  PAYLOAD  XXH3-64           ID
    67   18  text     298e1e52878309cb  host-x86_64-unknown-linux-gnu
    kind host, triple x86_64-unknown-linux-gnu
   216   25  text     0146f343184b784e  hip-amdgcn-amd-amdhsa-gfx906
    kind hip, triple amdgcn-amd-amdhsa, processor gfx906
"""

OBJECT_TABLE = """\
OFFSET SIZE  PAYLOAD              XXH3-64           ID
   280    1  elf64-le x86-64 rel  3f7459c01d2e5958  host-x86_64-unknown-linux-gnu
    kind host, triple x86_64-unknown-linux-gnu; host placeholder
   281   31  elf64-le amdgpu dyn  8995568cada5b124  hip-amdgcn-amd-amdhsa-gfx906
    kind hip, triple amdgcn-amd-amdhsa, processor gfx906
"""

ARCHIVE_TABLE = """\
OFFSET SIZE  PAYLOAD              XXH3-64           ID
member bundle.o at byte 8, 760 bytes, object form:
   280    1  elf64-le x86-64 rel  3f7459c01d2e5958  host-x86_64-unknown-linux-gnu
    kind host, triple x86_64-unknown-linux-gnu; host placeholder
   281   31  elf64-le amdgpu dyn  8995568cada5b124  hip-amdgcn-amd-amdhsa-gfx906
    kind hip, triple amdgcn-amd-amdhsa, processor gfx906
member plain.o at byte 828, 280 bytes, object form:
member bundle.bc at byte 1168, 392 bytes, binary form:
   314   31  elf64-le x86-64 rel  0a5a82612280f8e2  host-x86_64-unknown-linux-gnu
    kind host, triple x86_64-unknown-linux-gnu
   345   31  elf64-le amdgpu dyn  8995568cada5b124  hip-amdgcn-amd-amdhsa-gfx906
    kind hip, triple amdgcn-amd-amdhsa, processor gfx906
   376    8  bitcode              0f00a9bdc56540e4  hip-amdgcn-amd-amdhsa-gfx90a:sramecc+:xnack-
    kind hip, triple amdgcn-amd-amdhsa, processor gfx90a, features sramecc+ xnack-
   384    8  spirv                711a0c6449890971  hip-amdgcn-amd-amdhsa-gfx1030
    kind hip, triple amdgcn-amd-amdhsa, processor gfx1030
   392    0  empty                2d06800538d394c2  openmp-nvptx64-nvidia-cuda-sm_70
    kind openmp, triple nvptx64-nvidia-cuda, processor sm_70
"""


class Listings(InspectTestCase):
    def test_plain_listing_is_the_ids_alone(self):
        self.make_binary()
        plain = self.run_tool("-list", "-type=bc", "-inputs=bundle.bc")
        named = self.run_tool("-list", "-list-format=plain", "-type=bc", "-inputs=bundle.bc")
        expected = "".join(t + "\n" for t, _ in BINARY_ENTRIES).encode()
        for result in (plain, named):
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, expected, b""))

    def test_binary_bundle(self):
        self.make_binary()
        self.assertEqual(self.listing("bc", "bundle.bc", "table"), BINARY_TABLE)
        doc = self.document("bc", "bundle.bc")
        self.assertEqual(
            {k: v for k, v in doc.items() if k != "bundles"},
            {"file": "bundle.bc", "type": "bc", "form": "binary", "size": 392, "compressed": None})
        self.assertEqual(doc["bundles"], [
            bundle_fields(HOST, "host", "x86_64-unknown-linux-gnu", None, [], 314, 31,
                          elf_payload(64, "little", "x86-64", 62, "rel"), "0a5a82612280f8e2"),
            bundle_fields(GFX906, "hip", "amdgcn-amd-amdhsa", "gfx906", [], 345, 31,
                          elf_payload(64, "little", "amdgpu", 224, "dyn"), "8995568cada5b124"),
            bundle_fields(GFX90A_FEATURES, "hip", "amdgcn-amd-amdhsa", "gfx90a",
                          ["sramecc+", "xnack-"], 376, 8, {"kind": "bitcode"},
                          "0f00a9bdc56540e4"),
            bundle_fields(GFX1030, "hip", "amdgcn-amd-amdhsa", "gfx1030", [], 384, 8,
                          {"kind": "spirv"}, "711a0c6449890971"),
            bundle_fields(SM70, "openmp", "nvptx64-nvidia-cuda", "sm_70", [], 392, 0,
                          {"kind": "empty"}, XXH3_OF_NOTHING),
        ])

    def test_every_payload_kind(self):
        kinds = {
            "elf-be32": elf_payload(32, "big", "ppc", 20, "exec"),
            "wrapped-bitcode": {"kind": "wrapped-bitcode"},
            "archive": {"kind": "archive"},
            "text": {"kind": "text"},
            "other": {"kind": "other"},
        }
        targets = [HOST] + ["openmp-x86_64-pc-linux-gnu-%d" % i for i in range(len(kinds) - 1)]
        self.bundle("bc", "kinds.bc", [(t, n + ".bin") for t, n in zip(targets, kinds)])
        doc = self.document("bc", "kinds.bc")
        self.assertEqual([b["payload"] for b in doc["bundles"]], list(kinds.values()))

    def test_text_bundle(self):
        self.write("host.s", b"\t.text\nmain:\n\tret\n")
        self.write("device.s", b"\t.amdgcn_target \"gfx906\"\n")
        data = self.bundle("s", "bundle.s", [(HOST, "host.s"), (GFX906, "device.s")])
        self.assertEqual(data, text_bundle([(HOST, self.read("host.s")),
                                            (GFX906, self.read("device.s"))]))
        self.assertEqual(self.listing("s", "bundle.s", "table"), TEXT_TABLE)
        doc = self.document("s", "bundle.s")
        self.assertEqual(doc["form"], "text")
        # Offsets and sizes are those of the contents between the marker lines.
        for bundle, name in zip(doc["bundles"], ("host.s", "device.s")):
            self.assertEqual(data[bundle["offset"]:bundle["offset"] + bundle["size"]],
                             self.read(name))
            self.assertEqual(bundle["payload"], {"kind": "text"})

    def test_object_bundle(self):
        data = self.make_object()
        self.assertEqual(self.listing("o", "bundle.o", "table"), OBJECT_TABLE)
        doc = self.document("o", "bundle.o")
        self.assertEqual(doc["form"], "object")
        host, device = doc["bundles"]
        self.assertTrue(host["hostPlaceholder"])
        self.assertFalse(device["hostPlaceholder"])
        # The host's payload is the whole object, which its placeholder byte stands for.
        self.assertEqual(host["payload"], elf_payload(64, "little", "x86-64", 62, "rel"))
        self.assertEqual(host["xxh3"], self.hash_of(data))
        self.assertEqual(device["payload"], elf_payload(64, "little", "amdgpu", 224, "dyn"))
        # GNU readelf agrees on where the sections lie.
        sections = subprocess.run(["readelf", "-S", "-W", self.path("bundle.o")],
                                  capture_output=True, text=True, check=True).stdout
        for bundle in (host, device):
            line = next(l for l in sections.splitlines() if "BUNDLE__" + bundle["id"] in l)
            fields = line.split("]", 1)[1].split()
            self.assertEqual((int(fields[3], 16), int(fields[4], 16)),
                             (bundle["offset"], bundle["size"]), line)

    def test_archive(self):
        self.make_binary()
        self.make_object()
        self.write("plain.o", relocatable_object())
        self.write("lib.a", gnu_archive([("bundle.o", self.read("bundle.o")),
                                         ("plain.o", self.read("plain.o")),
                                         ("bundle.bc", self.read("bundle.bc"))]))
        self.assertEqual(self.listing("a", "lib.a", "table"), ARCHIVE_TABLE)
        doc = self.document("a", "lib.a")
        self.assertEqual(doc["form"], "archive")
        self.assertEqual([(m["name"], m["offset"], m["form"], len(m["bundles"]))
                          for m in doc["members"]],
                         [("bundle.o", 8, "object", 2), ("plain.o", 828, "object", 0),
                          ("bundle.bc", 1168, "binary", 5)])
        # Each member's bundles are described as in the member's own listing.
        self.assertEqual(doc["members"][2]["bundles"], self.document("bc", "bundle.bc")["bundles"])
        self.assertEqual(doc["members"][0]["bundles"], self.document("o", "bundle.o")["bundles"])
        # Plain -list of an archive stays as it was: nothing.
        plain = self.run_tool("-list", "-type=a", "-inputs=lib.a")
        self.assertEqual((plain.returncode, plain.stdout, plain.stderr), (0, b"", b""))

    def test_compressed_bundles(self):
        inner = self.make_binary()
        whole = envelope(inner, self.hash_of(inner))
        self.write("compressed.bc", whole)
        doc = self.document("bc", "compressed.bc")
        self.assertEqual(doc["compressed"], {"size": len(whole), "uncompressedSize": len(inner)})
        self.assertEqual(doc["size"], len(whole))
        # The bundles as they lie in the uncompressed bundle file.
        self.assertEqual(doc["bundles"], self.document("bc", "bundle.bc")["bundles"])
        table = self.listing("bc", "compressed.bc", "table").splitlines(True)
        self.assertEqual(table[0], BINARY_TABLE.splitlines(True)[0])
        self.assertEqual(table[1], "bundle file compressed, 392 bytes uncompressed; offsets in the "
                                   "uncompressed bytes:\n")
        self.assertEqual("".join(table[2:]), "".join(BINARY_TABLE.splitlines(True)[1:]))

        # An object whose device section is an envelope.
        code = PAYLOADS["elf-amdgpu"] * 20
        self.write("device.env", envelope(code, self.hash_of(code)))
        self.write("host.o", relocatable_object())
        self.bundle("o", "compressed.o", [(HOST, "host.o"), (GFX906, "device.env")])
        device = self.document("o", "compressed.o")["bundles"][1]
        self.assertEqual(device["compressed"], {"size": len(self.read("device.env")),
                                                "uncompressedSize": len(code)})
        self.assertEqual(device["size"], len(self.read("device.env")))
        self.assertEqual(device["payload"], elf_payload(64, "little", "amdgpu", 224, "dyn"))
        self.assertEqual(device["xxh3"], self.hash_of(code))
        self.assertIn("; compressed, %d bytes uncompressed\n" % len(code),
                      self.listing("o", "compressed.o", "table"))

    def test_bundles_compressed_by_the_tool(self):
        inner = self.make_binary()
        entries = [(t, n + ".bin") for t, n in BINARY_ENTRIES]
        self.run_tool("-compress", "-type=bc", "-targets=" + ",".join(t for t, _ in entries),
                      "-inputs=" + ",".join(n for _, n in entries), "-outputs=c.bc")
        doc = self.document("bc", "c.bc")
        # Each bundle its own frame, described by the index: where the frame lies, how large
        # it is and what it holds.
        self.assertIsNone(doc["compressed"])
        plain = self.document("bc", "bundle.bc")["bundles"]
        stored = ("offset", "size", "compressed")
        self.assertEqual([{k: v for k, v in b.items() if k not in stored} for b in doc["bundles"]],
                         [{k: v for k, v in b.items() if k not in stored} for b in plain])
        self.assertEqual([b["compressed"]["uncompressedSize"] for b in doc["bundles"]],
                         [b["size"] for b in plain])
        self.assertEqual([b["compressed"]["size"] for b in doc["bundles"]],
                         [b["size"] for b in doc["bundles"]])

        self.write("host.o", relocatable_object())
        self.write("device.o", PAYLOADS["elf-amdgpu"] * 50)
        self.bundle("o", "plain.o", [(HOST, "host.o"), (GFX906, "device.o")])
        result = self.run_tool("-compress", "-type=o", "-targets=%s,%s" % (HOST, GFX906),
                               "-inputs=host.o,device.o", "-outputs=c.o")
        self.assertEqual(result.returncode, 0, result.stderr)
        plain_host, plain_device = self.document("o", "plain.o")["bundles"]
        host, device = self.document("o", "c.o")["bundles"]
        self.assertIsNone(host["compressed"])
        self.assertTrue(host["hostPlaceholder"])
        self.assertEqual(device["compressed"]["uncompressedSize"], len(self.read("device.o")))
        self.assertEqual(device["compressed"]["size"], device["size"])
        self.assertLess(device["size"], plain_device["size"])
        self.assertEqual((device["payload"], device["xxh3"]),
                         (plain_device["payload"], plain_device["xxh3"]))
        for file_type, name in (("bc", "c.bc"), ("o", "c.o")):
            verified = self.run_tool("-verify", "-type=" + file_type, "-inputs=" + name)
            self.assertEqual((verified.returncode, verified.stdout, verified.stderr), (0, b"", b""))

    def test_archive_of_compressed_members(self):
        self.write("host.o", relocatable_object())
        self.write("device.o", PAYLOADS["elf-amdgpu"] * 50)
        entries = "-targets=%s,%s" % (HOST, GFX906)
        for file_type, output in (("o", "c.o"), ("bc", "c.bc")):
            result = self.run_tool("-compress", "-type=" + file_type, entries,
                                   "-inputs=host.o,device.o", "-outputs=" + output)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.write("lib.a", gnu_archive([("c.o", self.read("c.o")), ("c.bc", self.read("c.bc"))]))
        members = self.document("a", "lib.a")["members"]
        self.assertEqual(members[0]["bundles"], self.document("o", "c.o")["bundles"])
        self.assertEqual(members[1]["compressed"], self.document("bc", "c.bc")["compressed"])
        self.assertEqual(members[1]["bundles"], self.document("bc", "c.bc")["bundles"])
        self.assertEqual(members[0]["bundles"][1]["xxh3"], members[1]["bundles"][1]["xxh3"])
        verified = self.run_tool("-verify", "-type=a", "-inputs=lib.a")
        self.assertEqual((verified.returncode, verified.stdout, verified.stderr), (0, b"", b""))

    def test_names_that_are_no_utf8(self):
        odd = b"hip-amdgcn-amd-amdhsa-gfx906:\xff\nx"
        self.write("odd.bc", self.odd_bundle(odd))
        doc = self.document("bc", "odd.bc")
        bundle = doc["bundles"][0]
        self.assertEqual(bundle["id"], "hip-amdgcn-amd-amdhsa-gfx906:\ufffd\nx")
        self.assertEqual(bytes.fromhex(bundle["idHex"]), odd)
        self.assertNotIn("idHex", doc["bundles"][1])
        table = self.listing("bc", "odd.bc", "table")
        self.assertIn("  hip-amdgcn-amd-amdhsa-gfx906:\\xff\\x0ax\n", table)
        self.assertEqual(len(table.splitlines()), 5)

    def odd_bundle(self, odd_id):
        header = MAGIC + struct.pack("<Q", 2)
        first = 32 + 2 * 24 + len(odd_id) + len(HOST)
        header += struct.pack("<QQQ", first, 1, len(odd_id)) + odd_id
        header += struct.pack("<QQQ", first + 1, 1, len(HOST)) + HOST.encode()
        return header + b"AB"

    def test_failures_print_nothing_on_standard_output(self):
        self.write("damaged.bc", envelope(b"contents", "0"))
        # An object bundle whose host section claims a terabyte: where its bytes lie is
        # unknown, and the line names the file and the bundle as -verify's does.
        self.make_object()
        data = bytearray(self.read("bundle.o"))
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shnum, shstrndx = struct.unpack_from("<HH", data, 0x3c)
        names, = struct.unpack_from("<Q", data, shoff + 64 * shstrndx + 0x18)
        for i in range(shnum):
            name, = struct.unpack_from("<I", data, shoff + 64 * i)
            if data[names + name:].startswith(MAGIC + HOST.encode()):
                struct.pack_into("<Q", data, shoff + 64 * i + 0x20, 1 << 40)
        self.write("badhost.o", bytes(data))
        verified = self.run_tool("-verify", "-type=o", "-inputs=badhost.o").stderr.decode()
        host_line = next(line for line in verified.splitlines()
                         if ": error: 'badhost.o': bundle '%s': " % HOST in line)
        cases = [("damaged.bc", "bc", "%s: error: 'damaged.bc': damaged compressed bundle: the "
                                      "contents do not match the hash in the header" % TOOL),
                 ("badhost.o", "o", host_line)]
        for name, file_type, line in cases:
            for list_format in ("json", "table"):
                with self.subTest(name=name, list_format=list_format):
                    result = self.run_tool("-list", "-list-format=" + list_format,
                                           "-type=" + file_type, "-inputs=" + name)
                    self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                     (1, b"", line + "\n"))


def raw_binary(entries, tail=b"", count=None):
    """A binary bundle header of (offset, size, ID) entries as given, then `tail`."""
    out = MAGIC + struct.pack("<Q", len(entries) if count is None else count)
    for offset, size, ident in entries:
        out += struct.pack("<QQQ", offset, size, len(ident)) + ident.encode()
    return out + tail





class Verify(InspectTestCase):
    def verify(self, file_type, *names):
        return self.run_tool("-verify", "-type=" + file_type, "-inputs=" + ",".join(names))

    def assert_findings(self, result, lines):
        """`lines` are faults, or ("warning", text) for warnings; only a fault fails."""
        labelled = [line if isinstance(line, tuple) else ("error", line) for line in lines]
        faults = [text for label, text in labelled if label == "error"]
        self.assertEqual(result.returncode, 1 if faults else 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        expected = "".join("%s: %s: %s\n" % (TOOL, label, text) for label, text in labelled)
        self.assertEqual(result.stderr.decode(), expected)

    def sound_inputs(self):
        """(type, file) pairs of sound bundles of every form, an archive and envelopes."""
        inner = self.make_binary()
        self.make_object()
        self.write("host.s", b"main:\n")
        self.write("device.s", b"kernel:\n")
        self.bundle("s", "bundle.s", [(HOST, "host.s"), (GFX906, "device.s")])
        self.write("lib.a", gnu_archive([("bundle.o", self.read("bundle.o")),
                                         ("plain.o", relocatable_object()),
                                         ("bundle.bc", inner)]))
        self.write("compressed.bc", envelope(inner, self.hash_of(inner)))
        return [("bc", "bundle.bc"), ("o", "bundle.o"), ("s", "bundle.s"), ("a", "lib.a"),
                ("bc", "compressed.bc")]

    def test_sound_inputs_pass_in_silence_and_stay_unchanged(self):
        inputs = self.sound_inputs()
        before = {name: (self.read(name), os.stat(self.path(name)).st_mtime_ns)
                  for _, name in inputs}
        for file_type, name in inputs:
            with self.subTest(name=name):
                self.assert_findings(self.verify(file_type, name), [])
        self.assert_findings(self.verify("bc", "bundle.bc", "compressed.bc"), [])
        for name, (data, mtime) in before.items():
            self.assertEqual((self.read(name), os.stat(self.path(name)).st_mtime_ns),
                             (data, mtime), name)

    def test_damaged_inputs(self):
        code = b"device code" * 10
        good_hash = self.hash_of(code)
        frame = zstd_frame(code)
        # Header of the HOST and GFX906 entries: 32 + 2 * 24 + 29 + 28 bytes; the second
        # entry starts at 32 + 24 + 29 = 85.
        h = 137
        mib = 1 << 20
        long_id = "k" * 200 + "... (%d bytes)" % mib
        cases = [
            ("entry beyond the end", "bc",
             raw_binary([(h, 2, HOST), (h + 2, 9, GFX906)], b"AABBB"),
             ["header entry 2 at byte 85: bundle '%s' at offset 139 with size 9 reaches beyond "
              "the end of the file (142 bytes); readers see no entry from here on" % GFX906,
              "byte 139: 3 bytes after the last bundle belong to no entry"]),
            ("overlapping entries", "bc",
             raw_binary([(h, 3, HOST), (h + 2, 3, GFX906)], b"AABBB"),
             ["header entry 2 at byte 85: bundle '%s' (bytes 139 to 142) overlaps bundle '%s' "
              "of header entry 1 (bytes 137 to 140)" % (GFX906, HOST)]),
            ("entry inside the header", "bc",
             raw_binary([(100, 2, HOST), (h, 5, GFX906)], b"AABBB"),
             ["header entry 1 at byte 32: bundle '%s' (bytes 100 to 102) overlaps the header, "
              "which ends at byte 137" % HOST]),
            ("same ID twice", "bc", raw_binary([(138, 2, HOST), (140, 2, HOST)], b"AABB"),
             ["header entry 2 at byte 85: bundle '%s' appears twice, first in header entry 1"
              % HOST]),
            ("bytes after the last bundle", "bc",
             raw_binary([(h, 2, HOST), (h + 2, 3, GFX906)], b"AABBB" + b"\0" * 8),
             ["byte 142: 8 bytes after the last bundle belong to no entry"]),
            ("header cut short", "bc", raw_binary([(85, 0, HOST)], count=2),
             ["byte 85: the header breaks off after 1 of 2 entries"]),
            ("no bundle header", "bc", b"BC\xc0\xde plain bit code",
             ["byte 0: no bundle header: the file does not begin with __BRAMO_OFFLOAD_BUNDLE__"]),
            ("no bundles", "bc", raw_binary([]), ["the file holds no bundles"]),
            ("invalid target", "bc", binary_bundle([(HOST, b"x"), ("cuda-x86_64", b"y")]),
             ["bundle 'cuda-x86_64' at byte 121: the ID is no valid target: unknown offloading "
              "kind 'cuda'"]),
            ("unknown triple", "bc", binary_bundle([(HOST, b"x"), ("hip-quux-amd-amdhsa", b"y")]),
             ["bundle 'hip-quux-amd-amdhsa' at byte 129: the ID is no valid target: unknown "
              "target triple 'quux-amd-amdhsa'"]),
            # IDs that bundling accepts and unbundling reads: warnings, the file is sound.
            ("target-ID rules", "bc",
             binary_bundle([(HOST, b"h"), ("hip-amdgcn-amd-amdhsa-gfx90a:xnack-:sramecc+", b"a"),
                            (GFX906, b"b"), (GFX906 + ":xnack+", b"c")]),
             [("warning", "byte 265: bundle ID 'hip-amdgcn-amd-amdhsa-gfx90a:xnack-:sramecc+' "
               "lists feature 'sramecc' out of alphabetical order"),
              ("warning", "byte 266: bundle ID '%s' leaves out feature 'xnack', which "
               "'%s:xnack+' gives" % (GFX906, GFX906))]),
            ("feature without a sign", "bc",
             binary_bundle([(HOST, b"h"), (GFX906 + ":xnack", b"a")]),
             [("warning", "byte 144: bundle ID '%s:xnack' has the malformed feature 'xnack' (a "
               "name and '+' or '-')" % GFX906)]),
            ("a fault beside a warning", "bc",
             binary_bundle([(HOST, b"h"), (GFX906 + ":xnack", b"a"), ("cuda-x86_64", b"c")]),
             ["bundle 'cuda-x86_64' at byte 180: the ID is no valid target: unknown offloading "
              "kind 'cuda'",
              ("warning", "byte 179: bundle ID '%s:xnack' has the malformed feature 'xnack' (a "
               "name and '+' or '-')" % GFX906)]),
            # An ID as long as the file shows with its first 200 bytes in each report.
            ("a mebibyte of ID", "bc", binary_bundle([(HOST, b"x"), ("k" * mib, b"y")]),
             ["bundle '%s' at byte %d: the ID is no valid target: unknown offloading kind '%s', "
              "unknown target triple ''" % (long_id, 32 + 53 + 24 + mib + 1, long_id)]),
            ("empty ID", "bc", binary_bundle([(HOST, b"x"), ("", b"y")]),
             ["bundle '' at byte 110: the ID is empty"]),
            ("start marker without end marker", "s",
             text_bundle([(HOST, b"main:")]) + b"\n# __BRAMO_OFFLOAD_BUNDLE____START__ %s\nk"
             % GFX906.encode(),
             ["byte 138: start marker of '%s' has no end marker" % GFX906]),
            ("end marker without start marker", "s",
             b"\n# __BRAMO_OFFLOAD_BUNDLE____END__ %s\n" % GFX906.encode() +
             text_bundle([(HOST, b"main:")]),
             ["byte 1: end marker of '%s' has no start marker" % GFX906]),
            ("text without bundles", "s", b"main:\n", ["the file holds no bundles"]),
            ("envelope hash", "bc", envelope(binary_bundle([(HOST, b"x")]), "1234"),
             ["damaged compressed bundle: the contents do not match the hash in the header"]),
            ("envelope total size", "bc",
             envelope(code, good_hash, frame=frame, total_delta=1),
             ["damaged compressed bundle: the header gives a total size of %d bytes, but there "
              "are %d" % (40 + len(frame) + 1, 40 + len(frame))]),
            ("envelope uncompressed size", "bc",
             envelope(code, good_hash, frame=frame, size_delta=-1),
             ["damaged compressed bundle: the contents are longer than the %d bytes that the "
              "header gives" % (len(code) - 1)]),
        ]
        for label, file_type, data, lines in cases:
            with self.subTest(label=label):
                self.write("damaged", data)
                self.assert_findings(self.verify(file_type, "damaged"), [
                    (line[0], "'damaged': " + line[1]) if isinstance(line, tuple)
                    else "'damaged': " + line for line in lines])

    def test_faults_in_archive_members_objects_and_several_inputs(self):
        code = b"device code" * 10
        # An object bundle whose device section holds an envelope with a wrong hash.
        self.write("host.o", relocatable_object())
        self.write("device.env", envelope(code, "5"))
        self.bundle("o", "bad.o", [(HOST, "host.o"), (GFX906, "device.env")])
        sections = subprocess.run(["readelf", "-S", "-W", self.path("bad.o")],
                                  capture_output=True, text=True, check=True).stdout
        line = next(l for l in sections.splitlines() if "BUNDLE__" + GFX906 in l)
        offset = int(line.split("]", 1)[1].split()[3], 16)
        bad_object = ("'bad.o': bundle '%s' at byte %d: damaged compressed bundle: the contents do "
                      "not match the hash in the header" % (GFX906, offset))
        self.assert_findings(self.verify("o", "bad.o"), [bad_object])

        self.write("lib.a", gnu_archive([
            ("good.bc", binary_bundle([(HOST, b"x")])),
            ("plain.o", relocatable_object()),
            ("bad.bc", binary_bundle([(HOST, b"x"), (HOST, b"y")])),
            ("bad.o", self.read("bad.o")),
        ]))
        self.assert_findings(self.verify("a", "lib.a"), [
            "'lib.a(bad.bc)': header entry 2 at byte 85: bundle '%s' appears twice, first in "
            "header entry 1" % HOST,
            bad_object.replace("'bad.o':", "'lib.a(bad.o)':", 1),
        ])

        # Every input is read, and each fault names its own.
        self.write("good.bc", binary_bundle([(HOST, b"x")]))
        self.write("tail.bc", binary_bundle([(HOST, b"x")]) + b"!")
        self.assert_findings(self.verify("bc", "tail.bc", "good.bc", "missing.bc", "tail.bc"), [
            "'tail.bc': byte 86: 1 byte after the last bundle belongs to no entry",
            "'missing.bc': No such file or directory",
            "'tail.bc': byte 86: 1 byte after the last bundle belongs to no entry",
        ])


class CommandLine(InspectTestCase):
    def test_help_shows_the_options_with_examples(self):
        result = self.run_tool("-help")
        self.assertEqual(result.returncode, 0)
        listing = result.stdout.decode()
        self.assertRegex(listing, r"\n  -list-format=<string> +What -list prints:\n")
        self.assertIn("  plain - the bundle IDs, one per line (the default)\n", listing)
        # The example rows are the table's own, as the golden tables show them (wrapped to
        # the listing's 80 columns).
        words = " ".join(listing.split())
        self.assertIn(" ".join(OBJECT_TABLE.splitlines()[0].split()), words)
        self.assertIn(" ".join(OBJECT_TABLE.splitlines()[3].split()), words)
        self.assertRegex(listing, r"\n  -verify +Check each input for structural faults")

    def assert_rejected(self, args, message):
        result = self.run_tool(*args)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr.decode(), "%s: error: %s\n" % (TOOL, message))

    def test_rejected_command_lines(self):
        self.write("in.bc", binary_bundle([(HOST, b"x")]))
        cases = [
            (["-list", "-list-format=xml", "-type=bc", "-inputs=in.bc"],
             "-list-format must be plain, table or json, not 'xml'"),
            (["-list", "-list-format=", "-type=bc", "-inputs=in.bc"],
             "-list-format must be plain, table or json, not ''"),
            (["-list", "-list-format=JSON", "-type=bc", "-inputs=in.bc"],
             "-list-format must be plain, table or json, not 'JSON'"),
            (["-list-format=json", "-type=bc", "-inputs=in.bc", "-targets=" + HOST,
              "-outputs=out.bc"], "-list-format is only valid for listing (-list)"),
            (["-verify", "-list-format=json", "-type=bc", "-inputs=in.bc"],
             "-list-format is only valid for listing (-list)"),
            (["-verify", "-unbundle", "-type=bc", "-inputs=in.bc"],
             "-unbundle and -verify cannot be used together"),
            (["-verify", "-list", "-type=bc", "-inputs=in.bc"],
             "-list and -verify cannot be used together"),
            (["-verify", "-type=bc", "-inputs=in.bc", "-outputs=x"],
             "-outputs option is invalid for -verify"),
            (["-verify", "-type=bc", "-inputs=in.bc", "-targets=" + HOST],
             "-targets option is invalid for -verify"),
            (["-verify", "-type=x", "-inputs=in.bc"], "'x': invalid file type specified"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_rejected(args, message)
        self.assertFalse(os.path.exists(self.path("out.bc")))


if __name__ == "__main__":
    unittest.main()
