#!/usr/bin/env bash
# Compiler warnings in a build: every compile mode (host code, the 64-bit
# and 16-bit boot code, the modules) shows them, and they stop the build
# only under WARNINGS_AS_ERRORS, which CI sets, so that a compiler's false
# positive does not stop a user's build. A copy of the top-level files with
# one area of its own, whose one source warns, is enough.
#   build_warnings_test.sh <source-dir> <cmake>
set -uo pipefail
export LC_ALL=C
repo="$1"
cmake="$2"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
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
failures=0
fail() {
  echo "FAIL $1"; shift
  [ $# -eq 0 ] || tail -n 15 <<<"$1"
  failures=$((failures + 1))
}

# build <setting> <mode>: configures (with the setting) and builds one mode's
# object; its output in $out, its status in $rc.
build() {
  out="$(cd "$work" && "$cmake" -S "$src" -B "$work/build" "$1" 2>&1 &&
    "$cmake" --build "$work/build" --target "warns_$2" 2>&1)"
  rc=$?
}

for mode in "${modes[@]}"; do
  build -DWARNINGS_AS_ERRORS=OFF "$mode"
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
