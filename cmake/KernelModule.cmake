# Loadable modules.
#
#   add_kernel_module(<name> SOURCES <src>...
#                     [EXTRA_IMPORTS_FROM <list-file>...]
#                     [IMPORTS_FROM_MODULES <module>...]
#                     [INCLUDES <dir>...] [LIBS <interface-lib>...]
#                     [MODINFO_KEYS <key>...])
#
# Compiles the sources in the module mode, links them with `ld -r` into
# <name>.o, runs the module finaliser (tools/modfinal: .modinfo, module
# record, parameters, export table, imports) and signs the result into
# <binary dir>/<name>.ko. The target <name> builds it.
#
# Imports must be names of the kernel-core interface
# (include/kcore/exports.list), of the given list files, or exports of the
# given modules (built earlier in the configure order). MODINFO_KEYS, when
# given, is the expected order of the .modinfo keys, checked by the module
# tests (tests/module/loader).
#
# Afterwards:
#   KMOD_<name>_PATH     (cache) the .ko file
#   KMOD_<name>_EXPORTS  (cache) the file listing its exports
#   KMOD_<name>_KEYS     (cache) MODINFO_KEYS as given
#   global property KMOD_ALL: every module name, in order of definition
#
# The signing key and certificate: KMOD_SIGNING_KEY / KMOD_SIGNING_CERT when
# set (cmake/SigningSettings.cmake, included before this file, defines them,
# makes them absolute and checks them); otherwise generated on first build
# in <build>/module-signing/ (key mode 0600; never printed, never copied
# elsewhere). KMOD_SIGNING_CERT_PATH holds the certificate the module host
# and the tests verify against. Each module depends on both files, so a key
# renewed at the same path signs the modules again.

set(KMOD_INTERFACE_LIST ${CMAKE_SOURCE_DIR}/include/kcore/exports.list)

if(KMOD_SIGNING_KEY AND KMOD_SIGNING_CERT)
  set(KMOD_SIGNING_KEY_PATH ${KMOD_SIGNING_KEY})
  set(KMOD_SIGNING_CERT_PATH ${KMOD_SIGNING_CERT})
  add_custom_target(kmod_signing_key)
else()
  set(_kmod_sigdir ${CMAKE_BINARY_DIR}/module-signing)
  file(MAKE_DIRECTORY ${_kmod_sigdir})
  file(CHMOD ${_kmod_sigdir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE)
  set(KMOD_SIGNING_KEY_PATH ${_kmod_sigdir}/signing_key.pem)
  set(KMOD_SIGNING_CERT_PATH ${_kmod_sigdir}/signing_cert.pem)
  add_custom_target(kmod_signing_key
    COMMAND modfinal genkey --key ${KMOD_SIGNING_KEY_PATH}
            --cert ${KMOD_SIGNING_CERT_PATH}
    BYPRODUCTS ${KMOD_SIGNING_KEY_PATH} ${KMOD_SIGNING_CERT_PATH}
    COMMENT "Module signing key (generated once)"
    VERBATIM)
endif()

set_property(GLOBAL PROPERTY KMOD_ALL "")

function(add_kernel_module name)
  cmake_parse_arguments(K "" ""
    "SOURCES;EXTRA_IMPORTS_FROM;IMPORTS_FROM_MODULES;INCLUDES;LIBS;MODINFO_KEYS" ${ARGN})
  if(NOT K_SOURCES)
    message(FATAL_ERROR "add_kernel_module(${name}): no SOURCES")
  endif()
  set(objs ${name}_objects)
  add_library(${objs} OBJECT ${K_SOURCES})
  target_link_libraries(${objs} PRIVATE mode_module hw_headers ${K_LIBS})
  target_compile_definitions(${objs} PRIVATE MODULE_BUILD_NAME="${name}")
  if(K_INCLUDES)
    target_include_directories(${objs} PRIVATE ${K_INCLUDES})
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(obj ${dir}/${name}.o)
  set(ko ${dir}/${name}.ko)
  set(exports ${dir}/${name}.exports)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_LINKER} -r -o ${obj} $<TARGET_OBJECTS:${objs}>
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking module object ${name}.o"
    VERBATIM)

  set(lists ${KMOD_INTERFACE_LIST} ${K_EXTRA_IMPORTS_FROM})
  set(deps)
  foreach(m IN LISTS K_IMPORTS_FROM_MODULES)
    if(NOT KMOD_${m}_EXPORTS)
      message(FATAL_ERROR "add_kernel_module(${name}): module ${m} unknown")
    endif()
    list(APPEND lists ${KMOD_${m}_EXPORTS})
    list(APPEND deps ${m})
  endforeach()
  set(import_args)
  foreach(l IN LISTS lists)
    list(APPEND import_args --imports ${l})
  endforeach()

  add_custom_command(OUTPUT ${ko} ${exports}
    COMMAND modfinal finalise --name ${name} --in ${obj} --out ${ko}
            --key ${KMOD_SIGNING_KEY_PATH} --cert ${KMOD_SIGNING_CERT_PATH}
            ${import_args} --exports-out ${exports}
    DEPENDS ${obj} modfinal kmod_signing_key ${lists} ${deps}
            ${KMOD_SIGNING_KEY_PATH} ${KMOD_SIGNING_CERT_PATH}
    COMMENT "Finalising and signing module ${name}.ko"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${ko})

  set(KMOD_${name}_PATH ${ko} CACHE INTERNAL "module file ${name}.ko")
  set(KMOD_${name}_EXPORTS ${exports} CACHE INTERNAL "exports of ${name}")
  set(KMOD_${name}_KEYS "${K_MODINFO_KEYS}" CACHE INTERNAL "modinfo keys")
  set_property(GLOBAL APPEND PROPERTY KMOD_ALL ${name})
endfunction()
