#!/bin/sh
# Runs a command and checks both its exit status and its output (standard
# output and error together), which ctest's own properties cannot do at
# once:
#
#   expect_output.sh STATUS [PATTERN...] -- COMMAND [ARG...]
#
# Every PATTERN (an extended regular expression) must match some line; a
# PATTERN written with a leading "!" must match none. A sanitizer's report
# fails every case, since a failure case expects a non-zero status anyway.
# The output is copied to our standard output so that a failed case shows
# what the program said.

if [ "$#" -lt 3 ]; then
  echo "usage: expect_output.sh STATUS [PATTERN...] -- COMMAND [ARG...]" >&2
  exit 2
fi
want=$1
shift
patterns=$(mktemp) || exit 2
out=$(mktemp) || exit 2
trap 'rm -f "$patterns" "$out"' EXIT
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  printf '%s\n' "$1" >>"$patterns"
  shift
done
if [ "$#" -lt 2 ]; then
  echo "expect_output.sh: no command after --" >&2
  exit 2
fi
shift

"$@" >"$out" 2>&1
status=$?
cat "$out"

failed=0
if [ "$status" -ne "$want" ]; then
  echo "expect_output.sh: exit status $status, expected $want"
  failed=1
fi
if grep -Eq -e "(Address|Thread|UndefinedBehavior|Leak)Sanitizer|runtime error:" "$out"; then
  echo "expect_output.sh: a sanitizer reported"
  failed=1
fi
while IFS= read -r pattern; do
  case $pattern in
    !*)
      if grep -Eq -e "${pattern#!}" "$out"; then
        echo "expect_output.sh: a line matches $pattern"
        failed=1
      fi ;;
    *)
      if ! grep -Eq -e "$pattern" "$out"; then
        echo "expect_output.sh: no line matches $pattern"
        failed=1
      fi ;;
  esac
done <"$patterns"
exit "$failed"
