#!/usr/bin/env bash
# Configure-time refusals of the top-level CMakeLists.txt: a build in the
# source directory, a signing pair given by halves or naming files that do
# not exist, a kernel core that does not exist and an exit status no core
# can end a boot with. Relative paths are taken from the directory cmake
# runs in and kept absolute in the cache. The refusals come before any area
# is added, so a copy of the top-level file and cmake/ is enough.
#   configure_refusal_test.sh <source-dir> <cmake>
set -uo pipefail
repo="$1"
cmake="$2"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$work/src"
mkdir -p "$src"
cp "$repo/CMakeLists.txt" "$src/"
cp -r "$repo/cmake" "$src/"
touch "$work/key.pem" "$work/cert.pem" "$work/core.elf"
mkdir "$work/a-directory"
failures=0

# expect <name> ok|refused <text the output must hold> -- <cmake args>...
expect() {
  local name="$1" want="$2" text="$3" out rc
  shift 4
  out="$(cd "$work" && "$cmake" -DKERNEL_CORE_ELF= -DKERNEL_CORE_EXIT_STATUS= "$@" 2>&1)"
  rc=$?
  if [ "$want" = ok ] && [ $rc -ne 0 ]; then
    echo "FAIL $name: the configure failed:"; echo "$out" | tail -n 15
    failures=$((failures + 1)); return
  fi
  if [ "$want" = refused ] && [ $rc -eq 0 ]; then
    echo "FAIL $name: the configure was accepted"
    failures=$((failures + 1)); return
  fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$(tr -s ' \n' ' ' <<<"$out")"; then
    echo "FAIL $name: the output does not say \"$text\":"; echo "$out" | tail -n 15
    failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

build="$work/build"
none=(-DIMAGE_SIGN_KEY= -DIMAGE_SIGN_CERT= -DKMOD_SIGNING_KEY= -DKMOD_SIGNING_CERT=)

expect in_source_build refused "Refusing to build in the source directory" -- \
  -S "$src" -B "$src" "${none[@]}"
[ ! -e "$src/module-signing" ] || {
  echo "FAIL in_source_build: module-signing was created in the source directory"
  failures=$((failures + 1))
}
ln -s "$src" "$work/link"
expect in_source_build_through_a_link refused \
  "Refusing to build in the source directory" -- -S "$work/link" -B "$src" "${none[@]}"

expect no_signing_settings ok "" -- -S "$src" -B "$build" "${none[@]}"
expect both_pairs_whole ok "" -- -S "$src" -B "$build" \
  -DIMAGE_SIGN_KEY=key.pem -DIMAGE_SIGN_CERT="$work/cert.pem" \
  -DKMOD_SIGNING_KEY="$work/key.pem" -DKMOD_SIGNING_CERT=cert.pem
expect image_key_without_cert refused "IMAGE_SIGN_KEY is set but IMAGE_SIGN_CERT is not" -- \
  -S "$src" -B "$build" "${none[@]}" -DIMAGE_SIGN_KEY="$work/key.pem"
expect image_cert_without_key refused "IMAGE_SIGN_CERT is set but IMAGE_SIGN_KEY is not" -- \
  -S "$src" -B "$build" "${none[@]}" -DIMAGE_SIGN_CERT="$work/cert.pem"
expect module_key_without_cert refused "KMOD_SIGNING_KEY is set but KMOD_SIGNING_CERT is not" -- \
  -S "$src" -B "$build" "${none[@]}" -DKMOD_SIGNING_KEY="$work/key.pem"
expect module_cert_without_key refused "KMOD_SIGNING_CERT is set but KMOD_SIGNING_KEY is not" -- \
  -S "$src" -B "$build" "${none[@]}" -DKMOD_SIGNING_CERT="$work/cert.pem"
expect image_key_missing refused "IMAGE_SIGN_KEY names $work/no-such-key.pem, which does not exist" -- \
  -S "$src" -B "$build" "${none[@]}" -DIMAGE_SIGN_KEY="$work/no-such-key.pem" \
  -DIMAGE_SIGN_CERT="$work/cert.pem"
expect module_cert_missing refused "KMOD_SIGNING_CERT names $work/no-such-cert.pem, which does not exist" -- \
  -S "$src" -B "$build" "${none[@]}" -DKMOD_SIGNING_KEY="$work/key.pem" \
  -DKMOD_SIGNING_CERT="$work/no-such-cert.pem"
expect module_key_a_directory refused "KMOD_SIGNING_KEY names $work/a-directory, which is a directory" -- \
  -S "$src" -B "$build" "${none[@]}" -DKMOD_SIGNING_KEY="$work/a-directory" \
  -DKMOD_SIGNING_CERT="$work/cert.pem"
# cached <name> <entry>: the build's cache holds the line <entry>.
cached() {
  grep -qxF -- "$2" "$build/CMakeCache.txt" && return
  echo "FAIL $1: the cache does not hold $2:"
  grep -E "^(IMAGE_SIGN|KMOD_SIGNING|KERNEL_CORE)" "$build/CMakeCache.txt"
  failures=$((failures + 1))
}
# Typed or not, a relative path is the working directory's file.
expect typed_relative_paths ok "" -- -S "$src" -B "$build" \
  -DIMAGE_SIGN_KEY:FILEPATH=key.pem -DIMAGE_SIGN_CERT=cert.pem \
  -DKMOD_SIGNING_KEY:FILEPATH=./key.pem -DKMOD_SIGNING_CERT:FILEPATH=cert.pem \
  -DKERNEL_CORE_ELF:FILEPATH=core.elf
for entry in "IMAGE_SIGN_KEY:FILEPATH=$work/key.pem" \
  "IMAGE_SIGN_CERT:FILEPATH=$work/cert.pem" "KMOD_SIGNING_KEY:FILEPATH=$work/key.pem" \
  "KMOD_SIGNING_CERT:FILEPATH=$work/cert.pem" "KERNEL_CORE_ELF:FILEPATH=$work/core.elf"; do
  cached typed_relative_paths "$entry"
done
expect image_cert_typed_relative_missing refused \
  "IMAGE_SIGN_CERT names $work/no-such-cert.pem, which does not exist" -- \
  -S "$src" -B "$build" "${none[@]}" -DIMAGE_SIGN_KEY="$work/key.pem" \
  -DIMAGE_SIGN_CERT:FILEPATH=no-such-cert.pem

# The kernel core: a file that exists, and an exit status QEMU's
# isa-debug-exit can give (value * 2 + 1: odd, 1 to 255), with a core or not.
core=(-DKERNEL_CORE_ELF="$work/core.elf")
expect core_missing refused "KERNEL_CORE_ELF names $work/no-such-core.elf, which does not exist" -- \
  -S "$src" -B "$build" "${none[@]}" -DKERNEL_CORE_ELF="$work/no-such-core.elf"
expect core_relative_missing refused "KERNEL_CORE_ELF names $work/no-such-core.elf, which does not exist" -- \
  -S "$src" -B "$build" "${none[@]}" -DKERNEL_CORE_ELF=no-such-core.elf
expect core_a_directory refused "KERNEL_CORE_ELF names $work/a-directory, which is a directory" -- \
  -S "$src" -B "$build" "${none[@]}" -DKERNEL_CORE_ELF="$work/a-directory"
for row in 1:ok 33:ok 255:ok 64:even 0:below 256:above 257:above 2:even \
  254:even abc:decimal 033:decimal -1:decimal ' 33':decimal 0x21:decimal; do
  status="${row%:*}"
  case "${row##*:}" in
    even) fault="is even" ;;
    below) fault="is below 1" ;;
    above) fault="is above 255" ;;
    decimal) fault="is not a decimal number" ;;
    ok) fault= ;;
  esac
  for with in core no_core; do
    args=(-S "$src" -B "$build" "${none[@]}" -DKERNEL_CORE_EXIT_STATUS="$status")
    [ "$with" = no_core ] || args+=("${core[@]}")
    if [ -z "$fault" ]; then
      expect "exit_status_${status}_${with}" ok "" -- "${args[@]}"
    else
      expect "exit_status_${status}_${with}" refused \
        "KERNEL_CORE_EXIT_STATUS is \"$status\", which $fault" -- "${args[@]}"
    fi
  done
done

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
