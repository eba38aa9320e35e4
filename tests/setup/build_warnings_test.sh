#!/usr/bin/env bash
# Compiler warnings in a build: every compile mode (host code, the 64-bit
# and 16-bit boot code, the modules) shows them, and they stop the build
# only under WARNINGS_AS_ERRORS, which CI sets, so that a compiler's false
# positive does not stop a user's build.
# - The source tree: no CMake file sets a flag that makes warnings errors
#   outside if(WARNINGS_AS_ERRORS), and no source makes one an error with a
#   pragma. Every place that compiles or links is covered so, the clang++
#   builds and custom commands too, whatever the build type or settings.
#   Planted flags in a copy of those files show that the scan finds them.
# - The modes: a copy of the top-level files with one area of its own,
#   whose one source warns, built in each mode with the setting left at
#   its default and with it on.
#   build_warnings_test.sh <source-dir> <cmake>
set -uo pipefail
export LC_ALL=C
repo="$1"
cmake="$2"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $1"; shift
  [ $# -eq 0 ] || tail -n 15 <<<"$1"
  failures=$((failures + 1))
}

# scanned_files <dir>: the files of the source tree that set compile or link
# flags (CMake files, presets) or may hold a diagnostic pragma (sources),
# relative to <dir>. Build trees (a CMakeCache.txt at the top) and hidden
# directories (.git, the zlib cache .deps) are left out.
scanned_files() {
  (cd "$1" && find . -mindepth 1 \( -name '.*' -o -type d \
    -exec test -e '{}/CMakeCache.txt' \; \) -prune -o -type f \( \
    -name CMakeLists.txt -o -name '*.cmake' -o -name '*.cmake.in' \
    -o -name 'CMake*Presets.json' -o -name '*.c' -o -name '*.cc' \
    -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.S' \
    -o -name '*.inc' \) -print | sed 's|^\./||' | sort)
}

# scan <dir>: prints "switched FILE:LINE: TEXT" for each flag that makes
# warnings errors in the true branch of if(WARNINGS_AS_ERRORS) and
# "unswitched FILE:LINE: TEXT" for each one anywhere else; the flags of
# GCC, Clang, the assembler, ld, lld-link and CMake's own properties
# (COMPILE_WARNING_AS_ERROR, LINK_WARNING_AS_ERROR), with comments left
# out. A condition that is not the bare setting (NOT, OR, an else branch, a
# generator expression) does not count as the switch.
scan() {
  local -a cmake_files=() sources=()
  local f
  while IFS= read -r f; do
    case $f in
      *.c | *.cc | *.cpp | *.h | *.hpp | *.S | *.inc) sources+=("$f") ;;
      *) cmake_files+=("$f") ;;
    esac
  done < <(scanned_files "$1")
  (
    cd "$1" || exit 1
    [ ${#cmake_files[@]} -eq 0 ] || awk '
      # The line without its comments (# to the end of the line, #[[...]]
      # across lines), the state of a quoted argument carried along.
      function code_of(s,    out, i, c, j, rest) {
        out = ""
        for (i = 1; i <= length(s); i++) {
          if (bracket != "") {
            rest = substr(s, i)
            j = index(rest, bracket)
            if (j == 0) return out
            i += j + length(bracket) - 2
            bracket = ""
            continue
          }
          c = substr(s, i, 1)
          if (quoted) {
            out = out c
            if (c == "\\") { i++; out = out substr(s, i, 1) }
            else if (c == "\"") quoted = 0
            continue
          }
          if (c == "\"") { quoted = 1; out = out c; continue }
          if (c == "#") {
            if (match(substr(s, i + 1), /^\[=*\[/)) {
              bracket = "]" substr(s, i + 2, RLENGTH - 2) "]"
              i += RLENGTH
              continue
            }
            return out
          }
          out = out c
        }
        return out
      }
      # Where the condition begun by "(" closes in s at paren depth d, or 0.
      function close_at(s,    i, c) {
        for (i = 1; i <= length(s); i++) {
          c = substr(s, i, 1)
          if (c == "(") d++
          else if (c == ")" && --d == 0) return i
        }
        return 0
      }
      function condition_done(    k, bare, is_switch) {
        bare = cond
        gsub(/[ \t]+/, "", bare)
        is_switch = bare == "WARNINGS_AS_ERRORS" || bare == "${WARNINGS_AS_ERRORS}"
        if (kw == "if") on[++depth] = is_switch
        else if (depth > 0) on[depth] = is_switch
        in_cond = 0
      }
      function switched(    k) {
        for (k = 1; k <= depth; k++) if (on[k]) return 1
        return 0
      }
      FNR == 1 { depth = 0; quoted = 0; bracket = ""; in_cond = 0 }
      {
        code = code_of($0)
        if (in_cond) {
          # The rest of a condition over several lines.
          j = close_at(code)
          cond = cond " " (j ? substr(code, 1, j - 1) : code)
          if (j) condition_done()
          next
        }
        if (match(tolower(code), /^[ \t]*(if|elseif|else|endif)[ \t]*\(/)) {
          kw = tolower(substr(code, RSTART, RLENGTH))
          gsub(/[ \t(]/, "", kw)
          rest = substr(code, RSTART + RLENGTH)
          if (kw == "endif") { if (depth > 0) depth--; next }
          if (kw == "else") { if (depth > 0) on[depth] = 0; next }
          # if / elseif: the condition up to its closing parenthesis.
          d = 1
          j = close_at(rest)
          cond = j ? substr(rest, 1, j - 1) : rest
          in_cond = 1
          if (j) condition_done()
          next
        }
        if (code ~ /-Werror|-pedantic-errors|fatal-warnings|WARNING_AS_ERROR/ ||
            code ~ /(^|[^A-Za-z0-9_.\/-])[\/-]WX([^A-Za-z0-9_]|$)/) {
          line = $0
          sub(/^[ \t]+/, "", line)
          print (switched() ? "switched " : "unswitched ") FILENAME ":" FNR ": " line
        }
      }' "${cmake_files[@]}"
    # A pragma makes a warning an error in every build.
    [ ${#sources[@]} -eq 0 ] ||
      grep -nE '(pragma|_Pragma).*diagnostic[[:space:]]+error' \
        "${sources[@]}" /dev/null | sed 's/^/unswitched /'
  )
}

# The tree as it stands: the switch itself and nothing else.
found="$(scan "$repo")"
if grep -q '^unswitched ' <<<"$found"; then
  fail "a flag makes warnings errors outside if(WARNINGS_AS_ERRORS) (in every build, a user's too): $(grep '^unswitched ' <<<"$found" | sed 's/^unswitched //')"
elif ! grep -q '^switched cmake/Modes.cmake:' <<<"$found"; then
  fail "the scan did not find the switch's own -Werror in cmake/Modes.cmake" "$found"
else
  echo "ok   tree: warnings are made errors only under if(WARNINGS_AS_ERRORS)"
fi

# Flags planted in a copy of the scanned files: each is found where it was
# put. plant <name> <file> <sed script>
copy="$work/copy"
mkdir -p "$copy"
(cd "$repo" && scanned_files . | xargs -d '\n' cp --parents -t "$copy") ||
  fail "could not copy the scanned files"
plant() {
  local name="$1" file="$2" script="$3" out
  if [ ! -f "$copy/$file" ]; then
    fail "$name: $file is not in the tree"; return
  fi
  cp "$copy/$file" "$work/saved"
  sed -i "$script" "$copy/$file"
  if cmp -s "$copy/$file" "$work/saved"; then
    fail "$name: the sed script changed nothing in $file"
  else
    out="$(scan "$copy")"
    if grep -q "^unswitched $file:" <<<"$out"; then
      echo "ok   $name: found in $file"
    else
      fail "$name: the flag planted in $file went unnoticed" "$out"
    fi
  fi
  cp "$work/saved" "$copy/$file"
}
plant fuzzer_clang_build tests/fuzz/CMakeLists.txt \
  's/${PROJECT_WARNINGS}/-Wall -Wextra -Werror/'
plant efi_app_clang_build tests/boot_uefi/CMakeLists.txt \
  's/${PROJECT_WARNINGS}/-Wall -Wextra -Werror/'
plant efi_app_lld_link tests/boot_uefi/CMakeLists.txt 's|/nologo|/nologo /WX|'
plant one_warning_of_an_area drivers/net/CMakeLists.txt \
  '$a add_compile_options(-Werror=unused-parameter)'
plant module_link cmake/KernelModule.cmake \
  's|${CMAKE_LINKER} -r|${CMAKE_LINKER} --fatal-warnings -r|'
plant cmake_property CMakeLists.txt '$a set(CMAKE_COMPILE_WARNING_AS_ERROR ON)'
plant after_the_switch cmake/Modes.cmake \
  '$a list(APPEND PROJECT_WARNINGS -pedantic-errors)'
plant in_the_switch_else_branch cmake/Modes.cmake \
  '0,/^endif()/s//else()\n  list(APPEND PROJECT_WARNINGS -Werror)\nendif()/'
plant switch_with_another_condition tools/CMakeLists.txt \
  '$a if(WARNINGS_AS_ERRORS OR\n   CMAKE_BUILD_TYPE STREQUAL Release)\n  add_compile_options(-Werror)\nendif()'
plant pragma_in_a_source tests/unit/uefi_stub/libc_oracle.cpp \
  's/diagnostic ignored "-Wformat-nonliteral"/diagnostic error "-Wformat-nonliteral"/'

# The modes, built.
src="$work/src"
mkdir -p "$src/tools"
cp "$repo/CMakeLists.txt" "$src/"
cp -r "$repo/cmake" "$src/"
modes=(host boot64 boot16 module)
echo 'int warns(int unused) { return 0; }' >"$src/tools/warns.cpp"
for mode in "${modes[@]}"; do
  echo "add_library(warns_$mode OBJECT warns.cpp)"
  echo "target_link_libraries(warns_$mode PRIVATE mode_$mode)"
done >"$src/tools/CMakeLists.txt"

# build <setting> <mode>: configures (with the setting) and builds one mode's
# object; its output in $out, its status in $rc.
build() {
  out="$(cd "$work" && "$cmake" -S "$src" -B "$work/build" "$1" 2>&1 &&
    "$cmake" --build "$work/build" --target "warns_$2" 2>&1)"
  rc=$?
}

for mode in "${modes[@]}"; do
  # -U: the setting as a user's build has it, the option's default.
  build -UWARNINGS_AS_ERRORS "$mode"
  if [ $rc -ne 0 ]; then
    fail "$mode: a warning stopped the build without WARNINGS_AS_ERRORS" "$out"
  elif ! grep -q "warning: unused parameter" <<<"$out"; then
    fail "$mode: the build did not show the warning" "$out"
  else
    echo "ok   $mode: warning shown, build went on"
  fi
  build -DWARNINGS_AS_ERRORS=ON "$mode"
  if [ $rc -eq 0 ]; then
    fail "$mode: the warning did not stop the build under WARNINGS_AS_ERRORS" "$out"
  elif ! grep -q "error: unused parameter" <<<"$out"; then
    fail "$mode: the build stopped, but not at the warning" "$out"
  else
    echo "ok   $mode: warning stopped the build under WARNINGS_AS_ERRORS"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
