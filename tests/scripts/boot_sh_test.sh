#!/bin/bash
# scripts/boot.sh's options and messages. A stand-in for QEMU on PATH
# records the arguments it was given and exits with $QEMU_STATUS.
# Usage: boot_sh_test.sh SOURCE_DIR [BUILD_DIR GOOD_STATUS]
# With BUILD_DIR, the record of that tree's kernel core is booted too: a
# QEMU exit with GOOD_STATUS (empty: the core gives none) is a good boot.
set -uo pipefail

source_dir=$1
real_build=${2:-}
real_status=${3:-}
script=$source_dir/scripts/boot.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/boot_sh_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Build trees as the configure leaves them: the probe's (the default), a
# core of one's own with an exit status and one without, and a tree whose
# configure predates the core's record.
tree() {
  mkdir -p "$work/$1/arch/x86/boot" "$work/$1/tests/boot"
  : >"$work/$1/arch/x86/boot/bootimage"
  : >"$work/$1/tests/boot/boot_test_loader.elf"
  [ $# -lt 2 ] ||
    printf '# Written by the configure for scripts/boot.sh.\ncore=%s\nexit_status=%s\n' \
      "$2" "$3" >"$work/$1/arch/x86/boot/bootimage.kernel_core"
}
tree built probe 33
tree own /src/my_core.elf 67
tree own_silent /src/my_core.elf ""
tree unrecorded
mkdir -p "$work/bin"
cat >"$work/bin/qemu-system-x86_64" <<'STUB'
#!/bin/bash
printf '%s\n' "$@" >"$QEMU_ARGS"
exit "$QEMU_STATUS"
STUB
chmod +x "$work/bin/qemu-system-x86_64"
export PATH=$work/bin:$PATH QEMU_ARGS=$work/qemu_args QEMU_STATUS=33
built=$work/built
own=$work/own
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

# The status of a good boot comes from the tree booted; only the probe's
# tree speaks of the probe.
expect 0 err - "" -b "$built" -t 0
QEMU_STATUS=35 expect 1 err "the probe reported errors" "" -b "$built"
QEMU_STATUS=67 expect 1 err "QEMU exited with status 67; the probe kernel core ends a good boot with 33" \
  "" -b "$built"
QEMU_STATUS=67 expect 0 err - "" -b "$own"
QEMU_STATUS=67 expect 0 err - "" -b "$own" -e 64
QEMU_STATUS=33 expect 1 err "status 33; the kernel core /src/my_core.elf ends a good boot with 67" \
  probe -b "$own"
QEMU_STATUS=35 expect 1 err "QEMU exited with status 35" probe -b "$own"
QEMU_STATUS=124 expect 1 err "no exit after 60s; the kernel core /src/my_core.elf names no exit status (KERNEL_CORE_EXIT_STATUS)" \
  probe -b "$work/own_silent"
QEMU_STATUS=124 expect 1 err "no exit after 60s (halted?)" "" -b "$own"
QEMU_STATUS=33 expect 1 err "QEMU exited with status 33" probe -b "$work/own_silent"
# Status 39 is the test loader's only on the entries it starts.
QEMU_STATUS=39 expect 1 err "the test loader stopped" "" -b "$own" -e 32
QEMU_STATUS=39 expect 1 err "QEMU exited with status 39" "test loader" -b "$own"
# A tree configured before the core was recorded is configured again.
expect 1 err "bootimage.kernel_core not found; configure and build it first" \
  "" -b "$work/unrecorded"
# The configured tree's own record.
if [ -n "$real_build" ]; then
  tree real
  cp "$real_build/arch/x86/boot/bootimage.kernel_core" "$work/real/arch/x86/boot/" ||
    failed=1
  if [ -n "$real_status" ]; then
    QEMU_STATUS=$real_status expect 0 err - "" -b "$work/real"
  else
    QEMU_STATUS=124 expect 1 err "names no exit status" probe -b "$work/real"
  fi
fi

# The default kernel command line is the one the README boots by hand with.
expect 0 err - "" -b "$built"
append=$(grep -A1 -Fx -- -append "$QEMU_ARGS" | tail -n 1)
if [ "$append" != "console=ttyS0 earlyprintk=serial" ]; then
  echo "FAIL: default command line \"$append\""
  failed=1
fi
exit $failed
