#!/bin/bash
# scripts/boot.sh against a real build tree that is configured again: the
# good boot it tells is the one of the core the image carries, whose record
# the build writes with the image. A tree around core A (exit status 41) is
# configured for core B with the same status and not built, then for a
# file that is no ELF file and built, which fails to pack and leaves the
# image around A: boot.sh says the build is out of date, with the command
# that builds it, and exits 1. Built for B, then for B with another
# status, it boots B with that status. Then the image's record is removed,
# changed by hand in its comment (the same facts: it boots) and in its
# status, the tree configured again to another core and back, and the core
# changed after the image was built (touched; rebuilt as a file that does
# not pack, then as the core again). Each out-of-date verdict names a
# command, which is run: then boot.sh boots, or, where the core does not
# pack, the build fails and the verdict stays. The same runs in a tree that
# signs its image, where the signing step writes the image. A stand-in for
# QEMU exits with $QEMU_STATUS. Each tool run has a time limit.
#   boot_sh_stale_build_test.sh <source-dir> <cmake> <generator>
#     <make-program> <zlib-cache> <build-type> <host-sanitize> <jobs>
#     <core-elf> <openssl>
set -uo pipefail
repo=$1 cmake=$2 generator=$3 make_program=$4 zlib_cache=$5 build_type=$6
sanitize=$7 jobs=$8 core_elf=$9 openssl=${10}

work=$(mktemp -d "${TMPDIR:-/tmp}/boot_sh_stale_build.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\nexit "$QEMU_STATUS"\n' >"$work/bin/qemu-system-x86_64"
chmod +x "$work/bin/qemu-system-x86_64"
export PATH=$work/bin:$PATH
cp "$core_elf" "$work/core_a.elf"
cp "$core_elf" "$work/core_b.elf"
echo "no ELF file" >"$work/core_c.elf"
timeout 60 "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=stale-build -keyout "$work/db.key" -out "$work/db.crt" \
  2>"$work/openssl.log" || { cat "$work/openssl.log"; exit 1; }
failed=0
# The commands boot.sh names run the build with this test's jobs and its
# cmake.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
cmake() { timeout -k 10 1200 "$cmake" "$@"; }

# configure TREE CORE STATUS [SETTINGS...]
configure() {
  local tree=$1 core=$2 status=$3
  shift 3
  timeout -k 10 600 "$cmake" -S "$repo" -B "$tree" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_BUILD_TYPE="$build_type" \
    -DHOST_SANITIZE="$sanitize" -DZLIB_SOURCE_CACHE="$zlib_cache" \
    -DKERNEL_CORE_ELF="$core" -DKERNEL_CORE_EXIT_STATUS="$status" "$@" \
    >"$work/configure.log" 2>&1 ||
    { echo "FAIL: the configure for $core failed:"; tail -n 30 "$work/configure.log"; exit 1; }
}
# build TREE: the image, whether or not the build succeeds.
build() {
  timeout -k 10 1200 "$cmake" --build "$1" -j "$jobs" --target bootimage \
    >"$work/build.log" 2>&1
}
# boots TREE STATUS QEMU_STATUS WANTED: boot.sh -b TREE exits with STATUS,
# its last line on stderr holding WANTED.
boots() {
  local tree=$1 status=$2
  QEMU_STATUS=$3 timeout -k 5 30 bash "$repo/scripts/boot.sh" -b "$tree" \
    -t 0 >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" != "$status" ] || ! tail -n 1 "$work/err" | grep -qF -- "$4"; then
    echo "FAIL: boot.sh -b $tree (QEMU exits with $3): exit status $got" \
      "(wanted $status), the last line lacks \"$4\":"
    cat "$work/err"
    failed=1
  fi
}
# mends TREE OK: the command the last verdict named, run (by the shell, as
# the user would paste it), succeeds, or with OK "fails" fails.
mends() {
  local command
  command=$(tail -n 1 "$work/err" |
    sed -n 's/^boot\.sh: the build is out of date: .*; build it: //p')
  if [ -z "$command" ]; then
    echo "FAIL: boot.sh -b $1 named no command:"; cat "$work/err"
    failed=1
    return
  fi
  (eval "$command") >"$work/build.log" 2>&1
  local got=$?
  if [ "${2:-}" = fails ] && [ "$got" = 0 ]; then
    echo "FAIL: $command, for $1, succeeded"
    failed=1
  elif [ "${2:-}" != fails ] && [ "$got" != 0 ]; then
    echo "FAIL: $command, for $1, failed:"; tail -n 30 "$work/build.log"
    failed=1
  fi
}

for kind in unsigned signed; do
  tree=$work/$kind
  settings=()
  [ $kind = unsigned ] ||
    settings=(-DIMAGE_SIGN_KEY="$work/db.key" -DIMAGE_SIGN_CERT="$work/db.crt")
  configure "$tree" "$work/core_a.elf" 41 "${settings[@]}"
  build "$tree" ||
    { echo "FAIL: the $kind build failed:"; tail -n 30 "$work/build.log"; exit 1; }
  boots "$tree" 0 41 \
    "a good boot: QEMU exited with status 41, as the kernel core $work/core_a.elf ends one"
  stale="the build is out of date: the image in $tree carries the kernel core $work/core_a.elf (a good boot: status 41), but the tree is configured for the kernel core"
  # Configured for B and not built.
  configure "$tree" "$work/core_b.elf" 41 "${settings[@]}"
  boots "$tree" 1 41 \
    "$stale $work/core_b.elf (a good boot: status 41); build it: cmake --build $tree --target bootimage"
  # Built for a core that fails to pack: the image around A stays.
  configure "$tree" "$work/core_c.elf" 41 "${settings[@]}"
  if build "$tree"; then
    echo "FAIL: the $kind build packed $work/core_c.elf"
    failed=1
  fi
  boots "$tree" 1 41 "$stale $work/core_c.elf (a good boot: status 41)"
  # Built for B, then for B with another status.
  configure "$tree" "$work/core_b.elf" 41 "${settings[@]}"
  build "$tree" ||
    { echo "FAIL: the $kind build for core_b failed:"; tail -n 30 "$work/build.log"; exit 1; }
  boots "$tree" 0 41 \
    "a good boot: QEMU exited with status 41, as the kernel core $work/core_b.elf ends one"
  configure "$tree" "$work/core_b.elf" 43 "${settings[@]}"
  build "$tree" ||
    { echo "FAIL: the $kind build for status 43 failed:"; tail -n 30 "$work/build.log"; exit 1; }
  good="a good boot: QEMU exited with status 43, as the kernel core $work/core_b.elf ends one"
  boots "$tree" 0 43 "$good"
  boots "$tree" 1 41 "QEMU exited with status 41; the kernel core $work/core_b.elf ends a good boot with 43"
  # Its named command builds the image configured for B, not built.
  configure "$tree" "$work/core_a.elf" 41 "${settings[@]}"
  configure "$tree" "$work/core_b.elf" 43 "${settings[@]}"
  boots "$tree" 1 43 "$tree was configured again after its image was built"
  mends "$tree"
  boots "$tree" 0 43 "$good"
  # The image's record: removed, then changed by hand.
  record=$tree/arch/x86/boot/bootimage.kernel_core
  rm "$record"
  boots "$tree" 1 43 "$record, written with the image, is missing"
  mends "$tree"
  boots "$tree" 0 43 "$good"
  sed -i 's/^# .*/# Edited by hand./' "$record"
  boots "$tree" 0 43 "$good"
  sed -i 's/^exit_status=.*/exit_status=45/' "$record"
  boots "$tree" 1 45 "$record names the kernel core $work/core_b.elf (a good boot: status 45), but the image beside it was built for the kernel core $work/core_b.elf (a good boot: status 43)"
  mends "$tree"
  boots "$tree" 0 43 "$good"
  # The core, changed after the image was built: touched; rebuilt as a
  # file that does not pack, whose build fails, then as the core again.
  changed="the build is out of date: the kernel core $work/core_b.elf changed after the image in $tree was built"
  touch "$work/core_b.elf"
  boots "$tree" 1 43 "$changed"
  mends "$tree"
  boots "$tree" 0 43 "$good"
  echo "no ELF file" >"$work/core_b.elf"
  boots "$tree" 1 43 "$changed"
  mends "$tree" fails
  boots "$tree" 1 43 "$changed"
  cp "$core_elf" "$work/core_b.elf"
  mends "$tree"
  boots "$tree" 0 43 "$good"
  # Configured for another core and not built, and then for a core that
  # does not pack, whose build fails.
  configure "$tree" "$work/core_a.elf" 41 "${settings[@]}"
  boots "$tree" 1 41 "the build is out of date: the image in $tree carries the kernel core $work/core_b.elf (a good boot: status 43), but the tree is configured for the kernel core $work/core_a.elf (a good boot: status 41)"
  mends "$tree"
  boots "$tree" 0 41 \
    "a good boot: QEMU exited with status 41, as the kernel core $work/core_a.elf ends one"
  configure "$tree" "$work/core_c.elf" 41 "${settings[@]}"
  boots "$tree" 1 41 "$stale $work/core_c.elf (a good boot: status 41)"
  mends "$tree" fails
  boots "$tree" 1 41 "$stale $work/core_c.elf (a good boot: status 41)"
done
exit $failed
