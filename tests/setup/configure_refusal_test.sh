#!/usr/bin/env bash
# Configure-time refusals of the top-level CMakeLists.txt: a build in the
# source directory, and a signing pair given by halves or naming files that
# do not exist. The refusals come before any area is added, so a copy of the
# top-level file and cmake/ is enough.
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
touch "$work/key.pem" "$work/cert.pem"
mkdir "$work/a-directory"
failures=0

# expect <name> ok|refused <text the output must hold> -- <cmake args>...
expect() {
  local name="$1" want="$2" text="$3" out rc
  shift 4
  out="$(cd "$work" && "$cmake" "$@" 2>&1)"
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

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
