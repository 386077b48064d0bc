#!/bin/sh
# Usage: expect_refused_arguments.sh PROGRAM [ARGUMENT...]
# Passes when PROGRAM, given exactly the arguments, exits with code 2 and
# prints its usage line.
program=$1
shift
output=$("$program" "$@" 2>&1)
code=$?
if [ "$code" -ne 2 ] || ! printf '%s\n' "$output" | grep -q '^usage: '; then
  printf 'expected a refusal (exit code 2 and a usage line), got exit code %s:\n%s\n' "$code" "$output"
  exit 1
fi
