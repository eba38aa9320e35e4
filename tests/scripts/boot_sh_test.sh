#!/bin/bash
# scripts/boot.sh's options and messages. A stand-in for QEMU on PATH
# records the arguments it was given and exits with $QEMU_STATUS.
# Usage: boot_sh_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$1
script=$source_dir/scripts/boot.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/boot_sh_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/built/arch/x86/boot"
: >"$work/built/arch/x86/boot/bootimage"
cat >"$work/bin/qemu-system-x86_64" <<'STUB'
#!/bin/bash
printf '%s\n' "$@" >"$QEMU_ARGS"
exit "$QEMU_STATUS"
STUB
chmod +x "$work/bin/qemu-system-x86_64"
export PATH=$work/bin:$PATH QEMU_ARGS=$work/qemu_args QEMU_STATUS=33
built=$work/built
none=$work/none
cd "$work" || exit 1

failed=0
# expect STATUS STREAM WANTED UNWANTED ARGS...: boot.sh run with ARGS exits
# with STATUS, prints WANTED on STREAM (out or err) and UNWANTED on neither
# (an empty UNWANTED: no such check; "-" for WANTED: STREAM stays empty).
expect() {
  local status=$1 stream=$2 wanted=$3 unwanted=$4
  shift 4
  rm -f "$QEMU_ARGS"
  bash "$script" "$@" >"$work/out" 2>"$work/err"
  local got=$? problem=
  if [ "$got" != "$status" ]; then
    problem="exit status $got, wanted $status"
  elif [ "$wanted" = - ]; then
    [ ! -s "$work/$stream" ] || problem="std$stream is not empty"
  elif ! grep -qF -- "$wanted" "$work/$stream"; then
    problem="std$stream lacks \"$wanted\""
  elif [ -n "$unwanted" ] && cat "$work/out" "$work/err" |
    grep -qF -- "$unwanted"; then
    problem="the output has \"$unwanted\""
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: boot.sh $*: $problem"
    echo "--- stdout:"; cat "$work/out"
    echo "--- stderr:"; cat "$work/err"
    failed=1
  fi
}

usage="Usage: scripts/boot.sh [-b BUILD_DIR]"
# Help on stdout, refusals with the usage on stderr.
expect 0 out "$usage" "" -h
expect 0 out "$usage" "" --help
expect 0 err - "" -b "$none" -e 32 --help
expect 2 err "$usage" "" -x
expect 2 err "$usage" "" --verbose
expect 2 out - "" -x
expect 2 err "$usage" "" -b
# The entry is checked before the files are looked for.
expect 2 err "-e takes 16, 32 or 64" "not found" -b "$none" -e 8
# A missing image: the hint configures the build directory, then builds.
expect 1 err "cmake -S $source_dir -B $none && cmake --build $none --target bootimage" \
  boot_test_loader -b "$none"
expect 1 err "--target bootimage boot_test_loader" "" -b "$none" -e 64
# QEMU's status and timeout's own failure are told apart.
expect 1 err "timeout failed (status 125" "QEMU exited" -b "$built" -t soon
QEMU_STATUS=125 expect 1 err "QEMU exited with status 125" "timeout failed" \
  -b "$built" -t 0

# The default kernel command line is the one the README boots by hand with.
expect 0 err - "" -b "$built"
append=$(grep -A1 -Fx -- -append "$QEMU_ARGS" | tail -n 1)
if [ "$append" != "console=ttyS0 earlyprintk=serial" ]; then
  echo "FAIL: default command line \"$append\""
  failed=1
fi
exit $failed
