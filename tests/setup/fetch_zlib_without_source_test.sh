#!/usr/bin/env bash
# scripts/fetch-zlib.sh on a machine whose apt has no deb-src entry (apt's
# configuration pointed at a stock Debian 12 source list): it stops with a
# message that names install-deps.sh, and writes nothing but its cache. A
# tarball put into the cache by hand that does not match is named with both
# checksums and left where it is.
#   fetch_zlib_without_source_test.sh <source-dir>
set -uo pipefail
repo="$1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc/sources.list.d" "$work/etc/apt.conf.d"
cat > "$work/etc/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
printf 'Dir::Etc "%s";\n' "$work/etc" > "$work/apt.conf"
before="$(cd "$work/etc" && find . -printf '%p %s %T@\n' | sort)"
tarball=zlib_1.2.13.dfsg.orig.tar.bz2
expected=71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
failures=0

# run_case <name> <cache-dir>: fetch-zlib.sh into the cache, into $out.
run_case() {
  name="$1"
  out="$(APT_CONFIG="$work/apt.conf" bash "$repo/scripts/fetch-zlib.sh" "$2" 2>&1)"
  rc=$?
  [ $rc -ne 0 ] || fail "fetch-zlib.sh succeeded without a source"
  after="$(cd "$work/etc" && find . -printf '%p %s %T@\n' | sort)"
  [ "$before" = "$after" ] || fail "apt's source directory was changed"
}
fail() { echo "FAIL $name: $1"; echo "$out"; failures=$((failures + 1)); }
says() { grep -qF -- "$1" <<<"$out" || fail "the message does not say \"$1\""; }

mkdir "$work/empty"
run_case empty_cache "$work/empty"
says "finding a deb-src source for bookworm main failed"
says "scripts/install-deps.sh"
left="$(cd "$work/empty" && find . -mindepth 1)"
[ -z "$left" ] || fail "the cache holds leftovers: $left"

mkdir "$work/wrong"
echo "not zlib" > "$work/wrong/$tarball"
wrong_sha="$(sha256sum "$work/wrong/$tarball" | cut -d' ' -f1)"
run_case wrong_tarball_in_the_cache "$work/wrong"
says "checking the SHA-256 of $work/wrong/$tarball failed"
says "it is $wrong_sha, not $expected"
[ "$(cat "$work/wrong/$tarball" 2>/dev/null)" = "not zlib" ] ||
  fail "the tarball was not left as it was"
left="$(cd "$work/wrong" && find . -mindepth 1)"
[ "$left" = "./$tarball" ] || fail "the cache holds more than the tarball: $left"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
