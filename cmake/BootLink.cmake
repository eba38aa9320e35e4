# Link checks for the position-independent boot64 binaries.
#
# check_no_dynamic_relocs(<target>): after <target> links, fail the build
# when the binary carries any dynamic relocation (an allocated REL, RELA or
# RELR section with entries) or a GOT with entries. The stub runs before
# anything could apply such relocations, so every address it uses must be
# PC-relative.

find_program(BOOTLINK_READELF NAMES readelf REQUIRED)
set(BOOTLINK_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckNoDynamicRelocs.cmake
  CACHE INTERNAL "")

function(check_no_dynamic_relocs target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}>
      -DREADELF=${BOOTLINK_READELF} -P ${BOOTLINK_CHECK_SCRIPT}
    COMMENT "Checking ${target} for dynamic relocations"
    VERBATIM)
endfunction()

# boot64_relocatable(<target> SOURCES <src>...): the sources compiled in
# boot64 mode and linked with `ld -r` into one relocatable object, the
# target's own file ($<TARGET_FILE:<target>>, <target>.o). Tests that take
# bytes or symbols of the image's code from an object use this, so that they
# depend on a target's file rather than on another target's intermediate
# object.
function(boot64_relocatable name)
  cmake_parse_arguments(R "" "" "SOURCES" ${ARGN})
  add_executable(${name} ${R_SOURCES})
  target_link_libraries(${name} PRIVATE mode_boot64 hw_headers)
  target_link_options(${name} PRIVATE -nostdlib -no-pie -r)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name}.o)
endfunction()
