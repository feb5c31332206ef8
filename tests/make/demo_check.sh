#!/usr/bin/env bash
# `make demo ARGS=...` from the host: absolute and relative directories with awkward
# names, bound read-only into the root; refusals of what cannot be read and of an
# unknown PYTHON. Run on the host (it enters the root through make): make demo-check
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree outside the repository whose names hold spaces, quotes, $, a leading dash.
tree="$work/a dir with 'quotes' \"and\" \$HOME"
mkdir -p "$tree/sub dir" "$work/-dash"
printf 'one\n' >"$tree/first file"
head -c 300000 /dev/urandom >"$tree/sub dir/random \`bytes\`"
printf 'x' >"$work/-dash/f"
printf 'not a directory\n' >"$work/plain file"

# expect STATUS PATTERN DESCRIPTION -- COMMAND...: COMMAND exits with STATUS (0, or
# "fail" for any other) and its output matches the extended regular expression.
expect() {
  local want=$1 pattern=$2 what=$3
  shift 4
  local output status
  output=$("$@" 2>&1)
  status=$?
  if { [ "$want" = 0 ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -eq 0 ]; } ||
     ! printf "%s" "$output" | grep -Ezq -- "$pattern"; then
    printf 'FAIL: %s (status %s)\n%s\n' "$what" "$status" "$output" >&2
    failures=$((failures + 1))
  else
    printf 'ok: %s\n' "$what"
  fi
}

quoted_tree=$(printf '%s' "$tree" | sed 's/[][\.*^$(){}+?|]/\\&/g')

expect 0 "(^|[[:cntrl:]])$quoted_tree: 2 regular files.*verified: all 2 files" \
  "an absolute directory with spaces, quotes and \$ in its name" -- \
  make -s -C "$repo" demo ARGS="$tree"
expect 0 "(^|[[:cntrl:]])$quoted_tree/sub dir: 1 regular files" \
  "a directory relative to where make was started" -- \
  bash -c 'cd "$1" && make -s -C "$2" demo ARGS="sub dir"' _ "$tree" "$repo"
expect 0 "/-dash: 1 regular files" "a relative name that starts with a dash" -- \
  bash -c 'cd "$1" && make -s -C "$2" demo ARGS=-dash' _ "$work" "$repo"
expect fail "make demo: missing: no such directory \(relative names count from " \
  "a directory that does not exist" -- \
  bash -c 'cd "$1" && make -s -C "$2" demo ARGS=missing' _ "$work" "$repo"
expect fail "make demo: .*/plain file: not a directory" "a file instead of a directory" -- \
  make -s -C "$repo" demo ARGS="$work/plain file"
expect fail "PYTHON=python3.14d \(from the command line\) is not supported" "an unknown PYTHON" -- \
  make -s -C "$repo" demo PYTHON=python3.14d
expect fail "Read-only file system" "the directory is bound read-only" -- \
  "$repo/scripts/env" --ro-bind "$tree" /mnt/palvek-demo touch /mnt/palvek-demo/new
[ ! -e "$tree/new" ] || { echo "FAIL: a file appeared in the bound directory" >&2; failures=$((failures + 1)); }

if [ $failures -ne 0 ]; then
  echo "make demo-check: $failures failed" >&2
  exit 1
fi
echo "make demo-check: all passed"
