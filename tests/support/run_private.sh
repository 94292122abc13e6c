#!/bin/sh
# Runs one command on a desktop and in directories of its own, so that a
# ctest case of a program never meets the user's desktop, logs or support
# files, nor another case running beside it:
#
#   run_private.sh PROGRAM [ARG...]
#
# runs PROGRAM ARG... --logs DIR/logs --support DIR/support --tmp DIR/tmp
# with PLAT_DESKTOP=DIR/desktop, where DIR is a fresh temporary directory
# that is removed afterwards. PLAT_KNOBS and PLAT_DESKTOP_CONFIG pass
# through as the caller set them. Exits with the command's status.

if [ "$#" -lt 1 ]; then
  echo "usage: run_private.sh PROGRAM [ARG...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/pelio-private.XXXXXX") || exit 2
trap 'rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

PLAT_DESKTOP="$dir/desktop"
export PLAT_DESKTOP

"$@" --logs "$dir/logs" --support "$dir/support" --tmp "$dir/tmp"
status=$?
exit "$status"
