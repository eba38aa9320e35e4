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
The kernel core ends the run through the debug-exit device: exit status 0
when QEMU exits with the status the build directory gives for a good boot
(the probe kernel core, the build's default: 33, no error found; a core of
one's own: its KERNEL_CORE_EXIT_STATUS), 1 for any other end (2: a bad
option). When the image stops with its fatal "Unable to boot ..." or
"... -- System halted" line, the run ends at once. One line on stderr ends
each run: a good boot, the errors the probe found, the line the image
stopped with, the time limit, or QEMU's other exit status.
With -e 32 or -e 64 the machine needs RAM up to the end of the image's
buffer (16 MiB + init_size, about 25 MiB for the probe); with less the
test loader says which memory is missing and stops.
USAGE
}

build=build
entry=16
memory=512M
cpu=max
initrd=
timeout_s=60
# With "-:" getopts hands a long option over as "-" with its name as the
# argument; --help is the only one.
while getopts "b:e:m:c:i:t:h-:" opt; do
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
         *) echo "boot.sh: unknown option --$OPTARG" >&2; usage >&2; exit 2 ;;
       esac ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
cmdline=${*:-console=ttyS0 earlyprintk=serial}

case $entry in
  16|32|64) ;;
  *) echo "boot.sh: -e takes 16, 32 or 64" >&2; exit 2 ;;
esac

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
    echo "boot.sh: $f not found; configure and build it first:" >&2
    printf '  cmake -S %q -B %q && cmake --build %q --target %s\n' \
      "$source_dir" "$build" "$build" "$targets" >&2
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
        *,*) echo "boot.sh: paths must not contain commas" >&2; exit 2 ;;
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
# output fit in the pipe).
set +e
run=$(mktemp -d "${TMPDIR:-/tmp}/boot.sh.XXXXXX") || exit 1
trap 'rm -rf "$run"' EXIT
log=$run/serial
: >"$log"
mkfifo "$run/monitor.in" "$run/monitor.out" || exit 1
exec {monitor}<>"$run/monitor.in"
limit=()
[ "$timeout_s" = 0 ] || limit=(timeout --foreground "$timeout_s")
# (Commas in a QEMU option's value are written twice.)
"${limit[@]}" qemu-system-x86_64 \
  -M pc,accel=tcg -nodefaults -no-reboot -display none -nic none \
  -cpu "$cpu" -m "$memory" \
  -chardev "stdio,id=serial0,logfile=${log//,/,,}" -serial chardev:serial0 \
  -chardev "pipe,id=monitor0,path=${run//,/,,}/monitor" -mon monitor0 \
  -device isa-debug-exit,iobase=0xf4,iosize=4 "${start[@]}" <&0 &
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
# A halt that came as the time limit struck.
if [ -z "$halt" ] && [ ${#limit[@]} -gt 0 ] && [ "$status" = 124 ]; then
  halt=$(halt_line)
fi

# One line ends the run: how it went. The serial output's last line, where
# it has no line end (" -- System halted" has none), is ended first.
[ ! -s "$log" ] || [ -z "$(tail -c 1 "$log")" ] || echo
verdict() {
  echo "boot.sh: $*" >&2
}
if [ -n "$halt" ]; then
  verdict "the image stopped: \"$halt\""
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
