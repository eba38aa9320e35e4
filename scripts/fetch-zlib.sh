#!/usr/bin/env bash
# Fetches zlib's source for the image: Debian's source package zlib at
# version 1:1.2.13.dfsg-1, checks the SHA-256 of its original tarball and
# unpacks it into a cache directory (default: <repo>/.deps/zlib).
#
#   scripts/fetch-zlib.sh [cache-dir]
#
# On success the sources are in <cache-dir>/src (zlib.h, inflate.c, ...).
# Each failing step stops with a message naming the step and what to do.
set -euo pipefail

VERSION="1:1.2.13.dfsg-1"
TARBALL="zlib_1.2.13.dfsg.orig.tar.bz2"
SHA256="71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1"

repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${1:-$repo/.deps/zlib}"
src="$cache/src"
stamp="$cache/.unpacked-$SHA256"

fail() {
  echo "fetch-zlib: $1 failed: $2" >&2
  exit 1
}

if [ -f "$stamp" ] && [ -f "$src/inflate.c" ] && [ -f "$src/zlib.h" ]; then
  exit 0
fi

mkdir -p "$cache" || fail "creating $cache" "check that the directory is writable"

# shellcheck source=deb-src.sh
. "$repo/scripts/deb-src.sh"

sha_ok() {
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$SHA256" ]
}

# A tarball in the cache that does not match was put there by hand (the
# script moves only checked downloads there) or was damaged since: it is
# left as it is, and the configure stops until the user replaces or removes
# it.
if [ -f "$cache/$TARBALL" ] && ! sha_ok "$cache/$TARBALL"; then
  fail "checking the SHA-256 of $cache/$TARBALL" \
    "it is $(sha256sum "$cache/$TARBALL" | cut -d' ' -f1), not $SHA256; replace it with the verified $TARBALL, or delete it to have it fetched again, and rerun"
fi

if ! sha_ok "$cache/$TARBALL"; then
  # apt-get source needs a source entry for bookworm main; adding one is
  # install-deps.sh's job (it runs as root), never a configure's.
  if ! has_deb_src; then
    fail "finding a deb-src source for bookworm main" \
      "run 'bash scripts/install-deps.sh' as root once (it adds /etc/apt/sources.list.d/$DEB_SRC_FILE_NAME and fetches its index), or put a verified $TARBALL into $cache"
  fi

  # The download goes to a directory inside the cache, removed on exit.
  work="$(mktemp -d "$cache/download.XXXXXX")" ||
    fail "creating a download directory in $cache" "check that the directory is writable"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source --download-only "zlib=$VERSION" >&2) ||
    fail "apt-get source --download-only zlib=$VERSION" \
      "the source index may be missing or stale: run 'bash scripts/install-deps.sh' as root (it runs apt-get update), check the network, and configure again"
  [ -f "$work/$TARBALL" ] ||
    fail "locating $TARBALL" "the downloaded source package has no such tarball"
  sha_ok "$work/$TARBALL" ||
    fail "checking the SHA-256 of $TARBALL" \
      "the tarball does not match $SHA256; do not use it; check the apt source"
  mv "$work/$TARBALL" "$cache/$TARBALL"
fi

sha_ok "$cache/$TARBALL" ||
  fail "checking the SHA-256 of $TARBALL" "delete $cache and rerun"

rm -rf "$src" "$cache/unpack"
mkdir -p "$cache/unpack"
tar -xjf "$cache/$TARBALL" -C "$cache/unpack" ||
  fail "unpacking $TARBALL" "install bzip2 (scripts/install-deps.sh) and rerun"
top="$(find "$cache/unpack" -mindepth 1 -maxdepth 1 -type d | head -n1)"
[ -n "$top" ] && [ -f "$top/inflate.c" ] ||
  fail "unpacking $TARBALL" "the tarball holds no zlib source tree; delete $cache and rerun"
mv "$top" "$src"
rm -rf "$cache/unpack"
rm -f "$cache"/.unpacked-*
touch "$stamp"
echo "fetch-zlib: zlib source ready in $src" >&2
