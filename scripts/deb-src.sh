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
  # unless it says Enabled: no.
  [ ${#deb822[@]} -gt 0 ] &&
    awk -v suite="$DEB_SRC_SUITE" '
      function has(list, word,    n, a, k) {
        n = split(list, a, /[[:space:]]+/)
        for (k = 1; k <= n; k++) if (a[k] == word) return 1
        return 0
      }
      function stanza_end() {
        if (has(types, "deb-src") && has(suites, suite) &&
            has(comps, "main") && tolower(enabled) != "no") found = 1
        types = suites = comps = enabled = ""; field = ""
      }
      FNR == 1 { stanza_end() }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { stanza_end(); next }
      /^[^[:space:]][^:]*:/ {
        field = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1)
      }
      /^[[:space:]]/ { value = $0 }
      {
        if (field == "types") types = types " " value
        else if (field == "suites") suites = suites " " value
        else if (field == "components") comps = comps " " value
        else if (field == "enabled") { gsub(/[[:space:]]/, "", value); enabled = value }
      }
      END { stanza_end(); exit !found }' "${deb822[@]}"
}
