#!/usr/bin/env bash
# The deb-src search of scripts/deb-src.sh over apt source directories laid
# out as Debian 12 and older systems lay them out.
set -uo pipefail
. "$1/scripts/deb-src.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

stock_sources='Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
'

# case_ <name> found|none <file>=<contents>...
case_() {
  local name="$1" want="$2" dir="$work/$1" got
  shift 2
  mkdir -p "$dir/sources.list.d"
  for spec in "$@"; do
    printf '%s' "${spec#*=}" > "$dir/${spec%%=*}"
  done
  if has_deb_src "$dir"; then got=found; else got=none; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: the search says $got, expected $want"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ stock_debian12_without_src none "sources.list.d/debian.sources=$stock_sources"
case_ deb822_src_stanza found "sources.list.d/debian.sources=$stock_sources" \
  "sources.list.d/bookworm-src.sources=$(deb_src_stanza)"
case_ deb822_src_in_the_same_file found \
  "sources.list.d/debian.sources=${stock_sources/Types: deb/Types: deb deb-src}"
case_ deb822_src_of_another_suite none "sources.list.d/debian.sources=$stock_sources" \
  "sources.list.d/x.sources=Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
"
case_ deb822_src_without_main none "sources.list.d/x.sources=Types: deb-src
Suites: bookworm
Components: contrib non-free
"
case_ deb822_src_disabled none "sources.list.d/x.sources=$(deb_src_stanza)
Enabled: no
"
# Enabled read as apt reads a boolean (each row as apt-get indextargets
# lists it): words in any case, whole numbers as strtol reads them, kept to
# an int; what apt does not know leaves the stanza enabled. Past a long's
# range (2^63 up, below -2^63, in each base) strtol's LONG_MAX is an int of
# -1, true, and its LONG_MIN an int of 0, false, whatever the low bits of
# the number written.
for row in false:none Off:none FALSE:none without:none disable:none 0:none \
  0x0:none -00:none 4294967296:none ' no :none' \
  yes:found True:found ON:found with:found enable:found 1:found \
  4294967295:found 08:found disabled:found 'no # off:found' :found \
  9223372036854775807:found 9223372036854775808:found \
  -9223372036854775808:none -9223372036854775809:none \
  18446744073709551615:found 18446744073709551616:found \
  0x8000000000000000:found -0x8000000000000001:none \
  01000000000000000000000:found -01000000000000000000001:none; do
  case_ "deb822_src_enabled_${row%:*}" "${row##*:}" \
    "sources.list.d/x.sources=$(deb_src_stanza)
Enabled: ${row%:*}
"
done
case_ deb822_src_enabled_twice_last_counts none "sources.list.d/x.sources=$(deb_src_stanza)
Enabled: yes
Enabled: no
"
case_ deb822_src_enabled_lowercase_field none "sources.list.d/x.sources=$(deb_src_stanza)
enabled: off
"
case_ deb822_src_commented_out none "sources.list.d/x.sources=# Types: deb-src
# Suites: bookworm
# Components: main
"
case_ deb822_fields_split_across_stanzas none "sources.list.d/x.sources=Types: deb-src
Suites: trixie
Components: contrib

Types: deb
Suites: bookworm
Components: main
"
case_ deb822_src_in_a_file_apt_ignores none \
  "sources.list.d/x.sources.disabled=$(deb_src_stanza)"
case_ one_line_src_without_sources_list found \
  "sources.list.d/src.list=deb-src http://deb.debian.org/debian bookworm main"
case_ one_line_src_in_sources_list found \
  "sources.list=deb http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main contrib
"
case_ one_line_src_commented_out none \
  "sources.list=# deb-src http://deb.debian.org/debian bookworm main"
case_ one_line_src_of_updates_only none \
  "sources.list=deb-src http://deb.debian.org/debian bookworm-updates main"
case_ empty_apt_directory none

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
