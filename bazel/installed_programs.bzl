"""Where the installed rules take the programs from: the links in this repository's bin/
directory to the installed programs, so that a workspace needs no repository but this one.

Installed as programs.bzl, in place of the checkout's.
"""

BUNDLER = "//bin:bramo-offload-bundler"
OBJCOPY = "//bin:quox-objcopy"
