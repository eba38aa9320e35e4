#!/bin/bash
# Boot the built image under QEMU and show what the machine prints on its
# serial port. By default the firmware (SeaBIOS, QEMU's -kernel) starts the
# image's 16-bit setup; -e 32 or -e 64 has the Multiboot test loader enter
# the image's 32-bit or 64-bit entry instead, the way a boot loader does.
#
# Usage: scripts/boot.sh [-b BUILD_DIR] [-e 16|32|64] [-m MEMORY] [-c CPU]
#                        [-i INITRD] [-t SECONDS] [KERNEL COMMAND LINE...]
# Defaults: build directory ./build, the 16-bit setup, 512M, -cpu max,
# 60 seconds (-t 0: no limit), and the kernel command line
# "earlyprintk=serial".
# The probe kernel core (the build's default kernel core) ends the run
# through the debug-exit device: exit status 0 when it reported no error.
# With -e 32 or -e 64 the machine needs RAM up to the end of the image's
# buffer (16 MiB + init_size, about 25 MiB for the probe); with less the
# test loader says which memory is missing and stops.
set -euo pipefail

build=build
entry=16
memory=512M
cpu=max
initrd=
timeout_s=60
while getopts "b:e:m:c:i:t:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    e) entry=$OPTARG ;;
    m) memory=$OPTARG ;;
    c) cpu=$OPTARG ;;
    i) initrd=$OPTARG ;;
    t) timeout_s=$OPTARG ;;
    h) sed -n '2,16p' "$0"; exit 0 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
cmdline=${*:-earlyprintk=serial}

image=$build/arch/x86/boot/bootimage
loader=$build/tests/boot/boot_test_loader.elf
needed=$image
[ "$entry" = 16 ] || needed="$image $loader"
for f in $needed; do
  if [ ! -f "$f" ]; then
    echo "boot.sh: $f not found; build it first:" >&2
    echo "  cmake --build $build --target bootimage boot_test_loader" >&2
    exit 1
  fi
done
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
  *) echo "boot.sh: -e takes 16, 32 or 64" >&2; exit 2 ;;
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
case $status in
  33) exit 0 ;;                      # the probe reported no error
  35) echo "boot.sh: the probe reported errors" >&2; exit 1 ;;
  39) echo "boot.sh: the test loader stopped (its message is above)" >&2
      exit 1 ;;
  124) echo "boot.sh: no exit after ${timeout_s}s (halted?)" >&2; exit 1 ;;
  *) echo "boot.sh: QEMU exited with status $status" >&2; exit 1 ;;
esac
