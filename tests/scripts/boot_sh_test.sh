#!/bin/bash
# scripts/boot.sh's options and messages. A stand-in for QEMU on PATH
# records the arguments it was given, prints $QEMU_ERROR on stderr and
# $QEMU_SERIAL (printf's %b) on its serial port (stdout and the log file it
# is given) and exits with $QEMU_STATUS, or with QEMU_STATUS=halt waits for
# the quit on its monitor as a halted machine does.
# Usage: boot_sh_test.sh SOURCE_DIR [BUILD_DIR GOOD_STATUS [boots]]
# With BUILD_DIR, the record of that tree's kernel core is booted too: a
# QEMU exit with GOOD_STATUS (empty: the core gives none) is a good boot.
# With "boots", the tree's image is booted under the real QEMU instead: a
# good boot (where the core names its status), and two boots that stop (a
# processor without long mode, a damaged payload), each ended by boot.sh
# well before its time limit.
set -uo pipefail

source_dir=$1
real_build=${2:-}
real_status=${3:-}
boots=${4:-}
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
tree own_one /src/my_core.elf 1
tree unrecorded
mkdir -p "$work/bin"
cat >"$work/bin/qemu-system-x86_64" <<'STUB'
#!/bin/bash
printf '%s\n' "$@" >"$QEMU_ARGS"
log=/dev/null monitor=
while [ $# -gt 1 ]; do
  case $1 in
    -chardev)
      case $2 in
        stdio,*) log=${2##*,logfile=} ;;
        pipe,*) monitor=${2##*,path=} ;;
      esac ;;
  esac
  shift
done
[ -z "${QEMU_ERROR-}" ] || printf '%s\n' "$QEMU_ERROR" >&2
printf '%b' "${QEMU_SERIAL-}" | tee "${log//,,/,}"
if [ "$QEMU_STATUS" = halt ]; then
  read -r -t 20 command <"${monitor//,,/,}.in" && [ "$command" = quit ] &&
    exit 0
  exit 98
fi
exit "$QEMU_STATUS"
STUB
chmod +x "$work/bin/qemu-system-x86_64"
# A timeout that fails on its own, for PATH=$work/timeout_fails:...
mkdir -p "$work/timeout_fails"
printf '#!/bin/sh\necho "timeout: cannot run" >&2\nexit 125\n' \
  >"$work/timeout_fails/timeout"
chmod +x "$work/timeout_fails/timeout"
real_path=$PATH
export PATH=$work/bin:$PATH QEMU_ARGS=$work/qemu_args QEMU_STATUS=33
built=$work/built
own=$work/own
none=$work/none
cd "$work" || exit 1

failed=0
# expect STATUS STREAM WANTED UNWANTED ARGS...: boot.sh run with ARGS exits
# with STATUS, prints WANTED on STREAM (out or err) and UNWANTED on neither
# (an empty UNWANTED: no such check; "-" for WANTED: STREAM stays empty).
# STREAM "verdict": stderr's last line, on a line of its own, holds WANTED,
# and no other line of boot.sh's is on stderr; with KEPT set, a line before
# it holds KEPT. With WITHIN set, the run takes fewer seconds than that.
expect() {
  local status=$1 stream=$2 wanted=$3 unwanted=$4
  shift 4
  rm -f "$QEMU_ARGS"
  local start=$SECONDS
  bash "$script" "$@" >"$work/out" 2>"$work/err"
  local got=$? took=$((SECONDS - start)) problem=
  if [ "$got" != "$status" ]; then
    problem="exit status $got, wanted $status"
  elif [ -n "${WITHIN:-}" ] && [ "$took" -ge "$WITHIN" ]; then
    problem="took ${took}s, wanted less than ${WITHIN}s"
  elif [ "$stream" = verdict ]; then
    if ! tail -n 1 "$work/err" | grep -qF -- "$wanted"; then
      problem="the last line of stderr lacks \"$wanted\""
    elif [ "$(grep -c '^boot\.sh: ' "$work/err")" != 1 ] ||
      ! tail -n 1 "$work/err" | grep -q '^boot\.sh: '; then
      problem="boot.sh printed more than its one verdict line"
    elif [ -n "${KEPT:-}" ] && ! head -n -1 "$work/err" | grep -qF -- "$KEPT"; then
      problem="stderr lacks \"$KEPT\" before its last line"
    elif [ -s "$work/out" ] && [ -n "$(tail -c 1 "$work/out")" ]; then
      problem="the serial output's last line is not ended"
    elif [ -n "$unwanted" ] && cat "$work/out" "$work/err" |
      grep -qF -- "$unwanted"; then
      problem="the output has \"$unwanted\""
    fi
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

# Each run's temporary directory goes when it ends.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
left_behind() {
  if [ -n "$(ls -A "$TMPDIR")" ]; then
    echo "FAIL: boot.sh left $(ls -A "$TMPDIR") in its temporary directory"
    failed=1
  fi
}

# The tree's image under the real QEMU: each run ends as soon as the image
# stops, with one line saying how.
# (A tree whose core names no exit status has no good boot to tell.)
if [ "$boots" = boots ]; then
  [ -z "$real_status" ] ||
    PATH=$real_path expect 0 verdict \
      "a good boot: QEMU exited with status $real_status" "" -b "$real_build"
  # A processor without long mode: the 16-bit setup's line (the temporary
  # directory's comma is written twice in QEMU's options).
  mkdir -p "$work/tmp,dir"
  PATH=$real_path TMPDIR=$work/tmp,dir WITHIN=20 expect 1 verdict \
    'the image stopped: "Unable to boot - please use a kernel appropriate for your CPU."' \
    "terminating on signal" -b "$real_build" -t 60 -c qemu64,-lm
  [ -z "$(ls -A "$work/tmp,dir")" ] || { echo "FAIL: tmp,dir left"; failed=1; }
  # Machines QEMU refuses: a CPU model it lacks, memory it cannot set up.
  PATH=$real_path KEPT="nosuchcpu" WITHIN=20 expect 1 verdict \
    "QEMU refused the machine it was given" "" -b "$real_build" -c nosuchcpu
  PATH=$real_path KEPT="cannot set up guest memory" WITHIN=20 expect 1 verdict \
    "QEMU refused the machine it was given" "" -b "$real_build" -m 16777215T
  # A payload whose first deflate block has the reserved type: the stub's
  # fatal error, whose " -- System halted" ends no line.
  tree damaged
  cp "$real_build/arch/x86/boot/bootimage" \
    "$real_build/arch/x86/boot/bootimage.kernel_core" "$work/damaged/arch/x86/boot/" ||
    failed=1
  facts=$real_build/arch/x86/boot/bootimage.facts
  pm=$(sed -n 's/^pm_offset=//p' "$facts")
  payload=$(sed -n 's/^payload_offset=//p' "$facts")
  image=$work/damaged/arch/x86/boot/bootimage
  if [ -z "$pm" ] || [ -z "$payload" ]; then
    echo "FAIL: $facts gives no pm_offset or payload_offset"
    failed=1
  else
    at=$((pm + payload + 10))  # past the gzip header
    byte=$(od -An -tu1 -j "$at" -N 1 "$image")
    printf "\\$(printf %o $((byte | 6)))" |
      dd of="$image" bs=1 seek="$at" conv=notrunc status=none
    PATH=$real_path WITHIN=20 expect 1 verdict \
      'the image stopped: "uncompression error -- System halted"' \
      "terminating on signal" -b "$work/damaged" -t 60
  fi
  left_behind
  exit $failed
fi

usage="Usage: scripts/boot.sh [-b BUILD_DIR]"
# Help on stdout, refusals with the usage on stderr.
expect 0 out "$usage" "" -h
expect 0 out "$usage" "" --help
expect 0 err - "" -b "$none" -e 32 --help
expect 2 err "$usage" "" -x
expect 2 err "$usage" "" --verbose
expect 2 out - "" -x
expect 2 err "$usage" "" -b
# The line naming the bad option comes last, after the usage.
KEPT=$usage expect 2 verdict "boot.sh: unknown option -x" "" -x
KEPT=$usage expect 2 verdict "boot.sh: unknown option --foo" "" --foo
KEPT=$usage expect 2 verdict "boot.sh: -t needs a value" "" -b "$built" -t
# The values are checked before the files are looked for: the entry, a
# time limit (a whole number of seconds up to a day, or 0 for none) and
# QEMU's -m size in the usage's forms, below 2^64 bytes as QEMU reads it.
expect 2 err "-e takes 16, 32 or 64" "not found" -b "$none" -e 8
for t in abc -3 86401 000086401 1.5 +5 " 5" "" 100000000000000000000; do
  expect 2 verdict "boot.sh: -t takes a whole number of seconds from 1 to 86400" \
    "not found" -b "$none" -t "$t"
done
for m in zz 512MB 512MiB 0.5 1. .5G 1.5e3G 0x200 size=512M 512M,slots=2 1P -1G \
  "" 17592186044416 17592186044416M 17179869184G 16777216T \
  18014398509481984K 000017592186044416 99999999999999999999999G; do
  expect 2 verdict "boot.sh: -m takes QEMU's size" "not found" -b "$none" -m "$m"
done
for t in 1 86400; do
  expect 0 verdict "a good boot" "" -b "$built" -t "$t"
done
QEMU_STATUS=124 expect 1 verdict "no exit after 60s (halted?)" "" -b "$own" -t 060
for m in 0 1024 512m 1.5G 1.K 17592186044415 0017592186044415 17592186044415M \
  17179869183G 16777215T 18014398509481983K; do
  expect 0 verdict "a good boot" "" -b "$built" -m "$m"
  given=$(grep -A1 -Fx -- -m "$QEMU_ARGS" | tail -n 1)
  [ "$given" = "$m" ] || { echo "FAIL: -m $m reached QEMU as -m $given"; failed=1; }
done
# A missing image: the hint configures the build directory, then builds.
expect 1 err "cmake -S $source_dir -B $none && cmake --build $none --target bootimage" \
  boot_test_loader -b "$none"
expect 1 err "--target bootimage boot_test_loader" "" -b "$none" -e 64
expect 1 verdict "bootimage not found; configure and build it first: cmake -S" \
  "" -b "$none"
# QEMU's status and timeout's own failure are told apart.
PATH=$work/timeout_fails:$PATH KEPT="timeout: cannot run" expect 1 verdict \
  "timeout failed (status 125" "QEMU exited" -b "$built" -t 5
QEMU_STATUS=125 expect 1 verdict "QEMU exited with status 125" "timeout failed" \
  -b "$built" -t 0
# QEMU's refusal of the machine it was given: its message, then the
# verdict, also in a tree whose core ends a good boot with status 1. After
# the machine has printed, status 1 is the core's; a QEMU that only warned
# refused nothing.
QEMU_STATUS=1 QEMU_ERROR="qemu-system-x86_64: unable to find CPU model 'nosuchcpu'" \
  KEPT="unable to find CPU model 'nosuchcpu'" expect 1 verdict \
  "boot.sh: QEMU refused the machine it was given (its message is above)" "" \
  -b "$built" -c nosuchcpu
QEMU_STATUS=1 QEMU_ERROR="qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory" \
  KEPT="cannot set up guest memory" expect 1 verdict "QEMU refused the machine" \
  "a good boot" -b "$work/own_one" -m 16777215T
QEMU_STATUS=1 QEMU_ERROR="qemu-system-x86_64: an error after the start" \
  QEMU_SERIAL='core: done\r\n' expect 0 verdict "a good boot: QEMU exited with status 1" \
  "refused" -b "$work/own_one"
QEMU_STATUS=1 QEMU_ERROR="qemu-system-x86_64: warning: a feature TCG lacks" \
  expect 1 verdict "QEMU exited with status 1; the probe kernel core ends a good boot with 33" \
  "refused" -b "$built"

# The status of a good boot comes from the tree booted; only the probe's
# tree speaks of the probe. One line ends each run.
QEMU_SERIAL='probe: errors=0\r\nprobe: done\r\n' expect 0 verdict \
  "a good boot: QEMU exited with status 33, the probe found no error (errors=0)" \
  "" -b "$built" -t 0
QEMU_STATUS=35 QEMU_SERIAL='probe: error=e820 out of order\r\nprobe: errors=1\r\nprobe: done\r\n' \
  expect 1 verdict \
  'the probe reported errors (errors=1; each in a "probe: error=" line above): QEMU exited with status 35' \
  "" -b "$built"
QEMU_STATUS=67 expect 1 verdict "QEMU exited with status 67; the probe kernel core ends a good boot with 33" \
  "" -b "$built"
QEMU_STATUS=67 expect 0 verdict \
  "a good boot: QEMU exited with status 67, as the kernel core /src/my_core.elf ends one" \
  probe -b "$own"
QEMU_STATUS=67 expect 0 verdict "a good boot" "" -b "$own" -e 64
QEMU_STATUS=33 expect 1 verdict "status 33; the kernel core /src/my_core.elf ends a good boot with 67" \
  probe -b "$own"
QEMU_STATUS=35 expect 1 verdict "QEMU exited with status 35" probe -b "$own"
QEMU_STATUS=124 expect 1 verdict "no exit after 60s; the kernel core /src/my_core.elf names no exit status (KERNEL_CORE_EXIT_STATUS)" \
  probe -b "$work/own_silent"
QEMU_STATUS=124 expect 1 verdict "no exit after 60s (halted?)" "" -b "$own"
QEMU_STATUS=33 expect 1 verdict "QEMU exited with status 33" probe -b "$work/own_silent"
# Status 39 is the test loader's only on the entries it starts.
QEMU_STATUS=39 expect 1 verdict "the test loader stopped" "" -b "$own" -e 32
QEMU_STATUS=39 expect 1 verdict "QEMU exited with status 39" "test loader" -b "$own"
# The image's fatal lines end the run at once (the stand-in, halted, waits
# for the quit), quoted, with or without a time limit; the fatal error's
# message comes with its " -- System halted", which ends no line. Seen only
# as the time limit struck, a halt is still told.
halted='Decompressing... \r\n\r\nuncompression error\r\n\r\n -- System halted'
QEMU_STATUS=halt WITHIN=10 QEMU_SERIAL='This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\nUnable to boot - please use a kernel appropriate for your CPU.\r\n' \
  expect 1 verdict \
  'the image stopped: "Unable to boot - please use a kernel appropriate for your CPU."' \
  "" -b "$built"
QEMU_STATUS=halt WITHIN=10 QEMU_SERIAL=$halted expect 1 verdict \
  'the image stopped: "uncompression error -- System halted"' "" -b "$own" -t 0
QEMU_STATUS=124 QEMU_SERIAL=$halted expect 1 verdict \
  'the image stopped: "uncompression error -- System halted"' "no exit after" \
  -b "$built"
# A tree configured before the core was recorded is configured again.
expect 1 err "bootimage.kernel_core not found; configure and build it first" \
  "" -b "$work/unrecorded"
# The configured tree's own record.
if [ -n "$real_build" ]; then
  tree real
  cp "$real_build/arch/x86/boot/bootimage.kernel_core" "$work/real/arch/x86/boot/" ||
    failed=1
  if [ -n "$real_status" ]; then
    QEMU_STATUS=$real_status expect 0 verdict "a good boot" "" -b "$work/real"
  else
    QEMU_STATUS=124 expect 1 verdict "names no exit status" probe -b "$work/real"
  fi
fi

# The default kernel command line is the one the README boots by hand with.
expect 0 verdict "a good boot" "" -b "$built"
append=$(grep -A1 -Fx -- -append "$QEMU_ARGS" | tail -n 1)
if [ "$append" != "console=ttyS0 earlyprintk=serial" ]; then
  echo "FAIL: default command line \"$append\""
  failed=1
fi
left_behind
exit $failed
