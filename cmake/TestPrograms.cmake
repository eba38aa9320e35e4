# The outside programs the tests run, found once at configure time and handed
# to the tests as full paths (generated/test_programs.h, through the
# interface library test_programs), so that no test depends on the PATH of
# whoever runs it: kmod's modinfo, for one, lives in /usr/sbin, which is not
# on an ordinary user's PATH.
#
#   TEST_PROGRAM_<NAME>   the path of <name> (upper case, "-" and "." as "_")

set(TEST_PROGRAMS modinfo openssl objdump readelf nm as ld ld.lld sbverify
  osslsigncode swtpm mformat mmd mcopy setpriv)

set(_test_programs_text "// Written by cmake/TestPrograms.cmake.\n#pragma once\n")
foreach(program IN LISTS TEST_PROGRAMS)
  string(TOUPPER "${program}" var)
  string(MAKE_C_IDENTIFIER "TEST_PROGRAM_${var}" var)
  find_program(${var} NAMES ${program} PATHS /usr/sbin /sbin
    DOC "Full path of ${program}, as the tests run it")
  if(${var})
    set(path "${${var}}")
  else()
    message(STATUS "${program} not found: the tests that run it fail; "
      "scripts/install-deps.sh installs it")
    set(path "${program}")
  endif()
  string(APPEND _test_programs_text "#define ${var} \"${path}\"\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_programs/test_programs.h
  CONTENT "${_test_programs_text}" @ONLY)

add_library(test_programs INTERFACE)
target_include_directories(test_programs INTERFACE
  ${CMAKE_BINARY_DIR}/generated/test_programs)
