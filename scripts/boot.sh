#!/bin/bash
# Boot the built image under QEMU and show what the machine prints on its
# serial port. By default the firmware (SeaBIOS, QEMU's -kernel) starts the
# image's 16-bit setup; -e 32 or -e 64 has the Multiboot test loader enter
# the image's 32-bit or 64-bit entry instead, the way a boot loader does.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/boot.sh [-b BUILD_DIR] [-e 16|32|64] [-m MEMORY] [-c CPU]
                       [-i INITRD] [-t SECONDS] [KERNEL COMMAND LINE...]
       scripts/boot.sh -h | --help
Defaults: build directory ./build, the 16-bit setup, 512M, -cpu max,
60 seconds (-t 0: no limit), and the kernel command line
"console=ttyS0 earlyprintk=serial".
MEMORY is QEMU's -m size: a whole number of MiB (1024), or a number with
a decimal fraction if wanted and a suffix K, M, G or T in either case
(512M, 1.5g), below 2^64 bytes. SECONDS is a whole number from 1 to 86400
(a day), or 0.
The kernel core ends the run through the debug-exit device: exit status 0
when QEMU exits with the status the build directory gives for a good boot
(the probe kernel core, the build's default: 33, no error found; a core of
one's own: its KERNEL_CORE_EXIT_STATUS), 1 for any other end (2: a bad
option or value). When the image stops with its fatal "Unable to boot ..."
or "... -- System halted" line, the run ends at once. One line on stderr
ends each run: a good boot, the errors the probe found, the line the image
stopped with, the time limit, QEMU's refusal of the machine it was given
(a CPU model it lacks, memory it cannot set up: its message comes first),
QEMU's other exit status, or the bad option.
With -e 32 or -e 64 the machine needs RAM up to the end of the image's
buffer (16 MiB + init_size, about 25 MiB for the probe); with less the
test loader says which memory is missing and stops.
USAGE
}

# The line that ends each run, on stderr.
verdict() {
  echo "boot.sh: $*" >&2
}
# A bad option: the usage, then the verdict that names it.
refuse() {
  usage >&2
  verdict "$@"
  exit 2
}

build=build
entry=16
memory=512M
cpu=max
initrd=
timeout_s=60
# With "-:" getopts hands a long option over as "-" with its name as the
# argument; --help is the only one. The leading ":" leaves the messages of
# an unknown option or a missing value to this script.
while getopts ":b:e:m:c:i:t:h-:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    e) entry=$OPTARG ;;
    m) memory=$OPTARG ;;
    c) cpu=$OPTARG ;;
    i) initrd=$OPTARG ;;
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
  16|32|64) ;;
  *) verdict "-e takes 16, 32 or 64"; exit 2 ;;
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
# unit's power of two).
memory_ok=
if [[ $memory =~ ^0*([0-9]{1,17})(\.[0-9]*)?([kKmMgGtT]?)$ ]] &&
  [[ -z ${BASH_REMATCH[2]} || -n ${BASH_REMATCH[3]} ]]; then
  whole=${BASH_REMATCH[1]}
  case ${BASH_REMATCH[3]} in
    k|K) bits=54 ;;
    ''|m|M) bits=44 ;;
    g|G) bits=34 ;;
    t|T) bits=24 ;;
  esac
  ((10#$whole < 1 << bits)) && memory_ok=1
fi
if [ -z "$memory_ok" ]; then
  verdict "-m takes QEMU's size: a whole number of MiB, or a number with" \
    "K, M, G or T (512M, 1.5G), below 2^64 bytes, not \"$memory\""
  exit 2
fi

image=$build/arch/x86/boot/bootimage
# Written by the configure: the core the image carries and the status of a
# good boot.
core_facts=$build/arch/x86/boot/bootimage.kernel_core
loader=$build/tests/boot/boot_test_loader.elf
needed=("$image" "$core_facts")
targets=bootimage
if [ "$entry" != 16 ]; then
  needed+=("$loader")
  targets+=" boot_test_loader"
fi
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$source_dir" != "$PWD" ] || source_dir=.
for f in "${needed[@]}"; do
  if [ ! -f "$f" ]; then
    verdict "$f not found; configure and build it first: $(printf \
      'cmake -S %q -B %q && cmake --build %q --target %s' \
      "$source_dir" "$build" "$build" "$targets")"
    exit 1
  fi
done
core='' good_status=''
while IFS= read -r line; do
  case $line in
    core=*) core=${line#core=} ;;
    exit_status=*) good_status=${line#exit_status=} ;;
  esac
done <"$core_facts"
if [ "$core" = probe ]; then
  who="the probe kernel core"
else
  who="the kernel core $core"
fi
case $entry in
  16)
    start=(-kernel "$image" -append "$cmdline")
    [ -z "$initrd" ] || start+=(-initrd "$initrd")
    ;;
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
esac

# The serial port goes to stdout and to a log, which is watched for the
# line the image stops with. The monitor's pipes take the quit that ends
# QEMU quietly then (QEMU opens them to read and write, and so does this
# script its input, so that no open or write waits; QEMU's few bytes of
# output fit in the pipe). QEMU's stderr reaches stderr through tee, which
# keeps a copy: what QEMU said when it refused the machine.
set +e
if ! run=$(mktemp -d "${TMPDIR:-/tmp}/boot.sh.XXXXXX"); then
  verdict "cannot make a temporary directory in ${TMPDIR:-/tmp}"
  exit 1
fi
trap 'rm -rf "$run"' EXIT
log=$run/serial
: >"$log"
if ! mkfifo "$run/monitor.in" "$run/monitor.out" "$run/qemu.stderr"; then
  verdict "cannot make the pipes for QEMU in $run"
  exit 1
fi
exec {monitor}<>"$run/monitor.in"
tee "$run/qemu.err" <"$run/qemu.stderr" >&2 &
stderr_copy=$!
limit=()
[ "$timeout_s" = 0 ] || limit=(timeout --foreground "$timeout_s")
# (Commas in a QEMU option's value are written twice.)
"${limit[@]}" qemu-system-x86_64 \
  -M pc,accel=tcg -nodefaults -no-reboot -display none -nic none \
  -cpu "$cpu" -m "$memory" \
  -chardev "stdio,id=serial0,logfile=${log//,/,,}" -serial chardev:serial0 \
  -chardev "pipe,id=monitor0,path=${run//,/,,}/monitor" -mon monitor0 \
  -device isa-debug-exit,iobase=0xf4,iosize=4 "${start[@]}" <&0 \
  2>"$run/qemu.stderr" &
qemu=$!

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

halt=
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
status=$?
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
if [ "$core" = probe ] && [ "$status" = 35 ]; then
  verdict "the probe reported errors (${errors:-its count is missing}; each" \
    "in a \"probe: error=\" line above): QEMU exited with status 35"
elif [ "$entry" != 16 ] && [ "$status" = 39 ]; then
  verdict "the test loader stopped (its message is above)"
elif [ -n "$good_status" ]; then
  verdict "QEMU exited with status $status; $who ends a good boot with" \
    "$good_status"
else
  verdict "QEMU exited with status $status"
fi
exit 1
