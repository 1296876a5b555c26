"""Where the rules of offload.bzl take the programs from in a checkout.

The repository "bramo_offload_bundler_bin" is a directory that holds both built programs,
added with new_local_repository and prebuilt.BUILD (see offload.bzl). The installed rules
replace this file with one naming the links in their own bin/ directory.
"""

BUNDLER = "@bramo_offload_bundler_bin//:bramo-offload-bundler"
OBJCOPY = "@bramo_offload_bundler_bin//:quox-objcopy"
