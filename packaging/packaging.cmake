# Installation layout and the Debian package.
#
# `cmake --install` puts the programs, manual pages, documentation and bash completion
# where GNU's directory conventions (GNUInstallDirs) say, below CMAKE_INSTALL_PREFIX;
# `--strip` strips the programs. `cpack -G DEB` in the build directory packages the same
# tree below /usr as the Debian package bramo-offload-bundler, with stripped programs and
# its dependencies computed from the programs' shared libraries by dpkg-shlibdeps; make it
# from a Release build (scripts/package does, and runs lintian on the result).
include(GNUInstallDirs)

install(TARGETS bramo-offload-bundler RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quox-objcopy)
  install(TARGETS quox-objcopy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# A stripped install (--strip, and every package) also drops the compiler's .comment and the
# .note section, as Debian's dh_strip does: they serve no one who runs the programs.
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

# Manual pages and the changelog are installed compressed, as Debian's policy wants them.
# gzip -n leaves the file name and time stamp out of the compressed bytes, so that every
# build compresses them to the same bytes; -9 is the level that lintian expects.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(BUNDLER_COMPRESSED_DIR ${CMAKE_BINARY_DIR}/compressed)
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
  ${CMAKE_SOURCE_DIR}/docs/man/bramo-offload-bundler.1
  ${CMAKE_SOURCE_DIR}/docs/man/quox-objcopy.1)
set(compressed_files)
foreach(page ${BUNDLER_MAN_PAGES})
  bundler_compress(${page} compressed_page)
  list(APPEND compressed_files ${compressed_page})
  install(FILES ${compressed_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
bundler_compress(${CMAKE_SOURCE_DIR}/packaging/changelog compressed_changelog)
list(APPEND compressed_files ${compressed_changelog})
add_custom_target(compressed_docs ALL DEPENDS ${compressed_files})

# share/doc/bramo-offload-bundler: the README with the notes it links to (kept in docs/
# there too, so that its links work), the copyright in Debian's machine-readable form and
# the changelog. The licence text itself is the system's /usr/share/common-licenses/Apache-2.0
# that the copyright file points to.
install(FILES README.md packaging/copyright ${compressed_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB BUNDLER_NOTES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${BUNDLER_NOTES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# bash-completion loads a command's completion on first use from a file named like it.
foreach(program bramo-offload-bundler quox-objcopy)
  install(FILES packaging/${program}.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    RENAME ${program})
endforeach()

# The Debian package.
set(BUNDLER_PACKAGE_MAINTAINER
  "bramo-offload-bundler maintainers <maintainers@bramo-offload-bundler.example>"
  CACHE STRING "Maintainer field of the Debian package: a name and an e-mail address")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The bramo-offload-bundler developers")
set(CPACK_PACKAGE_CONTACT ${BUNDLER_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bundle per-target offload compiler outputs into one file")
set(CPACK_PACKAGE_DESCRIPTION
  "A compiler for heterogeneous programs turns one source file into one output
for the host processor and one for each offload device (GPU).
bramo-offload-bundler packs those outputs into a single bundle file, so that
the rest of a build sees one file per source, and takes bundles apart again.
It handles preprocessed sources, textual and bitcode IR, assembler,
dependency files, precompiled headers, AST files, object files, and archives
of bundled object files, which it splits into one device archive per GPU.

The package also holds quox-objcopy, the object-copy program that the bundler
runs to add bundle sections to a host object file.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BUNDLER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories the install step creates get these modes whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
