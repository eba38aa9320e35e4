# The two signing pairs a user may name, checked before anything is built:
#   IMAGE_SIGN_KEY, IMAGE_SIGN_CERT      sign the boot image for Secure Boot
#                                        (both empty: the image is unsigned)
#   KMOD_SIGNING_KEY, KMOD_SIGNING_CERT  sign the modules (both empty: a key
#                                        is generated in the build tree)
# A pair is given whole or not at all, and each file it names must exist:
# half a pair would silently build an unsigned image or sign the modules with
# another key than the user's.

set(IMAGE_SIGN_KEY "" CACHE FILEPATH
  "Private key for Secure Boot signing of the image (empty: unsigned)")
set(IMAGE_SIGN_CERT "" CACHE FILEPATH
  "Certificate for Secure Boot signing of the image")
set(KMOD_SIGNING_KEY "" CACHE FILEPATH
  "PEM private key for signing modules (empty: generated in the build tree)")
set(KMOD_SIGNING_CERT "" CACHE FILEPATH
  "PEM certificate for KMOD_SIGNING_KEY")

function(check_signing_pair key_var cert_var what)
  set(key "${${key_var}}")
  set(cert "${${cert_var}}")
  if(key AND NOT cert)
    message(FATAL_ERROR "${key_var} is set but ${cert_var} is not: ${what} "
      "needs both (set ${cert_var} to the certificate of ${key}, or clear "
      "${key_var})")
  elseif(cert AND NOT key)
    message(FATAL_ERROR "${cert_var} is set but ${key_var} is not: ${what} "
      "needs both (set ${key_var} to the private key for ${cert}, or clear "
      "${cert_var})")
  endif()
  foreach(var IN ITEMS ${key_var} ${cert_var})
    if(${var} AND NOT EXISTS "${${var}}")
      message(FATAL_ERROR "${var} names ${${var}}, which does not exist")
    elseif(${var} AND IS_DIRECTORY "${${var}}")
      message(FATAL_ERROR "${var} names ${${var}}, which is a directory")
    endif()
  endforeach()
endfunction()

check_signing_pair(IMAGE_SIGN_KEY IMAGE_SIGN_CERT "signing the boot image")
check_signing_pair(KMOD_SIGNING_KEY KMOD_SIGNING_CERT "signing the modules")
