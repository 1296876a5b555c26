#!/usr/bin/env python3
"""End-to-end tests of compressed bundles written by earlier releases, kept in tests/fixtures.

A release that reads a bundle must read it forever: these files were written by the released
tool (tests/fixtures/*/README.md says how) and are never regenerated. Every mode reads them:
listing in each form, -verify, unbundling one target and all, archive unbundling of members
that hold them; the zstd program is the peer that shows what a first-version envelope holds.
A byte damaged near the end fails -verify and an all-target unbundling, leaving no output.

Run as: python3 tests/test_stored_envelopes.py --bin-dir <build>/bin
"""

import json
import os
import shutil
import subprocess
import unittest

from e2e import GFX906, GFX908, HOST, ToolTestCase, binary_bundle  # takes --bin-dir out

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
GFX90A = "hip-amdgcn-amd-amdhsa-gfx90a"
TARGETS = [HOST, GFX906, GFX908, GFX90A]
INPUTS = ["host.o", "gfx906.bin", "gfx908.bin", "gfx906.bin"]

# (directory, file, -type, alignment of the binary bundle inside, or None for an object).
STORED = [
    ("envelope-v1", "bundle.bc", "bc", 1),
    ("envelope-v1", "aligned.bc", "bc", 4096),
    ("envelope-v1", "bundle.o", "o", None),
]

# What the detailed listing says of a bundle whatever the form that stores it.
BUNDLE_FIELDS = ["id", "kind", "triple", "processor", "features", "hostPlaceholder", "payload",
                 "xxh3"]


def fixture(directory, name):
    with open(os.path.join(FIXTURES, directory, name), "rb") as f:
        return f.read()


class StoredEnvelopeTest(ToolTestCase):

    def stored_cases(self):
        """Copies every stored file and its inputs into the scratch directory: STORED's rows."""
        for directory, name, _, _ in STORED:
            for copied in [name] + INPUTS:
                shutil.copy(os.path.join(FIXTURES, directory, copied), self.path(copied))
        return STORED

    def expected(self, name, kind, target):
        """What unbundling `target` must give: its input; the bundled object itself for the
        host of an object bundle."""
        if kind == "o" and target == HOST:
            return self.read(name)
        return self.read(INPUTS[TARGETS.index(target)])

    def plain_bundle(self, kind, align):
        """The same inputs bundled now without compression."""
        out = "plain." + kind
        self.assert_ok(self.run_tool("-type=" + kind, "-targets=" + ",".join(TARGETS),
                                     *["-input=" + i for i in INPUTS], "-output=" + out,
                                     "-bundle-align=%d" % (align or 1)))
        return out

    def test_lists_as_the_plain_bundle_of_the_same_inputs(self):
        for _, name, kind, align in self.stored_cases():
            with self.subTest(name):
                rc, out, err = self.run_tool("-list", "-type=" + kind, "-input=" + name)
                self.assertEqual((rc, out.decode().splitlines(), err), (0, TARGETS, ""))

                plain = self.plain_bundle(kind, align)
                listings = []
                for listed in (name, plain):
                    rc, out, err = self.run_tool("-list", "-list-format=json", "-type=" + kind,
                                                 "-input=" + listed)
                    self.assertEqual((rc, err), (0, ""))
                    listings.append(json.loads(out))
                stored, fresh = listings
                fields = BUNDLE_FIELDS + (["offset", "size"] if align else [])

                def common(bundle):
                    # A host placeholder's hash is that of the whole object holding it.
                    return {k: bundle[k] for k in fields
                            if k != "xxh3" or not bundle["hostPlaceholder"]}

                self.assertEqual([common(b) for b in stored["bundles"]],
                                 [common(b) for b in fresh["bundles"]])
                if align:
                    self.assertEqual(stored["compressed"]["uncompressedSize"],
                                     len(self.read(plain)))
                else:
                    self.assertEqual([b["compressed"] is not None for b in stored["bundles"]],
                                     [False, True, True, True])

                rc, out, err = self.run_tool("-list", "-list-format=table", "-type=" + kind,
                                             "-input=" + name)
                self.assertEqual((rc, err), (0, ""))
                rows = [line.split() for line in out.decode().splitlines()]
                self.assertEqual([row[-1] for row in rows if row[0].isdigit()], TARGETS)

    def test_verifies(self):
        for _, name, kind, _ in self.stored_cases():
            with self.subTest(name):
                self.assertEqual(self.run_tool("-verify", "-type=" + kind, "-input=" + name),
                                 (0, b"", ""))

    def test_unbundles_each_target_and_all(self):
        for _, name, kind, _ in self.stored_cases():
            with self.subTest(name):
                for target in TARGETS:
                    self.assert_ok(self.run_tool("-unbundle", "-type=" + kind, "-input=" + name,
                                                 "-targets=" + target, "-output=one"))
                    self.assertEqual(self.read("one"), self.expected(name, kind, target), target)
                outputs = ["all%d" % i for i in range(len(TARGETS))]
                self.assert_ok(self.run_tool("-unbundle", "-type=" + kind, "-input=" + name,
                                             "-targets=" + ",".join(TARGETS),
                                             *["-output=" + o for o in outputs]))
                for target, output in zip(TARGETS, outputs):
                    self.assertEqual(self.read(output), self.expected(name, kind, target), target)

    def test_zstd_unpacks_a_first_version_envelope_into_the_plain_bundle(self):
        for directory, name, kind, align in self.stored_cases():
            with self.subTest(name):
                if not align or directory != "envelope-v1":
                    continue
                unpacked = subprocess.run(["zstd", "-d", "-c"], input=self.read(name)[40:],
                                          capture_output=True, check=True).stdout
                entries = [(t, self.read(i)) for t, i in zip(TARGETS, INPUTS)]
                self.assertEqual(unpacked, binary_bundle(entries, align=align))

    def test_archive_members_holding_them_unbundle(self):
        members = []
        for _, name, kind, _ in self.stored_cases():
            with self.subTest(name):
                member = name.replace(".", "-") + ".o" if kind == "o" else name
                if member != name:
                    shutil.copy(self.path(name), self.path(member))
                members.append(member)
        subprocess.run(["ar", "rcs", "lib.a"] + members, cwd=self.dir, check=True)
        self.assert_ok(self.run_tool("-unbundle", "-type=a", "-input=lib.a",
                                     "-targets=%s,%s" % (GFX906, GFX908),
                                     "-output=gfx906.a", "-output=gfx908.a"))
        for target, archive in ((GFX906, "gfx906.a"), (GFX908, "gfx908.a")):
            names = subprocess.run(["ar", "t", archive], cwd=self.dir, capture_output=True,
                                   check=True).stdout.decode().split()
            self.assertEqual(len(names), len(members), names)
            for member in names:
                data = subprocess.run(["ar", "p", archive, member], cwd=self.dir,
                                      capture_output=True, check=True).stdout
                self.assertEqual(data, self.expected("", "bc", target), member)

    def test_a_byte_damaged_near_the_end_fails_verify_and_unbundling_with_no_output(self):
        for _, name, kind, _ in self.stored_cases():
            with self.subTest(name):
                data = bytearray(self.read(name))
                # The last device bundle's compressed bytes end the file, or its section.
                at = len(data) - 3 if kind == "bc" else data.rfind(b"\x89BRAMOZ\n") + 60
                data[at] ^= 0x40
                self.write("damaged", bytes(data))
                rc, out, err = self.run_tool("-verify", "-type=" + kind, "-input=damaged")
                self.assertEqual((rc, out), (1, b""))
                self.assertIn("damaged", err)
                outputs = ["d%d" % i for i in range(len(TARGETS))]
                rc, _, err = self.run_tool("-unbundle", "-type=" + kind, "-input=damaged",
                                           "-targets=" + ",".join(TARGETS),
                                           *["-output=" + o for o in outputs])
                self.assertEqual(rc, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertEqual([o for o in outputs if os.path.exists(self.path(o))], [])


if __name__ == "__main__":
    unittest.main()
