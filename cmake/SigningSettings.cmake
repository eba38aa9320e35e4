# The two signing pairs a user may name, settled and checked before
# anything reads them (the top-level CMakeLists.txt includes this file
# before the compile modes and the module rules):
#   IMAGE_SIGN_KEY, IMAGE_SIGN_CERT      sign the boot image for Secure Boot
#                                        (both empty: the image is unsigned)
#   KMOD_SIGNING_KEY, KMOD_SIGNING_CERT  sign the modules (both empty: a key
#                                        is generated in the build tree)
# A relative path is taken from the directory cmake runs in and kept in the
# cache as an absolute one. A pair is given whole or not at all, and each
# file it names must exist: half a pair would silently build an unsigned
# image or sign the modules with another key than the user's.

include(FileSettings)

set(IMAGE_SIGN_KEY "" CACHE FILEPATH
  "Private key for Secure Boot signing of the image (empty: unsigned)")
set(IMAGE_SIGN_CERT "" CACHE FILEPATH
  "Certificate for Secure Boot signing of the image")
set(KMOD_SIGNING_KEY "" CACHE FILEPATH
  "PEM private key for signing modules (empty: generated in the build tree)")
set(KMOD_SIGNING_CERT "" CACHE FILEPATH
  "PEM certificate for KMOD_SIGNING_KEY")

function(check_signing_pair key_var cert_var what)
  foreach(var IN ITEMS ${key_var} ${cert_var})
    settle_file_setting(${var})
  endforeach()
  set(key "${${key_var}}")
  set(cert "${${cert_var}}")
  if(NOT key STREQUAL "" AND cert STREQUAL "")
    message(FATAL_ERROR "${key_var} is set but ${cert_var} is not: ${what} "
      "needs both (set ${cert_var} to the certificate of ${key}, or clear "
      "${key_var})")
  elseif(NOT cert STREQUAL "" AND key STREQUAL "")
    message(FATAL_ERROR "${cert_var} is set but ${key_var} is not: ${what} "
      "needs both (set ${key_var} to the private key for ${cert}, or clear "
      "${cert_var})")
  endif()
  foreach(var IN ITEMS ${key_var} ${cert_var})
    check_file_setting(${var})
  endforeach()
endfunction()

check_signing_pair(IMAGE_SIGN_KEY IMAGE_SIGN_CERT "signing the boot image")
check_signing_pair(KMOD_SIGNING_KEY KMOD_SIGNING_CERT "signing the modules")
