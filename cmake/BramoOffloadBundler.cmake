# CMake functions that run bramo-offload-bundler as build steps: bundling, unbundling, and
# splitting an archive of bundled objects into device archives. Each call adds one
# add_custom_command whose output depends on every input and on both programs, so the step
# reruns when one of them changes.
#
# A project gets them in one of three ways:
#
#   find_package(BramoOffloadBundler CONFIG REQUIRED)          # an installed package
#   add_subdirectory(<checkout> bramo-offload-bundler)         # built with the project
#   include(<checkout>/cmake/BramoOffloadBundler.cmake)        # programs found on PATH
#
# and calls them as
#
#   bramo_offload_bundle(OUTPUT kernel.o TYPE o
#     TARGETS host-x86_64-unknown-linux-gnu hip-amdgcn-amd-amdhsa-gfx906
#     INPUTS $<TARGET_OBJECTS:kernel_host> ${CMAKE_CURRENT_BINARY_DIR}/kernel-gfx906.co
#     [ALIGN <n>] [COMPRESS [COMPRESSION_LEVEL <n>]] [DEPENDS <item>...])
#   bramo_offload_unbundle(INPUT kernel.o TYPE o TARGETS <target>... OUTPUTS <file>...
#     [ALLOW_MISSING_BUNDLES] [DEPENDS <item>...])
#   bramo_offload_device_archives(ARCHIVE <file or static library target>
#     TARGETS <gpu target>... OUTPUTS <archive>... [MATCH exact|target-id]
#     [CHECK_INPUT_ARCHIVE] [DEPENDS <item>...])
#
# The i-th input or output belongs to the i-th target. Relative outputs are taken from the
# current binary directory and relative inputs from the current source directory, as
# add_custom_command does. Inputs may be generator expressions such as $<TARGET_OBJECTS:...>.
# Every file goes to the tool in an argument of its own (-input=, -output=), so a name may
# hold a comma; target strings travel as one comma-separated -targets= list, so a target
# holding a comma is refused when the project is configured.
#
# The programs: the cache variables BRAMO_OFFLOAD_BUNDLER and BRAMO_QUOX_OBJCOPY when set;
# otherwise the targets BramoOffloadBundler::bramo-offload-bundler and
# BramoOffloadBundler::quox-objcopy (the installed package's imported programs, or the ones
# that add_subdirectory builds); otherwise the programs found on PATH. The bundler is always
# told which quox-objcopy to run, so a step does not depend on where the bundler lives.
include_guard(GLOBAL)

# Sets <prefix>_BUNDLER and <prefix>_OBJCOPY to the programs to run (paths or generator
# expressions) and <prefix>_PROGRAM_DEPENDS to what a step depends on for them.
function(_bramo_offload_programs caller prefix)
  set(depends "")
  foreach(program bramo-offload-bundler quox-objcopy)
    if(program STREQUAL "bramo-offload-bundler")
      set(variable BRAMO_OFFLOAD_BUNDLER)
      set(result BUNDLER)
    else()
      set(variable BRAMO_QUOX_OBJCOPY)
      set(result OBJCOPY)
    endif()
    if(NOT ${variable} AND TARGET BramoOffloadBundler::${program})
      set(path "$<TARGET_FILE:BramoOffloadBundler::${program}>")
      list(APPEND depends BramoOffloadBundler::${program})
    else()
      if(NOT ${variable})
        find_program(${variable} ${program} DOC "The ${program} program")
      endif()
      if(NOT ${variable})
        message(FATAL_ERROR "${caller}: ${program} is not found: use find_package(BramoOffloadBundler) "
                            "or set ${variable} to the program's path")
      endif()
      set(path "${${variable}}")
      list(APPEND depends "${path}")
    endif()
    set(${prefix}_${result} "${path}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_PROGRAM_DEPENDS ${depends} PARENT_SCOPE)
endfunction()

# Checks the arguments every function shares; sets <prefix>_TARGETS_ARG to the -targets=
# argument.
function(_bramo_offload_check_common caller prefix)
  if(${prefix}_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${caller}: unknown arguments: ${${prefix}_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required IN LISTS ARGN)
    if(NOT ${prefix}_${required})
      message(FATAL_ERROR "${caller}: ${required} is required")
    endif()
  endforeach()
  foreach(target IN LISTS ${prefix}_TARGETS)
    if(target MATCHES ",")
      message(FATAL_ERROR "${caller}: target '${target}' holds a comma, which separates the "
                          "targets of the tool's -targets list; no target string holds one")
    endif()
  endforeach()
  string(REPLACE ";" "," targets "${${prefix}_TARGETS}")
  set(${prefix}_TARGETS_ARG "-targets=${targets}" PARENT_SCOPE)
endfunction()

# Sets <variable> to the -<option>= arguments for <files> (one each; an input that is a
# generator expression for several files gives one argument per file) and
# <variable>_FILES to the files themselves, relative ones taken from <base>; sets
# <variable>_PLAIN to FALSE when a generator expression is among them.
function(_bramo_offload_file_args option base variable)
  set(arguments "")
  set(files "")
  set(plain TRUE)
  foreach(file IN LISTS ARGN)
    if(file MATCHES "\\$<")
      set(plain FALSE)
      list(APPEND arguments "-${option}=$<JOIN:${file},$<SEMICOLON>-${option}=>")
    else()
      if(NOT IS_ABSOLUTE "${file}")
        set(file "${base}/${file}")
      endif()
      list(APPEND arguments "-${option}=${file}")
    endif()
    list(APPEND files "${file}")
  endforeach()
  set(${variable} ${arguments} PARENT_SCOPE)
  set(${variable}_FILES ${files} PARENT_SCOPE)
  set(${variable}_PLAIN ${plain} PARENT_SCOPE)
endfunction()

# Sets <variable> to the commands that make the directories of <outputs>: the tool writes
# its outputs into existing directories only.
function(_bramo_offload_output_directories variable)
  set(directories "")
  foreach(output IN LISTS ARGN)
    get_filename_component(directory "${output}" DIRECTORY)
    list(APPEND directories "${directory}")
  endforeach()
  list(REMOVE_DUPLICATES directories)
  set(${variable} COMMAND "${CMAKE_COMMAND}" -E make_directory ${directories} PARENT_SCOPE)
endfunction()

function(_bramo_offload_check_count caller prefix files_variable what)
  list(LENGTH ${prefix}_TARGETS target_count)
  list(LENGTH ${files_variable} file_count)
  if(NOT target_count EQUAL file_count)
    message(FATAL_ERROR "${caller}: ${target_count} TARGETS but ${file_count} ${what}: "
                        "the i-th target belongs to the i-th of them")
  endif()
endfunction()

# For the steps that take one file apart: sets the caller's inputs* variables for <input>
# and its outputs* variables for its OUTPUTS, which must be one per target.
macro(_bramo_offload_taking_apart input)
  _bramo_offload_file_args(input "${CMAKE_CURRENT_SOURCE_DIR}" inputs "${input}")
  _bramo_offload_file_args(output "${CMAKE_CURRENT_BINARY_DIR}" outputs ${arg_OUTPUTS})
  _bramo_offload_check_count(${caller} arg outputs_FILES OUTPUTS)
endmacro()

# Adds the step of the calling function: makes its outputs' directories, then runs the
# bundler with <arguments>, quox-objcopy's path, the targets and the -input= and -output=
# arguments; named <comment> in the build's output. Reads the caller's program_*, arg_*,
# inputs* and outputs* variables.
function(_bramo_offload_add_step comment)
  _bramo_offload_output_directories(make_directories ${outputs_FILES})
  add_custom_command(
    OUTPUT ${outputs_FILES}
    ${make_directories}
    COMMAND "${program_BUNDLER}" ${ARGN} "-objcopy=${program_OBJCOPY}" "${arg_TARGETS_ARG}"
            ${inputs} ${outputs}
    DEPENDS ${inputs_FILES} ${arg_DEPENDS} ${program_PROGRAM_DEPENDS}
    COMMENT "${comment}"
    VERBATIM COMMAND_EXPAND_LISTS)
endfunction()

function(bramo_offload_bundle)
  set(caller bramo_offload_bundle)
  cmake_parse_arguments(PARSE_ARGV 0 arg "COMPRESS" "OUTPUT;TYPE;ALIGN;COMPRESSION_LEVEL"
                        "TARGETS;INPUTS;DEPENDS")
  _bramo_offload_check_common(${caller} arg OUTPUT TYPE TARGETS INPUTS)
  if(arg_COMPRESSION_LEVEL AND NOT arg_COMPRESS)
    message(FATAL_ERROR "${caller}: COMPRESSION_LEVEL is given without COMPRESS")
  endif()
  _bramo_offload_programs(${caller} program)

  _bramo_offload_file_args(input "${CMAKE_CURRENT_SOURCE_DIR}" inputs ${arg_INPUTS})
  # An input that is a generator expression may stand for several files, so the counts can
  # only be compared for plain names.
  if(inputs_PLAIN)
    _bramo_offload_check_count(${caller} arg inputs_FILES INPUTS)
  endif()
  _bramo_offload_file_args(output "${CMAKE_CURRENT_BINARY_DIR}" outputs "${arg_OUTPUT}")

  set(options "")
  if(arg_ALIGN)
    list(APPEND options "-bundle-align=${arg_ALIGN}")
  endif()
  if(arg_COMPRESS)
    list(APPEND options "-compress")
    if(arg_COMPRESSION_LEVEL)
      list(APPEND options "-compression-level=${arg_COMPRESSION_LEVEL}")
    endif()
  endif()

  get_filename_component(output_name "${outputs_FILES}" NAME)
  _bramo_offload_add_step("Bundling ${output_name}" "-type=${arg_TYPE}" ${options})
endfunction()

function(bramo_offload_unbundle)
  set(caller bramo_offload_unbundle)
  cmake_parse_arguments(PARSE_ARGV 0 arg "ALLOW_MISSING_BUNDLES" "INPUT;TYPE"
                        "TARGETS;OUTPUTS;DEPENDS")
  _bramo_offload_check_common(${caller} arg INPUT TYPE TARGETS OUTPUTS)
  _bramo_offload_programs(${caller} program)
  _bramo_offload_taking_apart("${arg_INPUT}")

  set(options "")
  if(arg_ALLOW_MISSING_BUNDLES)
    list(APPEND options "-allow-missing-bundles")
  endif()
  get_filename_component(input_name "${arg_INPUT}" NAME)
  _bramo_offload_add_step("Unbundling ${input_name}" "-type=${arg_TYPE}" -unbundle ${options})
endfunction()

function(bramo_offload_device_archives)
  set(caller bramo_offload_device_archives)
  cmake_parse_arguments(PARSE_ARGV 0 arg "CHECK_INPUT_ARCHIVE" "ARCHIVE;MATCH"
                        "TARGETS;OUTPUTS;DEPENDS")
  _bramo_offload_check_common(${caller} arg ARCHIVE TARGETS OUTPUTS)
  if(arg_MATCH AND NOT arg_MATCH MATCHES "^(exact|target-id)$")
    message(FATAL_ERROR "${caller}: MATCH is '${arg_MATCH}'; it is exact or target-id")
  endif()
  _bramo_offload_programs(${caller} program)
  # A static library target stands for its archive, which the step then waits for.
  set(archive "${arg_ARCHIVE}")
  set(archive_name "${arg_ARCHIVE}")
  if(TARGET "${arg_ARCHIVE}")
    set(archive "$<TARGET_FILE:${arg_ARCHIVE}>")
    list(APPEND arg_DEPENDS "${arg_ARCHIVE}")
  else()
    get_filename_component(archive_name "${arg_ARCHIVE}" NAME)
  endif()
  _bramo_offload_taking_apart("${archive}")

  set(options "")
  if(arg_MATCH)
    list(APPEND options "-match=${arg_MATCH}")
  endif()
  if(arg_CHECK_INPUT_ARCHIVE)
    list(APPEND options "-check-input-archive")
  endif()
  _bramo_offload_add_step("Splitting device archives out of ${archive_name}" -type=a -unbundle
                          ${options})
endfunction()
