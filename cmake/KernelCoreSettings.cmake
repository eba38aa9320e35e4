# The kernel core a user may name, settled and checked before anything
# reads it (arch/x86/boot/CMakeLists.txt builds the image around it):
#   KERNEL_CORE_ELF          the kernel core ELF to pack into the image
#                            (empty: the probe kernel core); a relative path
#                            is taken from the directory cmake runs in
#   KERNEL_CORE_EXIT_STATUS  the QEMU exit status that core ends a boot with
#                            through isa-debug-exit (empty: it does not end
#                            QEMU). QEMU exits with the value written to the
#                            port times 2 plus 1: an odd status from 1 to
#                            255, written in decimal. It is checked whether
#                            or not a core is named, so that a tree never
#                            holds a status no boot can give.

include(FileSettings)

set(KERNEL_CORE_ELF "" CACHE FILEPATH
  "Kernel core ELF to pack into the image (empty: the probe kernel core)")
set(KERNEL_CORE_EXIT_STATUS "" CACHE STRING
  "QEMU exit status the KERNEL_CORE_ELF core ends a boot with through isa-debug-exit (empty: it does not end QEMU)")

settle_file_setting(KERNEL_CORE_ELF)
check_file_setting(KERNEL_CORE_ELF)

set(_status "${KERNEL_CORE_EXIT_STATUS}")
if(NOT _status STREQUAL "")
  if(NOT _status MATCHES "^(0|[1-9][0-9]*)$")
    set(_fault "is not a decimal number (digits only, no leading zero)")
  elseif(_status LESS 1)
    set(_fault "is below 1")
  elseif(_status GREATER 255)
    set(_fault "is above 255")
  else()
    math(EXPR _odd "${_status} % 2")
    if(NOT _odd)
      set(_fault "is even")
    endif()
  endif()
  if(DEFINED _fault)
    message(FATAL_ERROR "KERNEL_CORE_EXIT_STATUS is \"${_status}\", which "
      "${_fault}: it is the QEMU exit status the kernel core ends a boot "
      "with through isa-debug-exit (the value written to port 0xf4, times 2, "
      "plus 1), an odd number from 1 to 255, or empty when the core does not "
      "end QEMU")
  endif()
endif()
unset(_status)
unset(_fault)
unset(_odd)
