# Writes OUTPUT from TEMPLATE with the build ID of the linked program PROGRAM (see
# handlers/own_objcopy.h). Run by the build as `cmake -P`, after PROGRAM is linked with
# --build-id=sha1: the ID is the descriptor of the "GNU" note of type NT_GNU_BUILD_ID (3)
# with 20 bytes of descriptor, which GNU ld places among the first pages of the program.
# Either byte order; no note leaves the ID empty, so that nothing is taken for the program.
file(READ "${PROGRAM}" bytes LIMIT 65536 HEX)
set(OWN_OBJCOPY_BUILD_ID "")
# Name size 4, descriptor size 20, type 3, name "GNU\0", then the 20-byte descriptor; the
# note starts on a 4-byte boundary, 8 hex digits.
foreach(header "040000001400000003000000474e5500" "000000040000001400000003474e5500")
  string(FIND "${bytes}" "${header}" at)
  if(at GREATER_EQUAL 0 AND NOT OWN_OBJCOPY_BUILD_ID)
    math(EXPR aligned "${at} % 8")
    string(LENGTH "${header}" headerLength)
    math(EXPR idAt "${at} + ${headerLength}")
    string(SUBSTRING "${bytes}" ${idAt} 40 id)
    string(LENGTH "${id}" idLength)
    if(aligned EQUAL 0 AND idLength EQUAL 40)
      set(OWN_OBJCOPY_BUILD_ID "${id}")
    endif()
  endif()
endforeach()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
