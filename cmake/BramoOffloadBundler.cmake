# CMake functions that run bramo-offload-bundler as a build step. A project includes this
# file and calls bramo_offload_bundle once per bundle it makes:
#
#   include(<checkout>/cmake/BramoOffloadBundler.cmake)
#   bramo_offload_bundle(
#     OUTPUT kernel.o
#     TYPE o
#     TARGETS host-x86_64-unknown-linux-gnu hip-amdgcn-amd-amdhsa-gfx906
#     INPUTS $<TARGET_OBJECTS:kernel_host> ${CMAKE_CURRENT_BINARY_DIR}/kernel-gfx906.co)
#
# OUTPUT, as for add_custom_command, is taken from the current binary directory when
# relative; relative INPUTS are taken from the current source directory. INPUTS may hold
# generator expressions such as $<TARGET_OBJECTS:...>; the step depends on every input, so it
# reruns when one changes. The optional arguments are ALIGN <n> (-bundle-align),
# COMPRESS and COMPRESSION_LEVEL <n> (-compress, -compression-level) and DEPENDS <item>...
# (further dependencies, such as the target that makes a device input).
#
# The programs are BRAMO_OFFLOAD_BUNDLER and BRAMO_QUOX_OBJCOPY: cache variables, looked up
# on PATH unless set (for instance to the build/bin of a checkout). The bundler is always
# told which quox-objcopy to run, so the step does not depend on where the bundler lives.
include_guard(GLOBAL)

find_program(BRAMO_OFFLOAD_BUNDLER bramo-offload-bundler DOC "The bramo-offload-bundler program")
find_program(BRAMO_QUOX_OBJCOPY quox-objcopy DOC "The quox-objcopy program that bramo-offload-bundler runs")

function(bramo_offload_bundle)
  cmake_parse_arguments(PARSE_ARGV 0 arg "COMPRESS" "OUTPUT;TYPE;ALIGN;COMPRESSION_LEVEL"
                        "TARGETS;INPUTS;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "bramo_offload_bundle: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required OUTPUT TYPE TARGETS INPUTS)
    if(NOT arg_${required})
      message(FATAL_ERROR "bramo_offload_bundle: ${required} is required")
    endif()
  endforeach()
  foreach(program BRAMO_OFFLOAD_BUNDLER BRAMO_QUOX_OBJCOPY)
    if(NOT ${program})
      message(FATAL_ERROR "bramo_offload_bundle: ${program} is not found; set it to the program's path")
    endif()
  endforeach()
  if(arg_COMPRESSION_LEVEL AND NOT arg_COMPRESS)
    message(FATAL_ERROR "bramo_offload_bundle: COMPRESSION_LEVEL is given without COMPRESS")
  endif()

  # The i-th input belongs to the i-th target. An input that is a generator expression may
  # stand for several files, so the counts can only be compared for plain names.
  set(inputs "")
  set(plain_inputs TRUE)
  foreach(input IN LISTS arg_INPUTS)
    if(input MATCHES "\\$<")
      set(plain_inputs FALSE)
    elseif(NOT IS_ABSOLUTE "${input}")
      set(input "${CMAKE_CURRENT_SOURCE_DIR}/${input}")
    endif()
    list(APPEND inputs "${input}")
  endforeach()
  list(LENGTH arg_TARGETS target_count)
  list(LENGTH inputs input_count)
  if(plain_inputs AND NOT target_count EQUAL input_count)
    message(FATAL_ERROR "bramo_offload_bundle: ${target_count} TARGETS but ${input_count} INPUTS")
  endif()

  set(output "${arg_OUTPUT}")
  if(NOT IS_ABSOLUTE "${output}")
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${output}")
  endif()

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

  get_filename_component(output_name "${output}" NAME)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${BRAMO_OFFLOAD_BUNDLER}" "-type=${arg_TYPE}" ${options}
            "-objcopy=${BRAMO_QUOX_OBJCOPY}"
            "-targets=$<JOIN:${arg_TARGETS},,>"
            "-inputs=$<JOIN:${inputs},,>"
            "-outputs=${output}"
    DEPENDS ${inputs} ${arg_DEPENDS} "${BRAMO_OFFLOAD_BUNDLER}" "${BRAMO_QUOX_OBJCOPY}"
    COMMENT "Bundling ${output_name}"
    VERBATIM)
endfunction()
