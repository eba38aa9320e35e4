# Fails when an object whose name contains MATCH, among OBJECTS (a list),
# holds a div or idiv instruction with a 64-bit operand.
#   cmake -DOBJDUMP=... -DOBJECTS=a.o;b.o -DMATCH=name -P check_no_div64.cmake
set(checked 0)
foreach(object IN LISTS OBJECTS)
  get_filename_component(name ${object} NAME)
  if(NOT name MATCHES "${MATCH}")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # AT&T syntax: divq/idivq, or div/idiv with a 64-bit register.
    if(line MATCHES "[ \t]i?divq[ \t]" OR
       line MATCHES "[ \t]i?div[ \t]+%r([a-z][a-z]|[0-9]+)[ \t]*$")
      message(FATAL_ERROR "64-bit division in ${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no object matching '${MATCH}' among ${OBJECTS}")
endif()
message(STATUS "no 64-bit division in ${checked} object(s)")
