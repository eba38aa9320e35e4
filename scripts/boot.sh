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
one's own: its KERNEL_CORE_EXIT_STATUS).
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

limit=()
[ "$timeout_s" = 0 ] || limit=(timeout --foreground "$timeout_s")
set +e
"${limit[@]}" qemu-system-x86_64 \
  -M pc,accel=tcg -nodefaults -no-reboot -display none -nic none \
  -cpu "$cpu" -m "$memory" -serial stdio \
  -device isa-debug-exit,iobase=0xf4,iosize=4 "${start[@]}"
status=$?
set -e
if [ ${#limit[@]} -gt 0 ]; then
  case $status in
    124)
      if [ -z "$good_status" ]; then
        echo "boot.sh: no exit after ${timeout_s}s; $who names no exit" \
          "status (KERNEL_CORE_EXIT_STATUS), so its boots end at the time" \
          "limit" >&2
      else
        echo "boot.sh: no exit after ${timeout_s}s (halted?)" >&2
      fi
      exit 1 ;;
    125) echo "boot.sh: timeout failed (status 125; its message is above)" >&2
         exit 1 ;;
  esac
fi
[ "$status" != "$good_status" ] || exit 0
if [ "$core" = probe ] && [ "$status" = 35 ]; then
  echo "boot.sh: the probe reported errors" >&2
elif [ "$entry" != 16 ] && [ "$status" = 39 ]; then
  echo "boot.sh: the test loader stopped (its message is above)" >&2
elif [ -n "$good_status" ]; then
  echo "boot.sh: QEMU exited with status $status; $who ends a good" \
    "boot with $good_status" >&2
else
  echo "boot.sh: QEMU exited with status $status" >&2
fi
exit 1
