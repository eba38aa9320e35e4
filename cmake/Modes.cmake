# Compile modes. Each is an INTERFACE library that a target links to take the
# mode's flags; a target takes exactly one of them.

# Warnings are shown in every build. They stop the build only under
# WARNINGS_AS_ERRORS, which CI sets (.ci/run): where the project is developed
# every warning is fixed, but another compiler's false positive at another
# optimisation level must not stop a user's build. The same list reaches
# every mode below and the sources compiled by clang++ (tests/fuzz,
# tests/boot_uefi).
option(WARNINGS_AS_ERRORS "Stop the build at any compiler warning (CI)" OFF)
set(PROJECT_WARNINGS -Wall -Wextra)
if(WARNINGS_AS_ERRORS)
  list(APPEND PROJECT_WARNINGS -Werror)
endif()

# boot64: the protected-mode stub, the UEFI stub and zlib inside the image.
set(BOOT64_FLAGS
  -m64 -ffreestanding -fPIE -mno-red-zone -mgeneral-regs-only
  -fno-stack-protector -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -nostdlib
  -fno-threadsafe-statics -fno-use-cxa-atexit -fvisibility=hidden
  -fno-jump-tables -mno-sse -mno-mmx -O2)
add_library(mode_boot64 INTERFACE)
target_compile_options(mode_boot64 INTERFACE ${BOOT64_FLAGS})
target_compile_definitions(mode_boot64 INTERFACE HW_BARE_METAL=1 BOOT64=1)

# boot16: the real-mode setup.
set(BOOT16_FLAGS
  -m16 -march=i386 -Os -ffreestanding -fno-pic -mregparm=3
  -mpreferred-stack-boundary=2 -fno-stack-protector -fno-exceptions
  -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables -nostdlib
  -fno-threadsafe-statics -fno-use-cxa-atexit -mno-sse -mno-mmx
  -fno-jump-tables)
add_library(mode_boot16 INTERFACE)
target_compile_options(mode_boot16 INTERFACE ${BOOT16_FLAGS})
target_compile_definitions(mode_boot16 INTERFACE HW_BARE_METAL=1 BOOT16=1)

# module: the loadable driver modules (linked with ld -r).
set(MODULE_FLAGS
  -m64 -ffreestanding -mcmodel=kernel -fno-pie -fno-pic -mno-red-zone
  -mgeneral-regs-only -fno-stack-protector -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -nostdlib -fno-threadsafe-statics
  -fno-use-cxa-atexit -mno-sse -mno-mmx -O2
  -mindirect-branch=thunk-extern -mindirect-branch-register
  -mfunction-return=thunk-extern -fno-jump-tables
  # Paths in __FILE__ and the debug information relative to the trees, so
  # that equal sources give equal module bytes in any build directory (the
  # build tree's map comes after the source tree's: the last match wins
  # where the trees nest).
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
  # The directory the compiler runs in goes into the debug information too:
  # the top of the build tree under Ninja, the target's own directory under
  # Unix Makefiles. Both are written ".", whatever the generator.
  -fdebug-prefix-map=$<TARGET_PROPERTY:BINARY_DIR>=.)
add_library(mode_module INTERFACE)
target_compile_options(mode_module INTERFACE ${MODULE_FLAGS})
target_compile_definitions(mode_module INTERFACE HW_BARE_METAL=1 KMODULE=1)

# host: tools and tests. With HOST_SANITIZE, the tests, the libraries they
# link and the tools (mode_host_tool: the programs the build and the tests
# run on outside and damaged files, and their libraries) run under
# AddressSanitizer and UBSan.
option(HOST_SANITIZE
  "Build the host tests and tools under AddressSanitizer and UBSan" ON)
set(SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
add_library(mode_host INTERFACE)
target_compile_definitions(mode_host INTERFACE HW_HOST=1)
add_library(mode_host_tool INTERFACE)
target_link_libraries(mode_host_tool INTERFACE mode_host)
if(HOST_SANITIZE)
  target_compile_options(mode_host_tool INTERFACE ${SANITIZE_FLAGS})
  target_link_options(mode_host_tool INTERFACE ${SANITIZE_FLAGS})
endif()
add_library(mode_host_test INTERFACE)
target_link_libraries(mode_host_test INTERFACE mode_host_tool)
# Benchmarks: host, optimised, no sanitizers.
add_library(mode_host_bench INTERFACE)
target_link_libraries(mode_host_bench INTERFACE mode_host)
target_compile_options(mode_host_bench INTERFACE -O2)

add_compile_options(${PROJECT_WARNINGS})

# add_unit_test(name SOURCES ... LIBS ... [LABELS ...]): a GoogleTest binary
# run by CTest, default label "unit". Each of its tests fails when it has
# not ended in 30 minutes, far more than any needs (the slowest builds two
# trees), so that one that hangs ends the run with a failure rather than
# holding it.
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE mode_host_test test_programs test_command
    ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 1800 ${T_PROPERTIES})
endfunction()

# add_child_directories([EXCEPT <name>...]): adds every child directory of
# the current source directory that has a CMakeLists.txt, in name order.
function(add_child_directories)
  cmake_parse_arguments(C "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    get_filename_component(name ${child} NAME)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt
       AND NOT name IN_LIST C_EXCEPT)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

include(TestPrograms)
include(KernelModule)
