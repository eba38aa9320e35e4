#!/bin/bash
# scripts/boot.sh's options and messages. A stand-in for QEMU on PATH
# records the arguments it was given (with each flash drive's checksum)
# and its PID, writes its PID to its -pidfile and $QEMU_LOG to its -D log,
# prints $QEMU_ERROR on stderr and $QEMU_SERIAL (printf's %b) on its serial
# port (stdout and the log file it is given) and exits with $QEMU_STATUS,
# or with QEMU_STATUS=halt waits for the quit on its monitor as a halted
# machine does, or with QEMU_STATUS=SIGNAME is killed by that signal (as
# the out-of-memory killer kills QEMU). Every run of boot.sh has a time
# limit, and so has the stop of each run sent a signal.
# Usage: boot_sh_test.sh SOURCE_DIR [BUILD_DIR GOOD_STATUS [boots]]
# With BUILD_DIR, the record of that tree's kernel core is booted too: a
# QEMU exit with GOOD_STATUS (empty: the core gives none) is a good boot.
# With "boots", the tree's image is booted under the real QEMU instead: a
# good boot (where the core names its status) from the 16-bit setup and
# under OVMF x64 and IA32, a machine that runs on stopped by SIGTERM and
# one whose QEMU is killed by SIGKILL, two that triple-fault, and two
# boots that stop (a processor without long mode, a damaged payload), each
# ended by boot.sh well before its time limit.
set -uo pipefail

source_dir=$1
real_build=${2:-}
real_status=${3:-}
boots=${4:-}
script=$source_dir/scripts/boot.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/boot_sh_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Build trees as the build leaves them: the probe's (the default), a core
# of one's own with an exit status and one without, and a tree whose
# configure predates the core's record. The configure writes the record
# of the core the tree is configured with, the image's build step copies it
# beside the image; tree NAME CORE STATUS [IMAGE_CORE IMAGE_STATUS] gives
# the image a record of its own (another core or status: reconfigured, not
# built again), or with IMAGE_CORE "-" none.
tree() {
  local boot=$work/$1/arch/x86/boot
  mkdir -p "$boot" "$work/$1/tests/boot"
  : >"$boot/bootimage"
  : >"$work/$1/tests/boot/boot_test_loader.elf"
  [ $# -ge 3 ] || return 0
  printf '# The kernel core bootimage is built around, for scripts/boot.sh.\ncore=%s\nexit_status=%s\n' \
    "$2" "$3" >"$boot/bootimage.kernel_core.configured"
  if [ $# -lt 5 ]; then
    cp "$boot/bootimage.kernel_core.configured" "$boot/bootimage.kernel_core"
    # Configured, then built.
    touch -d '-1 minute' "$boot/bootimage.kernel_core.configured"
  elif [ "$4" != - ]; then
    printf '# The kernel core bootimage is built around, for scripts/boot.sh.\ncore=%s\nexit_status=%s\n' \
      "$4" "$5" >"$boot/bootimage.kernel_core"
    # Configured again after the build.
    touch -d '-1 minute' "$boot/bootimage" "$boot/bootimage.kernel_core"
  fi
}
tree built probe 33
tree own /src/my_core.elf 67
tree own_silent /src/my_core.elf ""
tree own_one /src/my_core.elf 1
tree unrecorded
mkdir -p "$work/bin"
cat >"$work/bin/qemu-system-x86_64" <<'STUB'
#!/bin/bash
printf '%s\n' "$@" >"$QEMU_ARGS.new"
echo $$ >"$QEMU_ARGS.pid"
log=/dev/null monitor=
while [ $# -gt 1 ]; do
  case $1 in
    -chardev)
      case $2 in
        stdio,*) log=${2##*,logfile=} ;;
        pipe,*) monitor=${2##*,path=} ;;
      esac ;;
    -pidfile) echo $$ >"$2" ;;
    -D) [ -z "${QEMU_LOG-}" ] || printf '%s\n' "$QEMU_LOG" >"$2" ;;
    # Each flash drive's file and its bytes' checksum, while QEMU runs.
    -drive)
      file=${2##*,file=}
      echo "$2 $(cksum <"${file//,,/,}")" >>"$QEMU_ARGS.new" ;;
  esac
  shift
done
mv "$QEMU_ARGS.new" "$QEMU_ARGS"
[ -z "${QEMU_ERROR-}" ] || printf '%s\n' "$QEMU_ERROR" >&2
printf '%b' "${QEMU_SERIAL-}" | tee "${log//,,/,}"
case $QEMU_STATUS in
  halt)
    read -r -t 20 command <"${monitor//,,/,}.in" && [ "$command" = quit ] &&
      exit 0
    exit 98 ;;
  # (The shell ignores SIGQUIT; sleep, in its place, takes the signal
  # as it was given to this process.)
  SIG*)
    (sleep 0.2; kill -s "${QEMU_STATUS#SIG}" $$) &
    exec sleep 20 ;;
esac
exit "$QEMU_STATUS"
STUB
chmod +x "$work/bin/qemu-system-x86_64"
# A timeout that fails on its own, for PATH=$work/timeout_fails:...
mkdir -p "$work/timeout_fails"
printf '#!/bin/sh\necho "timeout: cannot run" >&2\nexit 125\n' \
  >"$work/timeout_fails/timeout"
chmod +x "$work/timeout_fails/timeout"
real_path=$PATH
real_timeout=$(command -v timeout)
export PATH=$work/bin:$PATH QEMU_ARGS=$work/qemu_args QEMU_STATUS=33
# (A QEMU killed by SIGQUIT writes no core here.)
ulimit -c 0
built=$work/built
own=$work/own
none=$work/none
# A source of its own, holding a copy of boot.sh, for the runs that look for
# the source's build tree.
mkdir -p "$work/src/scripts"
cp "$script" "$work/src/scripts/boot.sh"
chmod 755 "$work/src" "$work/src/scripts" "$work/src/scripts/boot.sh"
cd "$work" || exit 1

failed=0
# expect STATUS STREAM WANTED UNWANTED ARGS...: boot.sh run with ARGS exits
# with STATUS, prints WANTED on STREAM (out or err) and UNWANTED on neither
# (an empty UNWANTED: no such check; "-" for WANTED: STREAM stays empty).
# STREAM "verdict": stderr's last line, on a line of its own, holds WANTED,
# and no other line of boot.sh's is on stderr; with KEPT set, a line before
# it holds KEPT. The run takes fewer seconds than WITHIN, or than
# run_limit where WITHIN is not set, and is ended at that limit; with IN
# set, boot.sh runs in that directory; with SCRIPT set, that boot.sh runs.
run_limit=30
expect() {
  local status=$1 stream=$2 wanted=$3 unwanted=$4
  shift 4
  rm -f "$QEMU_ARGS"
  local start=$SECONDS limit=${WITHIN:-$run_limit}
  # (timeout runs boot.sh in a process group of its own, which must not
  # read from a terminal.)
  (cd "${IN:-.}" &&
    exec "$real_timeout" -k 5 "$limit" bash "${SCRIPT:-$script}" "$@") \
    </dev/null >"$work/out" 2>"$work/err"
  local got=$? took=$((SECONDS - start)) problem=
  if [ "$took" -ge "$limit" ]; then
    problem="took ${took}s, wanted less than ${limit}s"
  elif [ "$got" != "$status" ]; then
    problem="exit status $got, wanted $status"
  elif [ "$stream" = verdict ]; then
    if ! tail -n 1 "$work/err" | grep -qF -- "$wanted"; then
      problem="the last line of stderr lacks \"$wanted\""
    elif [ "$(grep -c '^boot\.sh: ' "$work/err")" != 1 ] ||
      ! tail -n 1 "$work/err" | grep -q '^boot\.sh: ' ||
      grep -q 'boot\.sh: line [0-9]*: ' "$work/err"; then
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
    echo "FAIL: ${SCRIPT:-boot.sh} $*${IN:+ (in $IN)}: $problem"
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
    rm -rf "${TMPDIR:?}"/*
    failed=1
  fi
}

# signalled WHO SIG STATUS LINE ARGS...: boot.sh run with ARGS, SIG sent
# to WHO once QEMU runs (boot: boot.sh, as from kill or a CI runner; qemu:
# QEMU, as from the out-of-memory killer), ends within stop_bound seconds
# of it, leaves no process of its run (QEMU, timeout and tee, seen by their
# PIDs and by the temporary directory their command lines name) nor that
# directory behind, exits with STATUS and prints LINE as its one line on
# stderr. With AFTER set, boot.sh sends SIG to itself instead, right after
# it starts the command that holds AFTER, before it has kept its PID
# (through a DEBUG trap that BASH_ENV sets), and QEMU need not be seen.
# (boot.sh starts with the signals at their defaults, as from a terminal.
# Read from /proc: each process's parent follows the ")" that ends its name
# in its stat file; its command line is NUL-separated.)
stop_bound=8
cat >"$work/after.sh" <<'AFTER'
[[ $0 == */boot.sh ]] || return 0
unset BASH_ENV
trap 'if [ "${after_seen:-}" = 1 ]; then after_seen=2; kill -s "$AFTER_SIG" $$; fi
  [[ -n ${after_seen:-} || $BASH_COMMAND != *"$AFTER"* ]] || after_seen=1' DEBUG
AFTER
descendants() {
  local stat
  for stat in /proc/[0-9]*/stat; do
    stat=$(cat "$stat" 2>/dev/null) && echo "${stat%% *} $(set -- ${stat##*) }; echo "$2")"
  done | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      found[root] = 1
      do {
        more = 0
        for (p in parent)
          if (!(p in found) && (parent[p] in found)) { found[p] = 1; more = 1 }
      } while (more)
      for (p in found) if (p != root) print p
    }'
}
command_line() {
  tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline"
}
# The processes whose command line names a run's temporary directory.
of_a_run() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' 2>/dev/null <"$cmdline" | grep -qF -- "$TMPDIR/boot.sh." &&
      { cmdline=${cmdline#/proc/}; echo "${cmdline%/cmdline}"; }
  done
}
signalled() {
  local who=$1 sig=$2 status=$3 line=$4
  shift 4
  local hook=()
  [ -z "${AFTER:-}" ] ||
    hook=(BASH_ENV="$work/after.sh" AFTER="$AFTER" AFTER_SIG="$sig")
  env --default-signal=HUP,INT,TERM "${hook[@]}" bash "$script" "$@" \
    >"$work/out" 2>"$work/err" &
  local boot=$! pids= pid qemu= got problem=
  if [ -z "${AFTER:-}" ]; then
    for _ in {1..100}; do
      pids=$(descendants "$boot")
      for pid in $pids; do
        command_line "$pid" | grep -qE '^(/bin/bash [^ ]*/)?qemu-system-x86_64 ' &&
          qemu=$pid
      done
      [ -z "$qemu" ] || break
      sleep 0.1
    done
    [ -n "$qemu" ] || problem="QEMU was not seen running under boot.sh;"
    # All of boot.sh's helpers run once QEMU does; the machine runs a while.
    sleep 0.5
    if [ "$who" = qemu ]; then
      kill -s "$sig" "$qemu"
    else
      kill -s "$sig" "$boot"
    fi
  fi
  for _ in $(seq $((stop_bound * 10))); do
    kill -0 "$boot" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$boot" 2>/dev/null; then
    problem+=" it did not end within ${stop_bound}s of SIG$sig;"
    kill -KILL "$boot"
  fi
  wait "$boot"
  got=$?
  for pid in $pids $(of_a_run); do
    if kill -0 "$pid" 2>/dev/null; then
      problem+=" $(command_line "$pid") ($pid) still runs;"
      kill -KILL "$pid"
    fi
  done
  if [ "$got" != "$status" ]; then
    problem+=" exit status $got, wanted $status"
  elif ! tail -n 1 "$work/err" | grep -qxF -- "$line" ||
    [ "$(grep -c '^boot\.sh: ' "$work/err")" != 1 ]; then
    problem+=" its one line on stderr is not \"$line\""
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: SIG$sig to $who, boot.sh $*${AFTER:+ (right after it starts $AFTER)}: $problem"
    echo "--- stderr:"; cat "$work/err"
    failed=1
  fi
  left_behind
}
# stopped SIG NUMBER ARGS...: SIG to boot.sh ends QEMU, timeout and tee,
# then boot.sh, with 128 + NUMBER and a line that names the signal (and
# that QEMU was ended, but where the signal came right after tee started,
# before QEMU).
stopped() {
  local sig=$1 number=$2 ended=""
  shift 2
  [ "${AFTER:-}" = 'tee "$run' ] || ended="; QEMU was ended"
  signalled boot "$sig" $((128 + number)) \
    "boot.sh: stopped by SIG$sig (exit status $((128 + number)))$ended" "$@"
}

# The tree's image under the real QEMU: each run ends as soon as the image
# stops, with one line saying how.
# (A tree whose core names no exit status has no good boot to tell.)
if [ "$boots" = boots ]; then
  # Past boot.sh's own time limit (60 s, 120 s under OVMF).
  run_limit=150
  [ -z "$real_status" ] ||
    PATH=$real_path expect 0 verdict \
      "a good boot: QEMU exited with status $real_status" "" -b "$real_build"
  # The UEFI roads, under OVMF x64 and IA32.
  [ -z "$real_status" ] || for e in uefi uefi32; do
    PATH=$real_path expect 0 verdict \
      "a good boot: QEMU exited with status $real_status" "" -b "$real_build" -e $e -t 120
  done
  # SIGTERM to boot.sh, with no time limit, while the real QEMU runs a
  # machine that halts without an exit; SIGKILL to that QEMU, through
  # timeout.
  PATH=$real_path stopped TERM 15 -b "$real_build" -e 32 -c qemu32 -t 0
  real_core=$(sed -n 's/^core=//p' "$real_build/arch/x86/boot/bootimage.kernel_core")
  real_who="the kernel core $real_core"
  [ "$real_core" != probe ] || real_who="the probe kernel core"
  PATH=$real_path signalled qemu KILL 1 \
    "boot.sh: QEMU was killed by SIGKILL (status 137), before $real_who ended the boot" \
    -b "$real_build" -e 32 -c qemu32
  # Machines that triple-fault before anything is printed: too little RAM
  # for the firmware, the test loader's long mode on a processor without
  # it.
  PATH=$real_path WITHIN=20 expect 1 verdict \
    "the processor triple-faulted before anything came on the serial port, and the machine reset, which ends QEMU (-no-reboot); -m 1K gives the machine less than 1 MiB of RAM" \
    "" -b "$real_build" -m 1K
  PATH=$real_path WITHIN=20 expect 1 verdict \
    "the processor triple-faulted before anything came on the serial port, and the machine reset, which ends QEMU (-no-reboot); -e 64 needs a processor with long mode: has -c qemu32 one?" \
    "" -b "$real_build" -e 64 -c qemu32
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
  cp -p "$real_build/arch/x86/boot/bootimage" \
    "$real_build/arch/x86/boot/bootimage.kernel_core" \
    "$real_build/arch/x86/boot/bootimage.kernel_core.configured" \
    "$work/damaged/arch/x86/boot/" || failed=1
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
# Each option with a value is taken once.
initrd=$work/initrd.img
echo initrd >"$initrd"
for o in "-b $built" "-e 16" "-m 1G" "-c max" "-i $initrd" "-t 5"; do
  KEPT=$usage expect 2 verdict "boot.sh: ${o%% *} given more than once" \
    "" $o "${o%% *}" 6
done
# The values are checked before the files are looked for: the entry, a
# time limit (a whole number of seconds up to a day, or 0 for none) and
# QEMU's -m size in the usage's forms, below 2^64 bytes as QEMU reads it.
for e in 8 65 UEFI ""; do
  expect 2 verdict "boot.sh: -e takes 16, 32, 64, uefi or uefi32, not \"$e\"" \
    "not found" -b "$none" -e "$e"
done
# (Bash's arithmetic wraps past 2^64: 2^64 + 1 seconds would read as 1,
# 2^64 KiB as 0.)
for t in abc -3 86401 000086401 1.5 +5 " 5" "" 100000000000000000000 \
  18446744073709551617; do
  expect 2 verdict "boot.sh: -t takes a whole number of seconds from 1 to 86400" \
    "not found" -b "$none" -t "$t"
done
for m in zz 512MB 512MiB 0.5 1. .5G 1.5e3G 0x200 size=512M 512M,slots=2 1P -1G \
  "" 17592186044416 17592186044416M 17179869184G 16777216T \
  18014398509481984K 000017592186044416 99999999999999999999999G \
  18446744073709551616K 0 00 0K 0.0G 0.K 0.00048828124K; do
  expect 2 verdict "boot.sh: -m takes QEMU's size" "not found" -b "$none" -m "$m"
done
# The initrd, a file QEMU reads whole as it starts: a readable regular
# file, or a symlink to one (a FIFO with no writer would hold QEMU up).
mkdir -p "$work/initrd_dir"
mkfifo "$work/initrd.fifo"
ln -s initrd.img "$work/initrd.link"
ln -s none "$work/initrd.dangling"
for row in "$work/none/initrd.img|No such file or directory" \
  "$work/initrd.dangling|No such file or directory" "|No such file or directory" \
  "$work/initrd_dir|Is a directory" "$work/initrd.fifo|not a regular file"; do
  WITHIN=10 expect 2 verdict \
    "boot.sh: -i takes a readable regular file, not \"${row%|*}\": ${row#*|}" \
    "not found" -b "$none" -i "${row%|*}"
done
for i in "$initrd" "$work/initrd.link"; do
  expect 0 verdict "a good boot" "" -b "$built" -i "$i"
  given=$(grep -A1 -Fx -- -initrd "$QEMU_ARGS" | tail -n 1)
  [ "$given" = "$i" ] || { echo "FAIL: -i $i reached QEMU as -initrd $given"; failed=1; }
done
# One that cannot be read, as a user who may not (as root, under setpriv).
cp "$initrd" "$work/initrd.locked"
chmod 000 "$work/initrd.locked"
chmod 711 "$work"
as_user=()
[ "$(id -u)" != 0 ] ||
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
"$real_timeout" 10 "${as_user[@]}" bash "$work/src/scripts/boot.sh" -b "$none" \
  -i "$work/initrd.locked" >"$work/out" 2>"$work/err"
got=$?
if [ "$got" != 2 ] || [ "$(cat "$work/err")" != \
  "boot.sh: -i takes a readable regular file, not \"$work/initrd.locked\": Permission denied" ]; then
  echo "FAIL: -i $work/initrd.locked, which cannot be read: exit status $got:"
  cat "$work/err"
  failed=1
fi
for t in 1 86400; do
  expect 0 verdict "a good boot" "" -b "$built" -t "$t"
done
QEMU_STATUS=124 expect 1 verdict "no exit after 60s (halted?)" "" -b "$own" -t 060
# QEMU takes a size of 0 bytes for its default; half a byte rounds up to
# one.
for m in 1 1024 512m 1.5G 1.K 17592186044415 0017592186044415 17592186044415M \
  17179869183G 16777215T 18014398509481983K 1K 0.00048828125K 0.5g; do
  expect 0 verdict "a good boot" "" -b "$built" -m "$m"
  given=$(grep -A1 -Fx -- -m "$QEMU_ARGS" | tail -n 1)
  [ "$given" = "$m" ] || { echo "FAIL: -m $m reached QEMU as -m $given"; failed=1; }
done
# A missing image: the hint names the file looked for, from /, and
# configures the build directory, then builds, with commands that are right
# from where boot.sh ran.
expect 1 err "cmake -S $source_dir -B $none && cmake --build $none --target bootimage" \
  boot_test_loader -b "$none"
expect 1 err "--target bootimage boot_test_loader" "" -b "$none" -e 64
expect 1 err "--target bootimage" boot_test_loader -b "$none" -e uefi
expect 1 verdict "$none/arch/x86/boot/bootimage not found; configure and build the tree first: cmake -S" \
  "" -b "$none"
IN=$work/built/tests expect 1 verdict \
  "$work/none/arch/x86/boot/bootimage not found; configure and build the tree first: cmake -S $source_dir -B ../../none && cmake --build ../../none --target bootimage" \
  "" -b ../../none
# Run without -b where ./build is no build tree of boot.sh's source, it
# boots the tree that holds the directory it runs in, or else the source's
# own build/ (a tree of another source is neither), named from there; where
# there is none, ./build stays, with the commands that make it. With -b, the
# tree given. Rows: boot.sh, where it runs, QEMU's status (the good one of
# the tree meant, each its own), boot.sh's, its verdict, what it must not
# say, and its options. The fake source, $work/src, has its build/.
cache() {
  mkdir -p "$1"
  printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$2" >"$1/CMakeCache.txt"
}
cache "$work/built" "$source_dir"
mkdir -p "$work/built/build_inside"
tree src/build /src/own.elf 67
cache "$work/src/build" "$work/src"
tree second /src/second.elf 41
cache "$work/second" "$work/src"
mkdir -p "$work/second/sub" "$work/foreign/sub" "$work/unbuilt/sub" \
  "$work/src/build/arch/x86"
cache "$work/foreign" /elsewhere
cache "$work/unbuilt" "$work/src"
mkdir -p "$work/bare/scripts"
cp "$script" "$work/bare/scripts/boot.sh"
fake=$work/src/scripts/boot.sh
for row in \
  "$script|$work/built|33|0|a good boot: QEMU exited with status 33, the probe|cmake -S|" \
  "$script|$work/built/build_inside|33|0|a good boot: QEMU exited with status 33|cmake -S|" \
  "$fake|$work/src/scripts|67|0|a good boot: QEMU exited with status 67, as the kernel core /src/own.elf ends one||" \
  "$fake|$work/src/build/arch/x86|67|0|a good boot: QEMU exited with status 67||" \
  "$fake|$work/src|67|0|a good boot: QEMU exited with status 67||" \
  "$fake|$work/second/sub|41|0|a good boot: QEMU exited with status 41||" \
  "$fake|$work/foreign/sub|67|0|a good boot: QEMU exited with status 67||" \
  "$fake|$work/unbuilt/sub|67|1|$work/unbuilt/arch/x86/boot/bootimage not found; configure and build the tree first: cmake -S $work/src -B .. && cmake --build .. --target bootimage||" \
  "$work/bare/scripts/boot.sh|$work/bare/scripts|33|1|$work/bare/scripts/build/arch/x86/boot/bootimage not found; configure and build the tree first: cmake -S $work/bare -B build && cmake --build build --target bootimage||" \
  "$script|$work/built|33|1|$work/none/arch/x86/boot/bootimage not found; configure and build the tree first: cmake -S $source_dir -B ../none && cmake --build ../none --target bootimage|-b .|-b ../none"; do
  IFS='|' read -r run_script in status code wanted unwanted options <<<"$row"
  SCRIPT=$run_script IN=$in QEMU_STATUS=$status expect "$code" verdict \
    "$wanted" "$unwanted" $options
done
IN=$work/built expect 0 verdict "a good boot" "" -b .
rm "$work/built/CMakeCache.txt"
# An image older than its tree's configuration is not booted: reconfigured
# for another core with the same good status and not built again, or built
# again with a new core that failed to pack, which leaves the old image and
# its record (the same files); reconfigured for another status; configured
# again after the image was built (to another core and back, say); built
# before its image's record was written with it.
tree stale /src/core_b.elf 41 /src/core_a.elf 41
tree restatused /src/core_a.elf 43 /src/core_a.elf 41
tree reconfigured /src/core_a.elf 41
touch -d '-1 minute' "$work/reconfigured/arch/x86/boot/bootimage" \
  "$work/reconfigured/arch/x86/boot/bootimage.kernel_core"
touch "$work/reconfigured/arch/x86/boot/bootimage.kernel_core.configured"
tree image_unrecorded /src/core_a.elf 41 - -
for status in 41 43; do
  QEMU_STATUS=$status expect 1 verdict \
    "the build is out of date: the image in $work/stale carries the kernel core /src/core_a.elf (a good boot: status 41), but the tree is configured for the kernel core /src/core_b.elf (a good boot: status 41); build it: cmake --build $work/stale --target bootimage" \
    "a good boot: QEMU" -b "$work/stale"
done
QEMU_STATUS=41 IN=$work expect 1 verdict \
  "carries the kernel core /src/core_a.elf (a good boot: status 41), but the tree is configured for the kernel core /src/core_a.elf (a good boot: status 43); build it: cmake --build restatused --target bootimage boot_test_loader" \
  "a good boot: QEMU" -b restatused -e 32
QEMU_STATUS=41 expect 1 verdict \
  "the build is out of date: $work/reconfigured was configured again after its image was built; build it: cmake --build $work/reconfigured --target bootimage" \
  "a good boot: QEMU" -b "$work/reconfigured"
QEMU_STATUS=41 expect 1 verdict \
  "the build is out of date: $work/image_unrecorded/arch/x86/boot/bootimage.kernel_core, written with the image, is missing" \
  "a good boot: QEMU" -b "$work/image_unrecorded"
# A record changed by hand after the build: in its comment alone, or in
# how its values are written (CRLF line ends, a leading zero), it tells the
# same facts, and the image boots; a status of its own is no fact of the
# image, and the build, which sees nothing to do, writes the record again
# once it is gone.
tree edited_comment /src/core_a.elf 41
sed -i 's/^# .*/# Edited by hand./' "$work/edited_comment/arch/x86/boot/bootimage.kernel_core"
tree edited_form /src/core_a.elf 41
printf '# The form.\r\ncore=/src/core_a.elf\r\nexit_status=041\r\n' \
  >"$work/edited_form/arch/x86/boot/bootimage.kernel_core"
for t in edited_comment edited_form; do
  QEMU_STATUS=41 expect 0 verdict \
    "a good boot: QEMU exited with status 41, as the kernel core /src/core_a.elf ends one" \
    "" -b "$work/$t"
done
tree edited_status /src/core_a.elf 41
sed -i 's/^exit_status=.*/exit_status=43/' \
  "$work/edited_status/arch/x86/boot/bootimage.kernel_core"
for status in 41 43; do
  QEMU_STATUS=$status expect 1 verdict \
    "the build is out of date: $work/edited_status/arch/x86/boot/bootimage.kernel_core names the kernel core /src/core_a.elf (a good boot: status 43), but the image beside it was built for the kernel core /src/core_a.elf (a good boot: status 41), as the tree is configured; build it: rm -f -- $work/edited_status/arch/x86/boot/bootimage.kernel_core && cmake --build $work/edited_status --target bootimage" \
    "a good boot: QEMU" -b "$work/edited_status"
done
# A core of one's own newer than the image that carries it (built again and
# not packed: the build not run, or run and failed) is not booted; one
# older than the image is, and so is one no longer there, as the image
# holds it.
mkdir -p "$work/cores"
: >"$work/cores/core.elf"
tree core_changed "$work/cores/core.elf" 45
touch -d '-30 seconds' "$work/core_changed/arch/x86/boot/bootimage" \
  "$work/core_changed/arch/x86/boot/bootimage.kernel_core"
QEMU_STATUS=45 expect 1 verdict \
  "the build is out of date: the kernel core $work/cores/core.elf changed after the image in $work/core_changed was built; build it: cmake --build $work/core_changed --target bootimage" \
  "a good boot: QEMU" -b "$work/core_changed"
touch -d '-31 seconds' "$work/cores/core.elf"
QEMU_STATUS=45 expect 0 verdict \
  "a good boot: QEMU exited with status 45, as the kernel core $work/cores/core.elf ends one" \
  "" -b "$work/core_changed"
# Built again, the tree boots its new core.
tree stale /src/core_b.elf 41
QEMU_STATUS=41 expect 0 verdict \
  "a good boot: QEMU exited with status 41, as the kernel core /src/core_b.elf ends one" \
  "" -b "$work/stale"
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
# QEMU's status 0 is no core's (isa-debug-exit's are odd): a machine that
# reset (QEMU logs a triple fault) or shut down, or a signal from another
# process, which QEMU names.
QEMU_STATUS=0 expect 1 verdict \
  "the machine reset or shut down, which ends QEMU (-no-reboot; status 0), before the probe kernel core ended the boot" \
  "good boot with" -b "$built"
# A triple fault before any output names what the options show the
# machine lacked: RAM below 1 MiB as QEMU rounds it (8 KiB at a time), or
# long mode for -e 64.
triple=$'CPU Reset (CPU 0)\nTriple fault'
QEMU_STATUS=0 QEMU_LOG=$triple expect 1 verdict \
  "the processor triple-faulted before anything came on the serial port, and the machine reset, which ends QEMU (-no-reboot); -e 64 needs a processor with long mode: has -c qemu32 one?" \
  "1 MiB" -b "$own" -e 64 -c qemu32
QEMU_STATUS=0 QEMU_LOG=$triple expect 1 verdict \
  "the processor triple-faulted before anything came on the serial port, and the machine reset, which ends QEMU (-no-reboot); -m 1016K gives the machine less than 1 MiB of RAM" \
  "long mode" -b "$built" -m 1016K
for m in 1017K 1M 512M; do
  QEMU_STATUS=0 QEMU_LOG=$triple expect 1 verdict \
    "the processor triple-faulted before anything came on the serial port, and the machine reset, which ends QEMU (-no-reboot)" \
    "1 MiB" -b "$built" -m $m -e uefi
done
QEMU_STATUS=0 QEMU_LOG=$triple QEMU_SERIAL='core: started\r\n' expect 1 verdict \
  "the processor triple-faulted after the serial output above, and the machine reset, which ends QEMU (-no-reboot), before the kernel core /src/my_core.elf ended the boot" \
  "" -b "$own" -e 64
QEMU_STATUS=0 QEMU_ERROR="qemu-system-x86_64: terminating on signal 15 from pid 1 (init)" \
  KEPT="terminating on signal 15" expect 1 verdict \
  "QEMU was ended by a signal from another process (its message is above), before the probe kernel core ended the boot" \
  "reset" -b "$built"
# A QEMU killed by a signal (SIGKILL, as from the out-of-memory killer;
# SIGQUIT, as Ctrl-\ sends it, which reaches QEMU through timeout) is told
# from one that exited with the same status, 128 + the signal's number,
# which isa-debug-exit gives too; the shell's own report of it is not shown.
for row in "KILL 137 60" "KILL 137 0" "QUIT 131 60"; do
  read -r sig number limit <<<"$row"
  QEMU_STATUS=SIG$sig expect 1 verdict \
    "boot.sh: QEMU was killed by SIG$sig (status $number), before the probe kernel core ended the boot" \
    "exited with" -b "$built" -t "$limit"
done
QEMU_STATUS=137 expect 1 verdict \
  "boot.sh: QEMU exited with status 137; the probe kernel core ends a good boot with 33" \
  "killed" -b "$built"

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
expect 1 verdict "$work/unrecorded/arch/x86/boot/bootimage.kernel_core.configured not found; configure and build the tree first" \
  "" -b "$work/unrecorded"
# The configured tree's own records.
if [ -n "$real_build" ]; then
  tree real
  cp -p "$real_build/arch/x86/boot/bootimage.kernel_core" \
    "$real_build/arch/x86/boot/bootimage.kernel_core.configured" \
    "$work/real/arch/x86/boot/" || failed=1
  if [ -n "$real_status" ]; then
    QEMU_STATUS=$real_status expect 0 verdict "a good boot" "" -b "$work/real"
  else
    QEMU_STATUS=124 expect 1 verdict "names no exit status" probe -b "$work/real"
  fi
fi

# OVMF from -e uefi (x64) and -e uefi32 (IA32), started with QEMU's -kernel:
# the code read-only, a copy of the variables in the run's temporary
# directory, which goes when the run ends (a comma in a path is written
# twice in QEMU's options). Without the firmware, the verdict names the
# file and the package.
ovmf=$work/ov,mf
mkdir -p "$ovmf"
for f in OVMF_CODE_4M.fd OVMF_VARS_4M.fd OVMF32_CODE_4M.secboot.fd OVMF32_VARS_4M.fd; do
  echo "$f" >"$ovmf/$f"
done
for e in uefi uefi32; do
  if [ $e = uefi ]; then
    code=OVMF_CODE_4M.fd vars=OVMF_VARS_4M.fd machine=q35,accel=tcg
    secure=off name="OVMF x64" package=ovmf
  else
    # The IA32 build needs SMM and the secure flash.
    code=OVMF32_CODE_4M.secboot.fd vars=OVMF32_VARS_4M.fd
    machine=q35,smm=on,accel=tcg secure=on name="OVMF IA32" package=ovmf-ia32
  fi
  OVMF_DIR=$ovmf QEMU_STATUS=67 expect 0 verdict "a good boot: QEMU exited with status 67" \
    "" -b "$own" -e $e -i "$initrd" console=ttyS0
  given=$(tr '\n' ' ' <"$QEMU_ARGS")
  for want in "-M $machine " "-kernel $own/arch/x86/boot/bootimage -append console=ttyS0 -initrd $initrd " \
    "-drive if=pflash,format=raw,readonly=on,file=${ovmf//,/,,}/$code -drive if=pflash,format=raw,file=${TMPDIR//,/,,}/boot.sh."; do
    case $given in
      *"$want"*) ;;
      *) echo "FAIL: -e $e: QEMU was not given \"$want\": $given"; failed=1 ;;
    esac
  done
  case $given in
    *" -global driver=cfi.pflash01,property=secure,value=on "*) given_secure=on ;;
    *) given_secure=off ;;
  esac
  [ "$given_secure" = "$secure" ] ||
    { echo "FAIL: -e $e: the secure flash is $given_secure"; failed=1; }
  # The copy held the variables' bytes while QEMU ran.
  [ "$(grep "^if=pflash,format=raw,file=[^ ]*/vars.fd " "$QEMU_ARGS" | sed 's/^[^ ]* //')" = \
    "$(cksum <"$ovmf/$vars")" ] ||
    { echo "FAIL: -e $e: QEMU's variables are not a copy of $vars"; failed=1; }
  QEMU_STATUS=39 OVMF_DIR=$ovmf expect 1 verdict \
    "QEMU exited with status 39; the kernel core /src/my_core.elf ends a good boot with 67" \
    "test loader" -b "$own" -e $e
  OVMF_DIR=$work/none expect 1 verdict \
    "$work/none/$code not found: the firmware -e $e boots with ($name) is not installed; install Debian's $package" \
    "" -b "$own" -e $e
done
mkdir -p "$work/code_only"
cp "$ovmf/OVMF_CODE_4M.fd" "$work/code_only/"
OVMF_DIR=$work/code_only expect 1 verdict "$work/code_only/OVMF_VARS_4M.fd not found" \
  "" -b "$own" -e uefi
# The firmware where Debian's packages put it.
[ ! -f /usr/share/OVMF/OVMF_CODE_4M.fd ] ||
  expect 0 verdict "a good boot" "" -b "$built" -e uefi

# SIGTERM, SIGINT and SIGHUP to boot.sh, with a machine that runs on, with
# and without a time limit.
for row in "TERM 15 -t 60" "INT 2 -t 60" "HUP 1 -t 60" "TERM 15 -t 0"; do
  read -r sig number limit <<<"$row"
  QEMU_STATUS=halt stopped "$sig" "$number" -b "$built" $limit
done
# A signal that comes right after boot.sh starts tee or QEMU, before it has
# kept the PID, ends them all the same.
for row in 'tee "$run|60' 'qemu-system-x86_64|60' 'qemu-system-x86_64|0'; do
  AFTER=${row%|*} QEMU_STATUS=halt stopped TERM 15 -b "$built" -t "${row#*|}"
done

# The default kernel command line is the one the README boots by hand with.
expect 0 verdict "a good boot" "" -b "$built"
append=$(grep -A1 -Fx -- -append "$QEMU_ARGS" | tail -n 1)
if [ "$append" != "console=ttyS0 earlyprintk=serial" ]; then
  echo "FAIL: default command line \"$append\""
  failed=1
fi
left_behind
exit $failed
