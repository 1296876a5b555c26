"""Bazel rules that run bramo-offload-bundler: bundling, unbundling and archive unbundling.

Each rule turns into one action that Bazel can run sandboxed, cache and send to a remote
worker: the action's inputs are exactly the files it names and the two programs (the bundler
and the quox-objcopy it runs for object bundles, named to it with -objcopy= so that nothing is
looked up on the worker), its arguments hold only paths relative to the execution root, and
it sets no environment. The arguments go through a response file, so a bundle of thousands of
targets fits any command-line limit.

With the installed package, a workspace needs only this line in its WORKSPACE file, and the
rules run the installed programs:

    local_repository(name = "bramo_offload_bundler", path = "/usr/share/bramo-offload-bundler/bazel")

From a checkout, it adds the rules and the built programs:

    local_repository(name = "bramo_offload_bundler", path = "<checkout>/bazel")
    new_local_repository(
        name = "bramo_offload_bundler_bin",
        path = "<checkout>/build/bin",  # or an installed prefix's bin directory
        build_file = "@bramo_offload_bundler//:prebuilt.BUILD",
    )

A BUILD file then loads the rules:

    load("@bramo_offload_bundler//:offload.bzl", "offload_bundle")

Every rule takes the programs from where programs.bzl says unless its `bundler` and
`objcopy` attributes name others (for instance programs that the workspace builds itself).
"""

load(":programs.bzl", "BUNDLER", "OBJCOPY")

# The characters that the bundler's response-file reader treats specially: whitespace
# separates arguments (\013 and \014 are the vertical tab and form feed), quotes group, a
# backslash takes the next character literally. The backslash comes first so that the
# backslashes added for the others are not doubled.
_RESPONSE_FILE_SPECIAL = ["\\", " ", "\t", "\n", "\013", "\014", "\r", "'", "\""]

def _response_file_word(value):
    """`value` (a string or a File) written so that the response file gives it back as one argument."""
    text = value if type(value) == "string" else value.path
    for special in _RESPONSE_FILE_SPECIAL:
        text = text.replace(special, "\\" + special)
    return text

def _only_file(target, what):
    files = target.files.to_list()
    if len(files) != 1:
        fail("%s %s must give exactly one file, it gives %d" % (what, target.label, len(files)))
    return files[0]

def _common_args(ctx, file_type, mode_flags):
    """The arguments every run starts with; written to a response file that is always used."""
    args = ctx.actions.args()
    args.use_param_file("@%s", use_always = True)
    args.set_param_file_format("multiline")
    args.add_all([file_type], map_each = _response_file_word, format_each = "-type=%s")
    args.add_all(mode_flags)
    args.add_all([ctx.executable.objcopy], map_each = _response_file_word, format_each = "-objcopy=%s")
    return args

def _add_targets(args, targets):
    # Target strings hold no commas, so they travel as one list.
    args.add_joined(targets, join_with = ",", map_each = _response_file_word, format_joined = "-targets=%s")

def _add_files(args, option, files):
    # One file per option, so that a name may hold a comma.
    args.add_all(files, map_each = _response_file_word, format_each = "-" + option + "=%s")

def _run(ctx, args, inputs, outputs, mnemonic, message):
    ctx.actions.run(
        executable = ctx.executable.bundler,
        tools = [ctx.executable.objcopy],
        arguments = [args],
        inputs = inputs,
        outputs = outputs,
        mnemonic = mnemonic,
        progress_message = message,
    )
    return [DefaultInfo(files = depset(outputs))]

def _program_attrs():
    return {
        "bundler": attr.label(
            default = Label(BUNDLER),
            executable = True,
            cfg = "exec",
            allow_single_file = True,
            doc = "The bramo-offload-bundler program.",
        ),
        "objcopy": attr.label(
            default = Label(OBJCOPY),
            executable = True,
            cfg = "exec",
            allow_single_file = True,
            doc = "The quox-objcopy program the bundler runs for object bundles.",
        ),
    }

def _check_targets(ctx, count, what):
    if not ctx.attr.targets:
        fail("'targets' must name at least one target")
    if len(ctx.attr.targets) != count:
        fail("%d targets but %d %s: the i-th target belongs to the i-th of them" % (len(ctx.attr.targets), count, what))

def _offload_bundle_impl(ctx):
    inputs = [_only_file(target, "input") for target in ctx.attr.inputs]
    _check_targets(ctx, len(inputs), "inputs")
    if ctx.attr.compression_level and not ctx.attr.compress:
        fail("'compression_level' is set but 'compress' is not")

    flags = []
    if ctx.attr.bundle_align:
        flags.append("-bundle-align=%d" % ctx.attr.bundle_align)
    if ctx.attr.compress:
        flags.append("-compress")
        if ctx.attr.compression_level:
            flags.append("-compression-level=%d" % ctx.attr.compression_level)
    args = _common_args(ctx, ctx.attr.type, flags)
    _add_targets(args, ctx.attr.targets)
    _add_files(args, "input", inputs)
    _add_files(args, "output", [ctx.outputs.out])
    return _run(ctx, args, inputs, [ctx.outputs.out], "OffloadBundle", "Bundling %s" % ctx.outputs.out.short_path)

offload_bundle = rule(
    implementation = _offload_bundle_impl,
    doc = "Bundles one input per target into one file.",
    attrs = dict(_program_attrs(), **{
        "type": attr.string(mandatory = True, doc = "The bundler's -type: o, bc, s, i, ..."),
        "targets": attr.string_list(mandatory = True, doc = "Target strings, in bundle order."),
        "inputs": attr.label_list(mandatory = True, allow_files = True, doc = "One file per target, in the order of `targets` (each label once: Bazel refuses a label listed twice)."),
        "out": attr.output(mandatory = True, doc = "The bundle."),
        "bundle_align": attr.int(default = 0, doc = "Alignment of every bundle of a binary bundle, in bytes; 0 leaves the tool's default."),
        "compress": attr.bool(default = False, doc = "Compress the bundle (-compress)."),
        "compression_level": attr.int(default = 0, doc = "zstd level for `compress`; 0 leaves the tool's default."),
    }),
)

def _offload_unbundle_impl(ctx):
    outs = ctx.outputs.outs
    _check_targets(ctx, len(outs), "outputs")
    flags = ["-unbundle"]
    if ctx.attr.allow_missing_bundles:
        flags.append("-allow-missing-bundles")
    args = _common_args(ctx, ctx.attr.type, flags)
    _add_targets(args, ctx.attr.targets)
    _add_files(args, "input", [ctx.file.input])
    _add_files(args, "output", outs)
    return _run(ctx, args, [ctx.file.input], outs, "OffloadUnbundle", "Unbundling %s" % ctx.file.input.short_path)

offload_unbundle = rule(
    implementation = _offload_unbundle_impl,
    doc = "Takes one bundle apart: one output per requested target.",
    attrs = dict(_program_attrs(), **{
        "type": attr.string(mandatory = True, doc = "The bundler's -type of the bundle."),
        "targets": attr.string_list(mandatory = True, doc = "The targets to extract."),
        "input": attr.label(mandatory = True, allow_single_file = True, doc = "The bundle."),
        "outs": attr.output_list(mandatory = True, doc = "One output per target, in the order of `targets`."),
        "allow_missing_bundles": attr.bool(default = False, doc = "Write an empty output for a target the bundle lacks instead of failing."),
    }),
)

def _offload_device_archives_impl(ctx):
    outs = ctx.outputs.outs
    _check_targets(ctx, len(outs), "outputs")
    flags = ["-unbundle", "-match=" + ctx.attr.match]
    if ctx.attr.check_input_archive:
        flags.append("-check-input-archive")
    args = _common_args(ctx, "a", flags)
    _add_targets(args, ctx.attr.targets)
    _add_files(args, "input", [ctx.file.archive])
    _add_files(args, "output", outs)
    return _run(ctx, args, [ctx.file.archive], outs, "OffloadDeviceArchives", "Splitting device archives out of %s" % ctx.file.archive.short_path)

offload_device_archives = rule(
    implementation = _offload_device_archives_impl,
    doc = "Splits an archive of bundled objects into one device archive per target.",
    attrs = dict(_program_attrs(), **{
        "targets": attr.string_list(mandatory = True, doc = "The GPU targets, one device archive each."),
        "archive": attr.label(mandatory = True, allow_single_file = True, doc = "The archive of bundled objects."),
        "outs": attr.output_list(mandatory = True, doc = "One device archive per target, in the order of `targets`."),
        "match": attr.string(default = "exact", values = ["exact", "target-id"], doc = "Which code objects suit a target (-match)."),
        "check_input_archive": attr.bool(default = False, doc = "Check every member's bundle IDs first (-check-input-archive)."),
    }),
)
