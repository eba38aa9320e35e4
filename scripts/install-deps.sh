#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine,
# from Debian packages only. Packages already present are skipped.
# Run as root; run by anyone else it prints the command that installs what is
# missing and exits non-zero when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ gcc binutils cmake ninja-build make pkg-config
  clang libclang-rt-14-dev lld clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev openssl
  qemu-system-x86 qemu-utils ovmf ovmf-ia32 seabios
  swtpm swtpm-tools
  mtools dosfstools
  sbsigntool osslsigncode
  kmod
  libzydis-dev libunicorn-dev
  python3
  dpkg-dev bzip2 xz-utils ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
