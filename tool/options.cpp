// The option objects, in the order they register with the parser: -h first, then the
// category, then the tool's options as its help listing shows them.
#include "tool/options.h"

namespace options {

using support::cl::Occurrence;

// Defines the process-wide objects that describe the command line and later hold its parsed
// values. Construction registers each one with the parser, and objects in one source file are
// constructed from top to bottom, so moving a definition changes the registration order. Each
// option after the category points to it, and the front end reads the values once parsing is done.
// Rules that span several options are not expressed here, apart from the link between the two ways
// to name inputs.
support::cl::Flag help("h", {.help = "Alias for -help", .hidden = true});

// Options keep a pointer to this object, not a name, so it has to live as long as they do; static
// storage gives it that.
support::cl::OptionCategory optionCategory("bramo-offload-bundler options");

support::cl::ListOption inputs("inputs", {.help = "[<input file>,...]",
                                          .occurrence = Occurrence::OneOrMore,
                                          .category = &optionCategory,
                                          .alternative = &input});
support::cl::ListOption outputs("outputs", {.help = "[<output file>,...]",
                                            .occurrence = Occurrence::ZeroOrMore,
                                            .category = &optionCategory});
// Positions matter: files are given in target order, so with
// "host-x86_64-unknown-linux-gnu,hip-amdgcn-amd-amdhsa-gfx906" the second file belongs to the hip
// target.
support::cl::ListOption targets("targets", {.help = "[<offload kind>-<target triple>,...]",
                                            .occurrence = Occurrence::ZeroOrMore,
                                            .category = &optionCategory});
// The only option marked Required. No set of allowed values is passed, so the names appear here
// purely as help text, and a new type needs a line here as well as support in the code that
// interprets the value.
support::cl::TextOption type("type", {.help = "Type of the files to be bundled/unbundled.\n"
                                              "Current supported types are:\n"
                                              "  i   - cpp-output\n"
                                              "  ii  - c++-cpp-output\n"
                                              "  cui - cuda/hip-output\n"
                                              "  d   - dependency\n"
                                              "  qx  - quox\n"
                                              "  bc  - quox-bc\n"
                                              "  s   - assembler\n"
                                              "  o   - object\n"
                                              "  a   - archive of objects\n"
                                              "  gch - precompiled-header\n"
                                              "  ast - bramo AST file",
                                      .occurrence = Occurrence::Required,
                                      .category = &optionCategory});
support::cl::Flag unbundle("unbundle",
                           {.help = "Unbundle bundled file into several output files.\n",
                            .category = &optionCategory});
support::cl::Flag list("list", {.help = "List bundle IDs in the bundled file.\n",
                                .category = &optionCategory});
// The trailing "plain" is the value when the option is absent, and the help text repeats it as the
// default, so the two must change together. Both samples describe the same bundle: offset 281 and
// size 31 mean it fills bytes 281 to 311. Keep the table and JSON samples in step when editing
// either.
support::cl::TextOption listFormat(
    "list-format",
    {.help =
         "What -list prints:\n"
         "  plain - the bundle IDs, one per line (the default)\n"
         "  table - per bundle its offset, size, payload\n"
         "          kind, XXH3-64 hash and ID, and the ID as\n"
         "          parsed, e.g.\n"
         "          OFFSET SIZE  PAYLOAD              XXH3-64\n"
         "            ID\n"
         "             281   31  elf64-le amdgpu dyn\n"
         "            8995568cada5b124  hip-amdgcn-amd-amdhsa-gfx906\n"
         "              kind hip, triple amdgcn-amd-amdhsa,\n"
         "              processor gfx906\n"
         "  json  - one JSON document with every detail\n"
         "          (schema: docs/listing.md), e.g.\n"
         "          {\"file\": \"k.o\", \"type\": \"o\",\n"
         "           \"form\": \"object\", ...,\n"
         "           \"bundles\": [{\"id\":\n"
         "           \"hip-amdgcn-amd-amdhsa-gfx906\",\n"
         "           \"offset\": 281, \"size\": 31, ...,\n"
         "           \"xxh3\": \"8995568cada5b124\"}]}",
     .category = &optionCategory},
    "plain");
// The help promises scripts a distinction: structural faults lead to exit 1, while IDs that merely
// break the target-ID rules are warnings.
support::cl::Flag
    verify("verify",
           {.help = "Check each input for structural faults and report\n"
                    "each on its own line, e.g. \"<tool>: error: 'k.bc':\n"
                    "header entry 2 at byte 85: bundle '<ID>' appears\n"
                    "twice, first in header entry 1\"; exit 1 if there is\n"
                    "any. IDs that break the target-ID rules are warnings.\n",
            .category = &optionCategory});
// A modifier rather than an operation: it changes what -list, -unbundle and -verify take as input,
// and the help of -match and -check-input-archive refers to it too. A change in its meaning
// therefore touches those texts as well.
support::cl::Flag embedded(
    "embedded",
    {.help = "The inputs are programs, shared libraries or object files (ELF, or PE/COFF\n"
             "as MinGW-w64 links and assembles them), and the\n"
             "bundles are the binary bundles (-type=bc), plain or compressed, embedded in\n"
             "their sections: -list names each bundle ID once (-list-format: every\n"
             "embedded bundle with its section and file offset), -unbundle writes one\n"
             "device archive per target, -verify checks every embedded bundle.\n",
     .category = &optionCategory});
support::cl::Flag printExternalCommands(
    "###", {.help = "Print any external commands that are to be executed instead of actually "
                    "executing them - for testing purposes.\n",
            .category = &optionCategory});
support::cl::Flag
    allowMissingBundles("allow-missing-bundles",
                        {.help = "Create empty files if bundles are missing when unbundling.\n",
                         .category = &optionCategory});
// The default of 1 means no padding, as every offset is a multiple of 1; with 16, a bundle that
// would start at 281 would move to 288. The unsigned type can still hold 0, so the type alone does
// not guarantee a usable alignment.
support::cl::UInt32Option
    bundleAlign("bundle-align",
                {.help = "Alignment of bundle for binary files", .category = &optionCategory}, 1);
// The default "exact" is the narrower rule: a hipv4 code object does not suit a hip target under
// it, but can under "target-id", which treats the two kinds alike.
support::cl::TextOption
    match("match",
          {.help = "How code objects suit the targets when unbundling\n"
                   "an archive, or with -embedded the bundles of a\n"
                   "program, library or object file:\n"
                   "  exact     - the same kind, a compatible triple\n"
                   "              and the same processor and\n"
                   "              features (the default)\n"
                   "  target-id - hip and hipv4 alike; a generic\n"
                   "              processor suits its family; a\n"
                   "              feature left out suits either\n"
                   "              setting; each member or embedded\n"
                   "              bundle file gives a target its\n"
                   "              most specific one",
           .category = &optionCategory},
          "exact");
support::cl::Flag checkInputArchive(
    "check-input-archive",
    {.help = "Check the bundle IDs of every archive member (or\n"
             "embedded bundle file, with -embedded) before\n"
             "unbundling.\n",
     .category = &optionCategory});
support::cl::Flag
    compress("compress", {.help = "Compress the bundle with zstd when bundling: the\n"
                                  "whole file in binary form, each device section in\n"
                                  "object form (text bundles stay text). Reading\n"
                                  "needs no option.\n",
                          .category = &optionCategory});
// Signed, unlike -bundle-align, because zstd has negative levels. The default 3 also stands in the
// help text, and both must agree.
support::cl::Int32Option
    compressionLevel("compression-level",
                     {.help = "zstd level for -compress (default 3; 1 to 22 trade\n"
                              "speed for size, negative levels are faster still)\n",
                      .category = &optionCategory},
                     3);
// One file name per occurrence, for names that hold a comma; they come after the tool's
// original options so that its listing keeps their order.
support::cl::RepeatedOption
    input("input", {.help = "<input file>: one input file, its whole name\n"
                            "(commas included); repeat it for more files, in\n"
                            "target order; instead of -inputs",
                    .occurrence = Occurrence::ZeroOrMore,
                    .category = &optionCategory});
// Each occurrence adds one whole name: "-output a,b.o" is a single file, where "-outputs a,b.o"
// names two. Repeating the option builds the list, so the order on the command line is what ties a
// file to its target.
support::cl::RepeatedOption
    output("output", {.help = "<output file>: one output file, its whole name\n"
                              "(commas included); repeat it for more files, in\n"
                              "target order; instead of -outputs",
                      .occurrence = Occurrence::ZeroOrMore,
                      .category = &optionCategory});
// Steps go to standard error, which keeps them out of anything a caller captures from standard
// output.
support::cl::Flag
    verbose("v", {.help = "Report each step on standard error: every bundle\n"
                          "read, written, extracted or skipped, every archive\n"
                          "member and the targets it serves or why not, and\n"
                          "the commands run and how they ended",
                  .category = &optionCategory});
// No default value is given, because the fallback is a search and not a fixed name. Started as
// "./bin/tool", the search begins in ./bin; started as plain "tool", the name holds no "/", so it
// begins in the directory of the running executable.
support::cl::TextOption
    objcopy("objcopy",
            {.help = "The object-copy program that bundles object files\n"
                     "(-type=o), used as given. Without it, quox-objcopy\n"
                     "is taken from the directory of the program name the\n"
                     "tool was started by (when that name holds a \"/\"),\n"
                     "else from the directory of the running executable\n"
                     "(links resolved), else from PATH; never from the\n"
                     "working directory by accident.",
             .category = &optionCategory});

} // namespace options
