# settle_file_setting(<var>): a setting that names a file, made absolute
# before anything reads it. A relative path is taken from the directory
# cmake was started in, where the user wrote it: CMake does that itself for
# a value given as -D<var>=<path> (no type) when the cache entry gets its
# FILEPATH type, but leaves -D<var>:FILEPATH=<path> as written, and the
# build's own later runs of cmake start in the build tree. The absolute path
# is written back to the cache, so that every later run reads the same file.
function(settle_file_setting var)
  set(value "${${var}}")
  if(value STREQUAL "" OR IS_ABSOLUTE "${value}")
    return()
  endif()
  # The working directory, as the kernel reports it (pwd -P: getcwd()).
  execute_process(COMMAND pwd -P OUTPUT_VARIABLE cwd
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_ABSOLUTE "${cwd}")
    message(FATAL_ERROR "${var} names ${value}, a relative path, and the "
      "directory cmake runs in is not known: give ${var} an absolute path")
  endif()
  cmake_path(ABSOLUTE_PATH value BASE_DIRECTORY "${cwd}" NORMALIZE)
  get_property(doc CACHE ${var} PROPERTY HELPSTRING)
  set(${var} "${value}" CACHE FILEPATH "${doc}" FORCE)
endfunction()

# check_file_setting(<var>): a setting that names a file (when not empty)
# names one that exists and is not a directory.
function(check_file_setting var)
  set(value "${${var}}")
  if(value STREQUAL "")
    return()
  elseif(NOT EXISTS "${value}")
    message(FATAL_ERROR "${var} names ${value}, which does not exist")
  elseif(IS_DIRECTORY "${value}")
    message(FATAL_ERROR "${var} names ${value}, which is a directory")
  endif()
endfunction()
