#!/usr/bin/env python3
"""End-to-end tests of archive unbundling with today's target IDs: generic processors,
SPIR-V code objects and code objects that leave features out, matched under both -match
rules, and -check-input-archive refusing libraries whose bundle IDs break the rules of a
well-formed bundle file.

The libraries are made as in test_archive.py: gcc host objects, bundle sections added by
GNU objcopy, archives by GNU ar; a member that holds one ID twice gets its second section by
an objcopy rename. Device archives are compared with GNU ar's view of them.

Run as: python3 tests/test_archive_target_ids.py --bin-dir <build>/bin
"""

import os
import unittest

from test_archive import (BUNDLE_MAGIC, EMPTY_ARCHIVE, HOST, HOST_PLACEHOLDER, TOOL,
                          ArchiveFixtures)

AMD = "hip-amdgcn-amd-amdhsa-"
# Bundle IDs as compilers write them, with an empty environment.
GFX9_GENERIC = "hip-amdgcn-amd-amdhsa--gfx9-generic"
GFX906 = "hip-amdgcn-amd-amdhsa--gfx906"
GFX90A = "hip-amdgcn-amd-amdhsa--gfx90a"
GFX10_3_GENERIC = "hip-amdgcn-amd-amdhsa--gfx10-3-generic"
GFX1030_XNACK = "hip-amdgcn-amd-amdhsa--gfx1030:xnack+"
HIPV4_GFX906_XNACK = "hipv4-amdgcn-amd-amdhsa--gfx906:xnack+"
SPIRV = "hip-spirv64-amd-amdhsa--amdgcnspirv"


def device_name(member_stem, bundle_id, extension=".bc"):
    return (member_stem + "-" + bundle_id + member_stem + extension).replace(":", "_")


class TargetIdMatching(ArchiveFixtures):
    def family_library(self):
        """a.o: a gfx9 family build, a gfx906 build and a feature-less gfx90a build;
        b.o: a gfx10.3 family build and a gfx1030 xnack+ build; c.o: hipv4 gfx906 xnack+."""
        self.bundled_object("a.o", [(HOST, HOST_PLACEHOLDER), (GFX9_GENERIC, b"a gfx9 family"),
                                    (GFX906, b"a gfx906"), (GFX90A, b"a gfx90a any xnack")])
        self.bundled_object("b.o", [(HOST, HOST_PLACEHOLDER),
                                    (GFX10_3_GENERIC, b"b gfx10.3 family"),
                                    (GFX1030_XNACK, b"b gfx1030 xnack on")])
        self.bundled_object("c.o", [(HOST, HOST_PLACEHOLDER),
                                    (HIPV4_GFX906_XNACK, b"c gfx906 xnack on, v4")])
        return self.ar("lib.a", ["a.o", "b.o", "c.o"])

    # (requested target, its device archive under exact matching, under target-ID matching)
    FAMILY_ROWS = [
        (AMD + "gfx906:xnack+", [],
         # The concrete gfx906 build wins over the family build; c.o's hipv4 build suits too.
         [("a", GFX906, b"a gfx906"), ("c", HIPV4_GFX906_XNACK, b"c gfx906 xnack on, v4")]),
        (AMD + "gfx906", [("a", GFX906, b"a gfx906")],
         # c.o's build needs xnack on, which a request that leaves it out does not promise.
         [("a", GFX906, b"a gfx906")]),
        (AMD + "gfx900", [], [("a", GFX9_GENERIC, b"a gfx9 family")]),
        (AMD + "gfx90a:xnack-", [], [("a", GFX90A, b"a gfx90a any xnack")]),
        (AMD + "gfx1031", [], [("b", GFX10_3_GENERIC, b"b gfx10.3 family")]),
        (AMD + "gfx1030:xnack+", [("b", GFX1030_XNACK, b"b gfx1030 xnack on")],
         [("b", GFX1030_XNACK, b"b gfx1030 xnack on")]),
        (AMD + "gfx1030:xnack-", [], [("b", GFX10_3_GENERIC, b"b gfx10.3 family")]),
        # A family build is found for the family itself under both rules.
        (AMD + "gfx9-generic", [("a", GFX9_GENERIC, b"a gfx9 family")],
         [("a", GFX9_GENERIC, b"a gfx9 family")]),
        (AMD + "gfx908", [], []),
        (AMD + "gfx1100", [], []),
    ]

    def run_family(self, *match):
        lib = self.family_library()
        targets = [row[0] for row in self.FAMILY_ROWS]
        outputs = ["out%d.a" % i for i in range(len(targets))]
        self.assert_success(self.unbundle(lib, targets, outputs, "-allow-missing-bundles",
                                          *match))
        return outputs

    def assert_device_archive(self, output, expected):
        if not expected:
            self.assertEqual(self.read(output), EMPTY_ARCHIVE, output)
            return
        self.assert_archive(output, [(device_name(stem, bundle_id), data)
                                     for stem, bundle_id, data in expected])

    def test_exact_matching_is_the_default(self):
        outputs = self.run_family()
        default = [self.read(output) for output in outputs]
        for (target, exact, _), output in zip(self.FAMILY_ROWS, outputs):
            with self.subTest(target=target):
                self.assert_device_archive(output, exact)
        self.run_family("-match=exact")
        self.assertEqual([self.read(output) for output in outputs], default)

    def test_target_id_matching(self):
        outputs = self.run_family("-match=target-id")
        for (target, _, target_id), output in zip(self.FAMILY_ROWS, outputs):
            with self.subTest(target=target):
                self.assert_device_archive(output, target_id)

    def test_the_most_specific_code_object_of_a_member_wins(self):
        self.bundled_object("f.o", [(GFX90A + ":xnack+", b"xnack on"), (GFX90A, b"any"),
                                    (GFX90A + ":sramecc+:xnack+", b"sramecc on, xnack on"),
                                    (GFX9_GENERIC, b"family"),
                                    (GFX906 + ":sramecc-", b"gfx906 sramecc off"),
                                    (GFX906 + ":xnack-", b"gfx906 xnack off")])
        lib = self.ar("lib.a", ["f.o"])
        rows = [
            ("gfx90a:sramecc+:xnack+", GFX90A + ":sramecc+:xnack+", b"sramecc on, xnack on"),
            ("gfx90a:xnack+", GFX90A + ":xnack+", b"xnack on"),
            ("gfx90a:sramecc-:xnack+", GFX90A + ":xnack+", b"xnack on"),
            ("gfx90a:xnack-", GFX90A, b"any"),
            ("gfx90a", GFX90A, b"any"),
            ("gfx904", GFX9_GENERIC, b"family"),
            # Two builds of one specificity: the first in bundle order.
            ("gfx906:sramecc-:xnack-", GFX906 + ":sramecc-", b"gfx906 sramecc off"),
            ("gfx906:xnack-", GFX906 + ":xnack-", b"gfx906 xnack off"),
        ]
        targets = [AMD + row[0] for row in rows]
        outputs = ["out%d.a" % i for i in range(len(rows))]
        self.assert_success(self.unbundle(lib, targets, outputs, "-match=target-id"))
        for (target, bundle_id, data), output in zip(rows, outputs):
            with self.subTest(target=target):
                self.assert_archive(output, [(device_name("f", bundle_id), data)])

    def test_a_code_object_suiting_two_targets_is_in_both(self):
        self.bundled_object("g.o", [(GFX10_3_GENERIC, b"family")])
        lib = self.ar("lib.a", ["g.o"])
        targets = [AMD + "gfx1030", "hipv4-amdgcn-amd-amdhsa-gfx1036:xnack+"]
        self.assert_success(self.unbundle(lib, targets, ["x.a", "y.a"], "-match=target-id"))
        for output in ("x.a", "y.a"):
            self.assert_archive(output, [(device_name("g", GFX10_3_GENERIC), b"family")])

    def test_generic_processors_are_read_whole(self):
        # The processor of a generic ID is the whole name, so the empty environment of the
        # code object's triple still agrees with the request's: exact matching finds it, and
        # the member is named as device code (.bc).
        self.bundled_object("k.o", [(HOST, HOST_PLACEHOLDER), (GFX10_3_GENERIC, b"family")])
        lib = self.ar("lib.a", ["k.o"])
        self.assert_success(self.unbundle(lib, [AMD + "gfx10-3-generic"], ["g.a"]))
        self.assert_archive("g.a", [("k-hip-amdgcn-amd-amdhsa--gfx10-3-generick.bc", b"family")])

    def test_spirv_code_objects(self):
        self.bundled_object("s.o", [(HOST, HOST_PLACEHOLDER), (SPIRV, b"spir-v module"),
                                    (GFX906, b"gfx906")])
        lib = self.ar("lib.a", ["s.o"])
        for match in ("-match=exact", "-match=target-id"):
            with self.subTest(match=match):
                self.assert_success(self.unbundle(
                    lib, ["hip-spirv64-amd-amdhsa-amdgcnspirv", AMD + "gfx906"],
                    ["spirv.a", "gfx906.a"], match))
                # amdgcnspirv names no gfx chip: the member keeps its own extension.
                self.assert_archive("spirv.a", [(device_name("s", SPIRV, ".o"),
                                                 b"spir-v module")])
                self.assert_archive("gfx906.a", [(device_name("s", GFX906), b"gfx906")])

    def test_a_target_with_no_suited_code_object_still_fails(self):
        lib = self.family_library()
        message = ("no compatible code object found for the target '%s' in heterogeneous "
                   "archive library: lib.a" % (AMD + "gfx908"))
        self.assert_failure(self.unbundle(lib, [AMD + "gfx908"], ["out.a"], "-match=target-id"),
                            message)
        self.assertFalse(os.path.exists(self.path("out.a")))


class CheckInputArchive(ArchiveFixtures):
    def test_a_well_formed_library_passes_unchanged(self):
        self.bundled_object("a.o", [(HOST, HOST_PLACEHOLDER), (GFX906 + ":xnack+", b"on"),
                                    (GFX906 + ":xnack-", b"off"), (GFX9_GENERIC, b"family"),
                                    (GFX90A + ":sramecc+:xnack-", b"90a")])
        self.host_object("plain.o")
        lib = self.ar("lib.a", ["a.o", "plain.o"])
        targets = [AMD + "gfx906:xnack+", AMD + "gfx90a:sramecc+:xnack-"]
        self.assert_success(self.unbundle(lib, targets, ["x.a", "y.a"]))
        unchecked = [self.read("x.a"), self.read("y.a")]
        for match in ("-match=exact", "-match=target-id"):
            with self.subTest(match=match):
                self.assert_success(self.unbundle(lib, targets, ["x.a", "y.a"],
                                                  "-check-input-archive", match))
                self.assertEqual([self.read("x.a"), self.read("y.a")], unchecked)

    def test_every_violation_is_one_line_naming_member_and_id(self):
        self.bundled_object("clean.o", [(HOST, HOST_PLACEHOLDER), (GFX906, b"fine")])
        self.bundled_object("order.o", [(GFX90A + ":xnack+:sramecc+", b"out of order"),
                                        (GFX906 + ":xnack+:xnack-", b"twice")])
        self.bundled_object("left.o", [(GFX906, b"any"), (GFX906 + ":xnack+", b"on"),
                                       (AMD + "gfx1030:bad", b"no sign")])
        # objcopy adds no section under a name already present, but renames one onto it.
        self.bundled_object("dup.o", [(GFX906, b"first"), (GFX906 + "-later", b"second")])
        self.check("objcopy", "--rename-section", "%s%s-later=%s%s"
                   % (BUNDLE_MAGIC.decode(), GFX906, BUNDLE_MAGIC.decode(), GFX906), "dup.o")
        lib = self.ar("lib.a", ["clean.o", "order.o", "left.o", "dup.o"])
        lines = [
            "'lib.a(order.o)': bundle ID '%s:xnack+:sramecc+' lists feature 'sramecc' out of "
            "alphabetical order" % GFX90A,
            "'lib.a(order.o)': bundle ID '%s:xnack+:xnack-' gives feature 'xnack' more than once"
            % GFX906,
            "'lib.a(left.o)': bundle ID '%s' leaves out feature 'xnack', which '%s:xnack+' gives"
            % (GFX906, GFX906),
            "'lib.a(left.o)': bundle ID '%sgfx1030:bad' has the malformed feature 'bad' (a name "
            "and '+' or '-')" % AMD,
            "'lib.a(dup.o)': bundle ID '%s' occurs more than once" % GFX906,
        ]
        expected = "%s: error: %s\n" % (TOOL, "\n".join(lines))
        for match in ("-match=exact", "-match=target-id"):
            with self.subTest(match=match):
                # The check comes first: a target left without code is not what is reported.
                result = self.unbundle(lib, [GFX906, AMD + "gfx908"], ["x.a", "y.a"],
                                       "-check-input-archive", match)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), expected)
                self.assertFalse(os.path.exists(self.path("x.a")))
                self.assertFalse(os.path.exists(self.path("y.a")))
        # Unchecked, the same library is split as before.
        self.assert_success(self.unbundle(lib, [GFX906], ["x.a"]))
        self.assert_archive("x.a", [(device_name("clean", GFX906), b"fine"),
                                    (device_name("left", GFX906), b"any"),
                                    (device_name("dup", GFX906), b"first"),
                                    (device_name("dup", GFX906), b"second")])


if __name__ == "__main__":
    unittest.main()
