# Sourced by install-deps.sh and fetch-zlib.sh: whether apt has a source
# entry for bookworm main, which `apt-get source` needs to fetch zlib.
#
#   has_deb_src [apt-dir]     exit 0 when one exists (apt-dir: where apt's
#                             configuration says, normally /etc/apt)
#
# apt reads <apt-dir>/sources.list (one-line entries) and the *.list and
# *.sources (deb822 stanzas) files of <apt-dir>/sources.list.d; any of them
# may be missing (Debian 12 ships only sources.list.d/debian.sources).

DEB_SRC_SUITE="bookworm"
DEB_SRC_FILE_NAME="bookworm-src.sources"

# The deb822 stanza install-deps.sh writes when there is no source entry.
deb_src_stanza() {
  cat <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $DEB_SRC_SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
}

has_deb_src() {
  local list parts f L P
  local -a one_line=() deb822=()
  if [ $# -gt 0 ]; then
    list="$1/sources.list" parts="$1/sources.list.d"
  else
    # Where apt itself looks (APT_CONFIG and Dir::Etc may move it).
    L=/etc/apt/sources.list P=/etc/apt/sources.list.d
    eval "$(apt-config shell L Dir::Etc::sourcelist/f \
      P Dir::Etc::sourceparts/d 2>/dev/null)"
    list="$L" parts="${P%/}"
  fi
  [ -f "$list" ] && one_line+=("$list")
  for f in "$parts"/*.list; do
    [ -f "$f" ] && one_line+=("$f")
  done
  for f in "$parts"/*.sources; do
    [ -f "$f" ] && deb822+=("$f")
  done

  # One-line form: deb-src [options] uri suite component...
  if [ ${#one_line[@]} -gt 0 ] &&
    awk -v suite="$DEB_SRC_SUITE" '
      { sub(/#.*/, "") }
      $1 == "deb-src" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) != suite) next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { found = 1; exit }
      }
      END { exit !found }' "${one_line[@]}"; then
    return 0
  fi

  # deb822 form: a stanza (paragraphs split by blank lines) whose Types hold
  # deb-src, whose Suites hold the suite and whose Components hold main,
  # unless its Enabled field is false as apt reads a boolean: in any case,
  # the words no, false, off, without and disable are false and yes, true,
  # on, with and enable true; otherwise a whole number as strtol reads it
  # (0x for hex, a leading 0 for octal, a sign), kept to the low 32 bits as
  # apt keeps it to an int, is false at 0; anything else, or an empty field,
  # leaves the stanza enabled.
  [ ${#deb822[@]} -gt 0 ] &&
    awk -v suite="$DEB_SRC_SUITE" '
      function has(list, word,    n, a, k) {
        n = split(list, a, /[[:space:]]+/)
        for (k = 1; k <= n; k++) if (a[k] == word) return 1
        return 0
      }
      function apt_true(v,    sign, digits, base, lim, m, i) {
        # apt skips the blanks before the value and each line break that a
        # space continues, and the white space after it; strtol skips any
        # white space before a number.
        v = tolower(v)
        sub(/^[ \t]*(\n [ \t]*)*/, "", v)
        sub(/[[:space:]]+$/, "", v)
        if (v ~ /^(no|false|off|without|disable)$/) return 0
        if (v ~ /^(yes|true|on|with|enable)$/) return 1
        sub(/^[[:space:]]+/, "", v)
        sign = 1
        if (v ~ /^[-+]/) { if (v ~ /^-/) sign = -1; v = substr(v, 2) }
        if (v ~ /^0x[0-9a-f]+$/) {
          base = 16; digits = substr(v, 3)
          lim = sign > 0 ? "7fffffffffffffff" : "8000000000000000"
        } else if (v ~ /^0[0-7]*$/) {
          base = 8; digits = v
          lim = sign > 0 ? "777777777777777777777" : "1000000000000000000000"
        } else if (v ~ /^[1-9][0-9]*$/) {
          base = 10; digits = v
          lim = sign > 0 ? "9223372036854775807" : "9223372036854775808"
        } else return 1
        sub(/^0+/, "", digits)
        # Past the range of a long, strtol gives LONG_MAX (an int of -1:
        # true) or LONG_MIN (an int of 0: false).
        if (length(digits) > length(lim) ||
            (length(digits) == length(lim) && digits "" > lim "")) return sign > 0
        m = 0
        for (i = 1; i <= length(digits); i++)
          m = (m * base + index("0123456789abcdef", substr(digits, i, 1)) - 1) % 4294967296
        return m != 0
      }
      function stanza_end() {
        if (has(types, "deb-src") && has(suites, suite) &&
            has(comps, "main") && apt_true(enabled)) found = 1
        types = suites = comps = enabled = ""; field = ""
      }
      FNR == 1 { stanza_end() }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { stanza_end(); next }
      /^[^[:space:]][^:]*:/ {
        field = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1); first = 1
      }
      /^[[:space:]]/ { value = $0; first = 0 }
      {
        if (field == "types") types = types " " value
        else if (field == "suites") suites = suites " " value
        else if (field == "components") comps = comps " " value
        # (A repeated Enabled field: the last one counts, as in apt.)
        else if (field == "enabled") enabled = first ? value : enabled "\n" value
      }
      END { stanza_end(); exit !found }' "${deb822[@]}"
}
