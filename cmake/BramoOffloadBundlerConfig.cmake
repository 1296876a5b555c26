# What find_package(BramoOffloadBundler CONFIG) reads from an installed package: the two
# programs as imported executables (BramoOffloadBundler::bramo-offload-bundler and
# BramoOffloadBundler::quox-objcopy), and the functions that run them as build steps
# (BramoOffloadBundler.cmake beside this file says how to call them).
include("${CMAKE_CURRENT_LIST_DIR}/BramoOffloadBundlerTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/BramoOffloadBundler.cmake")
