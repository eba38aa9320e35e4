#!/usr/bin/env bash
# The signing settings in a real build. Both pairs are given by paths
# relative to the directory cmake runs in (one of them typed :FILEPATH), and
# the first build makes a module and the signed image from them. Then the
# keys are renewed at the same paths, and the next build signs both again:
# each verifies against its new certificate, and no longer against the old.
#   signing_build_test.sh <source-dir> <cmake> <generator> <make-program>
#     <zlib-cache> <build-type> <host-sanitize> <jobs> <openssl> <sbverify>
set -uo pipefail
repo="$1" cmake="$2" generator="$3" make_program="$4" zlib_cache="$5"
build_type="$6" sanitize="$7" jobs="$8" openssl="$9" sbverify="${10}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
keys="$work/keys" build="$work/build"
mkdir "$keys"
failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

# new_pair <subject> <key> <cert>: a fresh key and certificate in keys/.
new_pair() {
  "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" \
    -keyout "$keys/$2" -out "$keys/$3" 2>"$work/openssl.log" ||
    { cat "$work/openssl.log"; exit 1; }
}

# build <what>: builds the module dummy and the image, or stops the test.
build() {
  "$cmake" --build "$build" -j "$jobs" --target dummy bootimage \
    >"$work/build.log" 2>&1 || {
    echo "FAIL: the $1 build failed:"; tail -n 30 "$work/build.log"; exit 1
  }
}

# module_verifies <cert>: the PKCS#7 block appended to dummy.ko verifies
# over the module without it against <cert>.
module_verifies() {
  local ko="$build/drivers/net/dummy.ko" size len
  size=$(stat -c %s "$ko")
  [ "$(tail -c 28 "$ko")" = "~Module signature appended~" ] || return 1
  len=$(tail -c 40 "$ko" | head -c 12 | od -An -tu1 |
    awk '{ print $9 * 16777216 + $10 * 65536 + $11 * 256 + $12 }')
  head -c $((size - 40 - len)) "$ko" >"$work/body"
  tail -c $((40 + len)) "$ko" | head -c "$len" >"$work/sig"
  "$openssl" cms -verify -binary -inform DER -in "$work/sig" \
    -content "$work/body" -certfile "$1" -nointern -noverify \
    -out /dev/null >/dev/null 2>&1
}
image_verifies() {
  "$sbverify" --cert "$1" "$build/arch/x86/boot/bootimage" >/dev/null 2>&1
}

new_pair "module key 1" module.key module.crt
new_pair "image key 1" db.key db.crt
(cd "$keys" && "$cmake" -S "$repo" -B "$build" -G "$generator" \
  -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_BUILD_TYPE="$build_type" \
  -DHOST_SANITIZE="$sanitize" -DZLIB_SOURCE_CACHE="$zlib_cache" \
  -DKMOD_SIGNING_KEY=module.key -DKMOD_SIGNING_CERT=module.crt \
  -DIMAGE_SIGN_KEY=db.key -DIMAGE_SIGN_CERT:FILEPATH=db.crt) \
  >"$work/configure.log" 2>&1 ||
  { echo "FAIL: the configure failed:"; tail -n 30 "$work/configure.log"; exit 1; }
build first
module_verifies "$keys/module.crt" || fail "dummy.ko does not verify against module.crt"
image_verifies "$keys/db.crt" || fail "bootimage does not verify against db.crt"

mkdir "$work/old"
cp "$keys/module.crt" "$keys/db.crt" "$work/old/"
new_pair "module key 2" module.key module.crt
new_pair "image key 2" db.key db.crt
build second
module_verifies "$keys/module.crt" ||
  fail "after the key was renewed, dummy.ko does not verify against the new module.crt"
! module_verifies "$work/old/module.crt" ||
  fail "after the key was renewed, dummy.ko still verifies against the old module.crt"
image_verifies "$keys/db.crt" ||
  fail "after the key was renewed, bootimage does not verify against the new db.crt"
! image_verifies "$work/old/db.crt" ||
  fail "after the key was renewed, bootimage still verifies against the old db.crt"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
