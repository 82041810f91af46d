#!/bin/bash
# The bash completion written at build time completes what the program
# parses: option names with one or two dashes, the values of -output (also
# after "="), file names after -input, nothing for other values, and nothing
# once the targets have begun. Each case is the words of a command line, the
# last one being completed, and the completions expected, sorted.
set -u
completion=$(realpath "$1") || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/targets.txt" "$scratch/targets-b.txt" "$scratch/other.txt"
cd "$scratch" || exit 1
# shellcheck source=/dev/null
source "$completion" || exit 1

failures=0
check() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _virelle_scanner virelle-scanner "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ *$//')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: ${COMP_WORDS[*]}|: expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}

check "-output" virelle-scanner -out
check "--concurrency" virelle-scanner --conc
check "-feasible-only" virelle-scanner -allow-private -fea
check "json jsonl" virelle-scanner -output j
check "csv" virelle-scanner -output = c
check "csv json jsonl table" virelle-scanner --output ""
check "firefox" virelle-scanner -client f
check "chrome firefox safari" virelle-scanner --client ""
check "targets-b.txt targets.txt" virelle-scanner -input tar
check "other.txt" virelle-scanner -feasible-only --input = o
check "" virelle-scanner -concurrency ""
check "-indent -input -inspect" virelle-scanner -concurrency 8 -in
check "" virelle-scanner www.example.test -out
check "" virelle-scanner -- -out
exit $((failures > 0))
