#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine,
# from Debian packages only. Packages already present are skipped.
# It also adds a deb-src source for bookworm main when apt has none (the
# configure fetches zlib's source with apt-get source).
# Run as root; run by anyone else it prints what to run as root and exits
# non-zero when something is missing.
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

repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=deb-src.sh
. "$repo/scripts/deb-src.sh"
# The zlib source the configure fetches with apt-get source (fetch-zlib.sh).
ZLIB_SOURCE_VERSION="1:1.2.13.dfsg-1"

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# The configure runs apt-get source, which needs a deb-src entry for
# bookworm main and its index; neither is present on a stock machine.
need_src=0
has_deb_src || need_src=1
zlib_source_indexed() {
  apt-cache showsrc zlib 2>/dev/null | grep -qx "Version: $ZLIB_SOURCE_VERSION"
}
need_index=0
zlib_source_indexed || need_index=1

if [ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && [ $need_index -eq 0 ]; then
  echo "install-deps: everything is present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: something is missing; run this script as root, or by hand as root:" >&2
  if [ $need_src -eq 1 ]; then
    echo "  a deb-src source for $DEB_SRC_SUITE main, e.g. /etc/apt/sources.list.d/$DEB_SRC_FILE_NAME with:" >&2
    deb_src_stanza | sed 's/^/      /' >&2
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  elif [ $need_index -eq 1 ]; then
    echo "  apt-get update   (the index of zlib's source $ZLIB_SOURCE_VERSION is missing)" >&2
  fi
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ $need_src -eq 1 ]; then
  echo "install-deps: adding /etc/apt/sources.list.d/$DEB_SRC_FILE_NAME"
  deb_src_stanza > "/etc/apt/sources.list.d/$DEB_SRC_FILE_NAME"
fi
apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if ! zlib_source_indexed; then
  echo "install-deps: apt has no index of zlib's source $ZLIB_SOURCE_VERSION;" \
    "check the deb-src entries for $DEB_SRC_SUITE main" >&2
  exit 1
fi
