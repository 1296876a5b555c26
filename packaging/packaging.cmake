# Installation layout.
#
# `cmake --install` puts the programs, manual pages, documentation, bash completion, the
# CMake package and the Bazel rules where GNU's directory conventions (GNUInstallDirs) say,
# below CMAKE_INSTALL_PREFIX; `--strip` strips the programs. The Debian package (debian/,
# built by scripts/package) installs the same tree below /usr and adds the copyright and the
# changelog.
include(GNUInstallDirs)

install(TARGETS bramo-offload-bundler EXPORT BramoOffloadBundlerTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quox-objcopy)
  install(TARGETS quox-objcopy EXPORT BramoOffloadBundlerTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# A stripped install (--strip) also drops the compiler's .comment and the .note section, as
# Debian's dh_strip does: they serve no one who runs the programs.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program bramo-offload-bundler quox-objcopy)
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
      if(EXISTS \"\${path}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\${path}\" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()")

# Manual pages are installed compressed, as Debian's policy wants them.
# gzip -n leaves the file name and time stamp out of the compressed bytes, so that every
# build compresses them to the same bytes; -9 is the level that lintian expects.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(BUNDLER_COMPRESSED_DIR ${PROJECT_BINARY_DIR}/compressed)
function(bundler_compress source output_variable)
  get_filename_component(name ${source} NAME)
  set(copy ${BUNDLER_COMPRESSED_DIR}/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BUNDLER_COMPRESSED_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${GZIP_PROGRAM} -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${output_variable} ${copy}.gz PARENT_SCOPE)
endfunction()

set(BUNDLER_MAN_PAGES
  ${PROJECT_SOURCE_DIR}/docs/man/bramo-offload-bundler.1
  ${PROJECT_SOURCE_DIR}/docs/man/quox-objcopy.1)
set(compressed_files)
foreach(page ${BUNDLER_MAN_PAGES})
  bundler_compress(${page} compressed_page)
  list(APPEND compressed_files ${compressed_page})
  install(FILES ${compressed_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_files})

# share/doc/bramo-offload-bundler: the README with the notes it links to (kept in docs/
# there too, so that its links work).
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB BUNDLER_NOTES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${BUNDLER_NOTES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# bash-completion loads a command's completion on first use from a file named like it.
foreach(program bramo-offload-bundler quox-objcopy)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${program}.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    RENAME ${program})
endforeach()

# The CMake package: find_package(BramoOffloadBundler CONFIG) gives the installed programs
# as the imported executables BramoOffloadBundler::bramo-offload-bundler and
# BramoOffloadBundler::quox-objcopy, and the functions of BramoOffloadBundler.cmake that
# run them. It holds no code for the target machine, so it lives in share/.
include(CMakePackageConfigHelpers)
set(BUNDLER_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/BramoOffloadBundler)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/BramoOffloadBundlerConfigVersion.cmake
  COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(EXPORT BramoOffloadBundlerTargets NAMESPACE BramoOffloadBundler::
  DESTINATION ${BUNDLER_CMAKE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/BramoOffloadBundlerConfig.cmake
              ${PROJECT_SOURCE_DIR}/cmake/BramoOffloadBundler.cmake
              ${PROJECT_BINARY_DIR}/BramoOffloadBundlerConfigVersion.cmake
  DESTINATION ${BUNDLER_CMAKE_DIR})

# The Bazel rules, as a repository that a workspace adds with one local_repository line and
# whose rules run the installed programs: its bin/ holds links to them, relative ones when
# both directories are below the prefix, so that the tree can be moved (or packaged) whole.
set(BUNDLER_BAZEL_DIR ${CMAKE_INSTALL_DATADIR}/bramo-offload-bundler/bazel)
install(FILES ${PROJECT_SOURCE_DIR}/bazel/WORKSPACE ${PROJECT_SOURCE_DIR}/bazel/BUILD
              ${PROJECT_SOURCE_DIR}/bazel/offload.bzl ${PROJECT_SOURCE_DIR}/bazel/prebuilt.BUILD
  DESTINATION ${BUNDLER_BAZEL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/bazel/installed_programs.bzl
  DESTINATION ${BUNDLER_BAZEL_DIR} RENAME programs.bzl)
install(FILES ${PROJECT_SOURCE_DIR}/bazel/prebuilt.BUILD
  DESTINATION ${BUNDLER_BAZEL_DIR}/bin RENAME BUILD)
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${BUNDLER_BAZEL_DIR}")
  set(bazel_to_programs "${CMAKE_INSTALL_FULL_BINDIR}")
else()
  file(RELATIVE_PATH bazel_to_programs "/${BUNDLER_BAZEL_DIR}/bin" "/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
  set(bazel_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BUNDLER_BAZEL_DIR}/bin\")
  foreach(program bramo-offload-bundler quox-objcopy)
    message(STATUS \"Installing: \${bazel_bin}/\${program}\")
    file(CREATE_LINK \"${bazel_to_programs}/\${program}\" \"\${bazel_bin}/\${program}\" SYMBOLIC)
  endforeach()")
