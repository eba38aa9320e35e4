#!/bin/bash
# Boot the built image under QEMU and show what the machine prints on its
# serial port. By default the firmware (SeaBIOS, QEMU's -kernel) starts the
# image's 16-bit setup; -e 32 or -e 64 has the Multiboot test loader enter
# the image's 32-bit or 64-bit entry instead, the way a boot loader does;
# -e uefi or -e uefi32 has OVMF, x64 or IA32, start it from QEMU's -kernel
# as a UEFI firmware starts a boot loader.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/boot.sh [-b BUILD_DIR] [-e 16|32|64|uefi|uefi32] [-m MEMORY]
                       [-c CPU] [-i INITRD] [-t SECONDS] [KERNEL COMMAND LINE...]
       scripts/boot.sh -h | --help
Defaults: build directory ./build (where that is no build tree of this
source: the build tree the current directory is in, or else the
source's build/), the 16-bit setup, 512M, -cpu max, 60 seconds (-t 0:
no limit), and the kernel command line "console=ttyS0 earlyprintk=serial".
Each option is given at most once.
-e uefi boots the image under OVMF x64, -e uefi32 under OVMF IA32, each
with a copy of the firmware's variables of its own; the firmware is
Debian's ovmf and ovmf-ia32, in /usr/share/OVMF (OVMF_DIR in the
environment names another directory).
MEMORY is QEMU's -m size: a whole number of MiB (1024), or a number with
a decimal fraction if wanted and a suffix K, M, G or T in either case
(512M, 1.5g), from 1 byte (0, which QEMU would take for its default
size, is refused) to below 2^64 bytes, as QEMU reads it. SECONDS is a
whole number from 1 to 86400 (a day), or 0. INITRD is a readable
regular file (or a symlink to one).
The kernel core ends the run through the debug-exit device: exit status 0
when QEMU exits with the status of a good boot of the core the image
carries, which the build records with the image (the probe kernel core,
the build's default: 33, no error found; a core of one's own: its
KERNEL_CORE_EXIT_STATUS), 1 for any other end (the probe's 35, errors
found, among them), 2 for a bad option or value (-e, -m, -t and -i are
checked before QEMU starts), and 129, 130 or 143 (128 + the signal's
number) when SIGHUP, SIGINT or SIGTERM stops boot.sh, which then ends
QEMU first. When the image stops with its fatal "Unable to boot ..." or
"... -- System halted" line, the run ends at once. One line on stderr
ends each run: a good boot, the errors the probe found, the line the
image stopped with, the time limit, a triple fault, another reset or a
shutdown of the machine (each ends QEMU: -no-reboot), QEMU ended by
another process, QEMU killed by a signal (named: SIGKILL, as the
out-of-memory killer sends it, or SIGQUIT, as Ctrl-\ does), QEMU's
refusal of the machine it was given (a CPU model it lacks, memory it
cannot set up: its message comes first), QEMU's other exit status, a
missing build (naming the file looked for, with the commands that make
it), a build that is out of date (an image older than its tree's
configuration or than the kernel core it carries, or a record of that
core changed after the build; with the command that mends it), missing
firmware, the signal that stopped boot.sh, or the bad option or value.
With -e 32 or -e 64 the machine needs RAM up to the end of the image's
buffer (16 MiB + init_size, about 25 MiB for the probe); with less the
test loader says which memory is missing and stops.
USAGE
}

# The line that ends each run, on stderr (through a copy of it while the
# shell's own stderr is kept apart, as QEMU runs).
verdict_fd=2
verdict() {
  echo "boot.sh: $*" >&"$verdict_fd"
}
# A bad option: the usage, then the verdict that names it.
refuse() {
  usage >&2
  verdict "$@"
  exit 2
}

# SIGHUP, SIGINT and SIGTERM end QEMU (through timeout, which passes the
# signal on, and by the PID QEMU writes) and the copy of its stderr, then
# boot.sh, whose temporary directory goes with it; the status is the
# shell's for that signal. Anything still running a few seconds after the
# SIGTERM is killed.
run='' qemu='' qemu_pid='' stderr_copy='' starting=''
alive() {
  local pid
  for pid in "$@"; do
    [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null || return 0
  done
  return 1
}
stopped_by() {
  local name=$1 number=$2
  set +e
  trap '' HUP INT TERM
  # A signal that came as tee or QEMU was started, before the line that
  # keeps its PID: $! names it already once it runs (and until then the
  # process before it, or none).
  case $starting in
    tee) [ -z "${!:-}" ] || stderr_copy=$! ;;
    qemu) [ "${!:-}" = "$stderr_copy" ] || qemu=$! ;;
  esac
  # The SIGTERM is sent again every half second, and to the PID QEMU
  # writes once it does: a process still between fork and exec as timeout
  # or QEMU takes a signal as the shell's trap, which its exec then drops.
  local pids=() i
  for i in {0..49}; do
    if [ -z "$qemu_pid" ] && [ -n "$run" ] && [ -s "$run/qemu.pid" ]; then
      qemu_pid=$(<"$run/qemu.pid")
      [[ $qemu_pid =~ ^[0-9]+$ ]] || qemu_pid=''
    fi
    pids=("$qemu" "$qemu_pid")
    [ -n "$qemu" ] && alive "${pids[@]}" || break
    ((i % 5)) || kill -TERM "${pids[@]}" 2>/dev/null
    sleep 0.1
  done
  [ -n "$qemu" ] && alive "${pids[@]}" && kill -KILL "${pids[@]}" 2>/dev/null
  # tee ends once QEMU's stderr is closed; it has not started where QEMU
  # had not opened that pipe yet.
  for _ in {1..10}; do
    alive "$stderr_copy" || break
    sleep 0.1
  done
  alive "$stderr_copy" && kill -TERM "$stderr_copy" 2>/dev/null
  wait 2>/dev/null
  local ended=
  [ -z "$qemu" ] || ended="; QEMU was ended"
  verdict "stopped by SIG$name (exit status $((128 + number)))$ended"
  exit $((128 + number))
}
trap '[ -z "$run" ] || rm -rf "$run"' EXIT
trap 'stopped_by HUP 1' HUP
trap 'stopped_by INT 2' INT
trap 'stopped_by TERM 15' TERM

build=build
build_given=
entry=16
memory=512M
cpu=max
initrd=
initrd_given=
timeout_s=60
# With "-:" getopts hands a long option over as "-" with its name as the
# argument; --help is the only one. The leading ":" leaves the messages of
# an unknown option or a missing value to this script. Each option that
# takes a value is taken once, as by every tool of the project.
given=' '
while getopts ":b:e:m:c:i:t:h-:" opt; do
  case $opt in
    [bemcit])
      [[ $given != *" $opt "* ]] || refuse "-$opt given more than once"
      given+="$opt " ;;
  esac
  case $opt in
    b) build=$OPTARG build_given=1 ;;
    e) entry=$OPTARG ;;
    m) memory=$OPTARG ;;
    c) cpu=$OPTARG ;;
    i) initrd=$OPTARG initrd_given=1 ;;
    t) timeout_s=$OPTARG ;;
    h) usage; exit 0 ;;
    -) case $OPTARG in
         help) usage; exit 0 ;;
         *) refuse "unknown option --$OPTARG" ;;
       esac ;;
    :) refuse "-$OPTARG needs a value" ;;
    *) refuse "unknown option -$OPTARG" ;;
  esac
done
shift $((OPTIND - 1))
cmdline=${*:-console=ttyS0 earlyprintk=serial}

# The values are checked before the files are looked for and QEMU starts.
case $entry in
  16|32|64|uefi|uefi32) ;;
  *) verdict "-e takes 16, 32, 64, uefi or uefi32, not \"$entry\""; exit 2 ;;
esac
# A whole number of seconds, leading zeros read as decimal; its digits are
# counted before it is read as a number.
if [[ $timeout_s =~ ^0*([0-9]{1,5})$ ]] &&
  ((10#${BASH_REMATCH[1]} <= 86400)); then
  timeout_s=$((10#${BASH_REMATCH[1]}))
else
  verdict "-t takes a whole number of seconds from 1 to 86400, or 0 for" \
    "no limit, not \"$timeout_s\""
  exit 2
fi
# QEMU's -m size in the forms the usage names, read as QEMU reads it: the
# whole part times the unit (MiB without a suffix, which also takes no
# fraction) is below 2^64 bytes, so the whole part below 2^(64 - the
# unit's power of two); the digits are counted before they are read as a
# number. QEMU rounds the bytes of the fraction to the nearest whole one
# (a half upward) and takes a size of 0 bytes for its default size, so a
# size of 0, or of less than half a byte, is refused. (awk reads the
# fraction as QEMU does, with strtod.)
memory_ok=
if [[ $memory =~ ^0*([0-9]{1,17})(\.[0-9]*)?([kKmMgGtT]?)$ ]] &&
  [[ -z ${BASH_REMATCH[2]} || -n ${BASH_REMATCH[3]} ]]; then
  whole=${BASH_REMATCH[1]} fraction=${BASH_REMATCH[2]}
  case ${BASH_REMATCH[3]} in
    k|K) bits=10 ;;
    ''|m|M) bits=20 ;;
    g|G) bits=30 ;;
    t|T) bits=40 ;;
  esac
  if ((10#$whole < 1 << (64 - bits))); then
    if [ "$whole" != 0 ]; then
      memory_ok=1
    elif [[ $fraction =~ [1-9] ]] &&
      awk -v f="0$fraction" -v bits="$bits" \
        'BEGIN { exit !(f + 0 >= 2 ^ -(bits + 1)) }'; then
      memory_ok=1
    fi
  fi
fi
if [ -z "$memory_ok" ]; then
  verdict "-m takes QEMU's size: a whole number of MiB, or a number with" \
    "K, M, G or T (512M, 1.5G), from 1 byte to below 2^64 bytes, not" \
    "\"$memory\""
  exit 2
fi
# The initrd is a file QEMU reads whole as it starts: a directory or a
# missing file would reach the verdict as a machine QEMU refused, and a
# FIFO with no writer would hold QEMU up to the time limit (with -t 0, for
# ever). A symlink is followed, as QEMU's open follows it.
if [ -n "$initrd_given" ]; then
  why=
  if [ ! -e "$initrd" ]; then
    why="No such file or directory"
  elif [ -d "$initrd" ]; then
    why="Is a directory"
  elif [ ! -f "$initrd" ]; then
    why="not a regular file"
  elif [ ! -r "$initrd" ]; then
    why="Permission denied"
  fi
  if [ -n "$why" ]; then
    verdict "-i takes a readable regular file, not \"$initrd\": $why"
    exit 2
  fi
fi

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$source_dir" != "$PWD" ] || source_dir=.
source_real=$(cd "$source_dir" && pwd -P)
# of_source DIR: DIR is a build tree of this source, as its cache says.
of_source() {
  local home
  [ -f "$1/CMakeCache.txt" ] || return 1
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")
  [ -n "$home" ] && [ "$(realpath -m -- "$home")" = "$source_real" ]
}
# Without -b, where ./build is no build tree of this source, the tree meant
# is the one that holds this directory (boot.sh run from inside a tree), or
# else the source's own build/ (run from scripts/, say); where neither is
# one, ./build stays, and its messages say how to make it. A tree found
# above is named by a relative path, which is right from here.
if [ -z "$build_given" ] && ! of_source build; then
  dir=$(pwd -P) up=.
  while :; do
    if of_source "$dir"; then
      build=$up
      break
    fi
    [ "$dir" != / ] || break
    dir=$(dirname -- "$dir")
    if [ "$up" = . ]; then up=..; else up=$up/..; fi
  done
  if [ "$build" = build ] && [ "$source_dir" != . ] &&
    of_source "$source_dir/build"; then
    build=$source_dir/build
  fi
fi

image=$build/arch/x86/boot/bootimage
# The core the tree is configured with and the status of its good boot,
# written by the configure, and the same facts for the core the image
# carries, written with the image by the step that builds it.
configured_facts=$build/arch/x86/boot/bootimage.kernel_core.configured
core_facts=$build/arch/x86/boot/bootimage.kernel_core
loader=$build/tests/boot/boot_test_loader.elf
needed=("$image" "$configured_facts")
targets=bootimage
case $entry in
  32|64)
    needed+=("$loader")
    targets+=" boot_test_loader"
    ;;
esac
# The tree looked for, as a path from /, in the messages; the commands
# name it as it was given, which is right from here.
tree=$(realpath -m -- "$build")
build_command=$(printf 'cmake --build %q --target %s' "$build" "$targets")
for f in "${needed[@]}"; do
  [ ! -f "$f" ] || continue
  verdict "$tree/${f#"$build/"} not found; configure and build the tree" \
    "first: $(printf 'cmake -S %q -B %q && ' "$source_dir" "$build")$build_command"
  exit 1
done

# core= and exit_status= of a record, the facts it holds: a value is read
# without the blanks around it (a line end of \r among them), and the
# status as the decimal number it is. The comment line is no fact.
read_facts() {
  local line
  core='' good_status=''
  while IFS= read -r line; do
    case $line in
      core=*) core=${line#core=} ;;
      exit_status=*) good_status=${line#exit_status=} ;;
    esac
  done <"$1"
  core=${core#"${core%%[![:space:]]*}"} core=${core%"${core##*[![:space:]]}"}
  good_status=${good_status//[[:space:]]/}
  [[ ! $good_status =~ ^[0-9]{1,3}$ ]] || good_status=$((10#$good_status))
}
# The kernel core of the last record read, with its good boot's status.
core_named() {
  if [ "$core" = probe ]; then
    printf 'the probe kernel core'
  else
    printf 'the kernel core %s' "$core"
  fi
  if [ -n "$good_status" ]; then
    printf ' (a good boot: status %s)' "$good_status"
  else
    printf ' (no exit status named)'
  fi
}
# An image older than its tree's configuration, or than the core it
# carries, is not booted, nor one whose record tells another core than the
# one it was built for. Each verdict names the command that mends it, after
# which the next boot.sh boots where the core packs: the build, which packs
# the core again and writes the image and its record whenever the
# configuration or the core is newer than they are, or once the record is
# gone.
out_of_date() {
  verdict "the build is out of date: $*; build it: ${mend:-$build_command}"
  exit 1
}
mend=
[ -f "$core_facts" ] ||
  out_of_date "$tree/arch/x86/boot/bootimage.kernel_core, written with the" \
    "image, is missing"
read_facts "$core_facts"
carried_core=$core carried_status=$good_status carried=$(core_named)
read_facts "$configured_facts"
if [ "$core" != "$carried_core" ] || [ "$good_status" != "$carried_status" ]; then
  if [ "$configured_facts" -nt "$image" ] ||
    [ "$configured_facts" -nt "$core_facts" ]; then
    out_of_date "the image in $tree carries $carried, but the tree is" \
      "configured for $(core_named)"
  fi
  # The tree was not configured again since the image and its record were
  # written, so the image is the configured core's and the record was
  # changed after them; the build sees nothing to do until it is gone.
  mend=$(printf 'rm -f -- %q && ' \
    "$build/arch/x86/boot/bootimage.kernel_core")$build_command
  out_of_date "$tree/arch/x86/boot/bootimage.kernel_core names $carried," \
    "but the image beside it was built for $(core_named), as the tree is" \
    "configured"
fi
if [ "$configured_facts" -nt "$image" ]; then
  out_of_date "$tree was configured again after its image was built"
fi
# A core of one's own changed since it was packed (built again, say, with
# the build not run, or run and failed).
if [ "$core" != probe ] && [ "$core" -nt "$image" ]; then
  out_of_date "the kernel core $core changed after the image in $tree" \
    "was built"
fi
if [ "$core" = probe ]; then
  who="the probe kernel core"
else
  who="the kernel core $core"
fi

# OVMF's flash drives: its code, and the variables it writes, which each
# boot copies.
ovmf_dir=${OVMF_DIR:-/usr/share/OVMF}
case $entry in
  uefi)
    firmware=("OVMF x64" ovmf OVMF_CODE_4M.fd OVMF_VARS_4M.fd) ;;
  uefi32)
    firmware=("OVMF IA32" ovmf-ia32 OVMF32_CODE_4M.secboot.fd OVMF32_VARS_4M.fd) ;;
  *) firmware=() ;;
esac
if [ ${#firmware[@]} -gt 0 ]; then
  for f in "${firmware[@]:2}"; do
    if [ ! -f "$ovmf_dir/$f" ]; then
      verdict "$ovmf_dir/$f not found: the firmware -e $entry boots with" \
        "(${firmware[0]}) is not installed; install Debian's" \
        "${firmware[1]} (scripts/install-deps.sh does)"
      exit 1
    fi
  done
fi

# The serial port goes to stdout and to a log, which is watched for the
# line the image stops with. The monitor's pipes take the quit that ends
# QEMU quietly then (QEMU opens them to read and write, and so does this
# script its input, so that no open or write waits; QEMU's few bytes of
# output fit in the pipe). QEMU's stderr reaches stderr through tee, which
# keeps a copy: what QEMU said when it refused the machine. QEMU logs each
# processor reset, a triple fault among them.
set +e
if ! run=$(mktemp -d "${TMPDIR:-/tmp}/boot.sh.XXXXXX"); then
  verdict "cannot make a temporary directory in ${TMPDIR:-/tmp}"
  exit 1
fi
log=$run/serial
: >"$log"
if ! mkfifo "$run/monitor.in" "$run/monitor.out" "$run/qemu.stderr"; then
  verdict "cannot make the pipes for QEMU in $run"
  exit 1
fi
# (Commas in a QEMU option's value are written twice.)
case $entry in
  16|32|64) machine=(-M pc,accel=tcg) ;;
  uefi) machine=(-M q35,accel=tcg) ;;
  uefi32)
    machine=(-M q35,smm=on,accel=tcg
      -global driver=cfi.pflash01,property=secure,value=on) ;;
esac
if [ ${#firmware[@]} -gt 0 ]; then
  if ! cp -- "$ovmf_dir/${firmware[3]}" "$run/vars.fd"; then
    verdict "cannot copy ${firmware[0]}'s variables" \
      "$ovmf_dir/${firmware[3]} to $run"
    exit 1
  fi
  code=$ovmf_dir/${firmware[2]}
  machine+=(-drive "if=pflash,format=raw,readonly=on,file=${code//,/,,}"
    -drive "if=pflash,format=raw,file=${run//,/,,}/vars.fd")
fi
case $entry in
  32|64)
    modules=$image
    if [ -n "$initrd" ]; then
      case "$image$initrd" in
        *,*) verdict "paths must not contain commas"; exit 2 ;;
      esac
      modules=$image,$initrd
    fi
    start=(-kernel "$loader" -append "entry=$entry -- $cmdline"
      -initrd "$modules")
    ;;
  *)
    start=(-kernel "$image" -append "$cmdline")
    [ -z "$initrd" ] || start+=(-initrd "$initrd")
    ;;
esac
exec {monitor}<>"$run/monitor.in"
limit=()
[ "$timeout_s" = 0 ] || limit=(timeout --foreground "$timeout_s")
starting=tee
tee "$run/qemu.err" <"$run/qemu.stderr" >&2 &
stderr_copy=$!
starting=qemu
"${limit[@]}" qemu-system-x86_64 \
  "${machine[@]}" -nodefaults -no-reboot -display none -nic none \
  -cpu "$cpu" -m "$memory" -pidfile "$run/qemu.pid" \
  -d cpu_reset -D "$run/qemu.log" \
  -chardev "stdio,id=serial0,logfile=${log//,/,,}" -serial chardev:serial0 \
  -chardev "pipe,id=monitor0,path=${run//,/,,}/monitor" -mon monitor0 \
  -device isa-debug-exit,iobase=0xf4,iosize=4 "${start[@]}" <&0 \
  2>"$run/qemu.stderr" &
qemu=$!
starting=

# halt_line: the line the image stopped with, once the log holds it whole:
# the 16-bit setup's "Unable to boot ..." line (ended by the \r\n of each
# line it prints), or the fatal error's message followed by the
# " -- System halted" the protected-mode stub writes after it and nothing
# else; empty before then. Nothing follows either, so the log's last few
# KiB are enough, however much a kernel core prints.
halt_line() {
  tail -c 4096 "$log" | awk '
    /^Unable to boot/ && /\r$/ { sub(/\r$/, ""); print; exit }
    /^ -- System halted/ { print (message == "" ? "" : message " ") "-- System halted"; exit }
    { sub(/\r+$/, "") }
    /[^[:space:]]/ { message = $0 }'
}

# The shell's own report of a job a signal ended ("PID Killed ...", in the
# words of the locale) is kept apart: it tells a QEMU killed by a signal
# (SIGKILL from the out-of-memory killer, SIGQUIT from Ctrl-\) from one
# that exited with the same status, 128 + the signal's number, which
# isa-debug-exit can give too. (QEMU ends on SIGHUP, SIGINT and SIGTERM
# itself, with status 0.)
halt=
exec {verdict_fd}>&2
{
  while kill -0 "$qemu" 2>/dev/null; do
    halt=$(halt_line)
    if [ -n "$halt" ]; then
      echo quit >&"$monitor"
      for _ in {1..30}; do
        kill -0 "$qemu" 2>/dev/null || break
        sleep 0.1
      done
      kill "$qemu" 2>/dev/null
      break
    fi
    sleep 0.1
  done
  wait "$qemu"
} 2>"$run/qemu.end"
status=$?
signal=
if ((status > 128)) && grep -qw -- "$qemu" "$run/qemu.end"; then
  signal=$(kill -l $((status - 128)) 2>/dev/null)
fi
# tee ends when QEMU (and timeout) have closed its pipe.
wait "$stderr_copy"
# A halt that came as the time limit struck.
if [ -z "$halt" ] && [ ${#limit[@]} -gt 0 ] && [ "$status" = 124 ]; then
  halt=$(halt_line)
fi

# One line ends the run: how it went. The serial output's last line, where
# it has no line end (" -- System halted" has none), is ended first.
[ ! -s "$log" ] || [ -z "$(tail -c 1 "$log")" ] || echo
if [ -n "$halt" ]; then
  verdict "the image stopped: \"$halt\""
  exit 1
fi
if [ -n "$signal" ]; then
  verdict "QEMU was killed by SIG$signal (status $status), before $who" \
    "ended the boot"
  exit 1
fi
# QEMU exits with status 1 when it refuses the machine (a CPU model or
# memory it cannot give, a file it cannot load): before the machine has
# printed anything, and with a line that is no warning saying why. A core
# that ends its boot with status 1 (isa-debug-exit's 0) leaves QEMU
# nothing to say.
if [ "$status" = 1 ] && [ ! -s "$log" ] &&
  grep -v ': warning: ' "$run/qemu.err" | grep -q '[^[:space:]]'; then
  verdict "QEMU refused the machine it was given (its message is above)"
  exit 1
fi
if [ ${#limit[@]} -gt 0 ]; then
  case $status in
    124)
      if [ -z "$good_status" ]; then
        verdict "no exit after ${timeout_s}s; $who names no exit status" \
          "(KERNEL_CORE_EXIT_STATUS), so its boots end at the time limit"
      else
        verdict "no exit after ${timeout_s}s (halted?)"
      fi
      exit 1 ;;
    125) verdict "timeout failed (status 125; its message is above)"
         exit 1 ;;
  esac
fi
errors=
if [ "$core" = probe ]; then
  # The probe's count, "probe: errors=N", without the serial line's \r.
  errors=$(sed -n 's/^probe: \(errors=[0-9]*\).*/\1/p' "$log" | tail -n 1)
fi
if [ "$status" = "$good_status" ]; then
  if [ "$core" = probe ]; then
    verdict "a good boot: QEMU exited with status $status, the probe" \
      "found no error${errors:+ ($errors)}"
  else
    verdict "a good boot: QEMU exited with status $status, as $who ends one"
  fi
  exit 0
fi
# isa-debug-exit's statuses are odd: QEMU's 0 is a machine that stopped
# running, or a QEMU ended by a signal from outside, which it says. A
# processor that meets a fault while it cannot take one (no handler yet, a
# mode it lacks) triple-faults, which resets the machine; QEMU logs it.
if [ "$status" = 0 ]; then
  if grep -q 'terminating on signal' "$run/qemu.err"; then
    verdict "QEMU was ended by a signal from another process (its" \
      "message is above), before $who ended the boot"
  elif grep -q '^Triple fault' "$run/qemu.log" 2>/dev/null; then
    if [ -s "$log" ]; then
      verdict "the processor triple-faulted after the serial output above," \
        "and the machine reset, which ends QEMU (-no-reboot), before $who" \
        "ended the boot"
    else
      # What the machine lacked, where the options show it: RAM below
      # 1 MiB, where the firmware runs (QEMU rounds the size up to 8 KiB);
      # long mode, which the test loader switches to for -e 64 before it
      # prints anything.
      lacks=
      awk -v v="$whole${fraction:-}" -v bits="$bits" \
        'BEGIN { exit !(v * 2 ^ bits <= 1040384) }' &&
        lacks+="; -m $memory gives the machine less than 1 MiB of RAM"
      [ "$entry" != 64 ] ||
        lacks+="; -e 64 needs a processor with long mode: has -c $cpu one?"
      verdict "the processor triple-faulted before anything came on the" \
        "serial port, and the machine reset, which ends QEMU" \
        "(-no-reboot)$lacks"
    fi
  else
    verdict "the machine reset or shut down, which ends QEMU (-no-reboot;" \
      "status 0), before $who ended the boot"
  fi
  exit 1
fi
if [ "$core" = probe ] && [ "$status" = 35 ]; then
  verdict "the probe reported errors (${errors:-its count is missing}; each" \
    "in a \"probe: error=\" line above): QEMU exited with status 35"
elif { [ "$entry" = 32 ] || [ "$entry" = 64 ]; } && [ "$status" = 39 ]; then
  verdict "the test loader stopped (its message is above)"
elif [ -n "$good_status" ]; then
  verdict "QEMU exited with status $status; $who ends a good boot with" \
    "$good_status"
else
  verdict "QEMU exited with status $status"
fi
exit 1
