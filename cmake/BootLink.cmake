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
