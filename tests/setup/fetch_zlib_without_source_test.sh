#!/usr/bin/env bash
# scripts/fetch-zlib.sh on a machine whose apt has no deb-src entry (apt's
# configuration pointed at a stock Debian 12 source list): it stops with a
# message that names install-deps.sh, and writes nothing but its cache.
#   fetch_zlib_without_source_test.sh <source-dir>
set -uo pipefail
repo="$1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc/sources.list.d" "$work/etc/apt.conf.d" "$work/cache"
cat > "$work/etc/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
printf 'Dir::Etc "%s";\n' "$work/etc" > "$work/apt.conf"
before="$(cd "$work/etc" && find . -printf '%p %s %T@\n' | sort)"

out="$(APT_CONFIG="$work/apt.conf" bash "$repo/scripts/fetch-zlib.sh" "$work/cache" 2>&1)"
rc=$?
failures=0
fail() { echo "FAIL: $1"; echo "$out"; failures=$((failures + 1)); }

[ $rc -ne 0 ] || fail "fetch-zlib.sh succeeded without a source"
grep -qF "finding a deb-src source for bookworm main failed" <<<"$out" ||
  fail "the message does not name the failed step"
grep -qF "scripts/install-deps.sh" <<<"$out" ||
  fail "the message does not say to run scripts/install-deps.sh"
after="$(cd "$work/etc" && find . -printf '%p %s %T@\n' | sort)"
[ "$before" = "$after" ] || fail "apt's source directory was changed"
left="$(cd "$work/cache" && find . -mindepth 1)"
[ -z "$left" ] || fail "the cache holds leftovers: $left"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
