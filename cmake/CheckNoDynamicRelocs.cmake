# cmake -DBINARY=<elf> [-DREADELF=<readelf>] -P CheckNoDynamicRelocs.cmake
# Fails when BINARY has dynamic relocations or GOT entries (see
# BootLink.cmake).
if(NOT BINARY OR NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "check_no_dynamic_relocs: no binary '${BINARY}'")
endif()
if(NOT READELF)
  set(READELF readelf)
endif()

execute_process(COMMAND ${READELF} -S -W "${BINARY}"
  OUTPUT_VARIABLE sections RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_no_dynamic_relocs: readelf -S ${BINARY} "
    "failed: ${err}")
endif()

set(problems "")
string(REPLACE "\n" ";" lines "${sections}")
foreach(line IN LISTS lines)
  # [Nr] Name Type Address Off Size ES Flg Lk Inf Al
  if(line MATCHES "^ *\\[ *[0-9]+\\] +([^ ]+) +([A-Z_0-9]+) +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+) +[0-9a-f]+ +([A-Za-z]*) +[0-9]+ +[0-9]+ +[0-9]+")
    set(name ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    math(EXPR size "0x${CMAKE_MATCH_3}")
    set(flags "${CMAKE_MATCH_4}")
    if(type MATCHES "^(REL|RELA|RELR)$" AND flags MATCHES "A" AND size GREATER 0)
      string(APPEND problems "  section ${name} (${type}, ${size} bytes)\n")
    elseif(name STREQUAL ".got" AND size GREATER 0)
      string(APPEND problems "  section .got has ${size} bytes of entries\n")
    elseif(name STREQUAL ".got.plt" AND size GREATER 24)
      # Three reserved words are not entries.
      string(APPEND problems "  section .got.plt has entries (${size} bytes)\n")
    endif()
  endif()
endforeach()

if(problems)
  execute_process(COMMAND ${READELF} -r -W "${BINARY}" OUTPUT_VARIABLE relocs)
  message(FATAL_ERROR "${BINARY} needs run-time relocation, which the boot "
    "code cannot do:\n${problems}${relocs}"
    "Make the offending references PC-relative (hidden visibility, no "
    "absolute pointers in data).")
endif()
