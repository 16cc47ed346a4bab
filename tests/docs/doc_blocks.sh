#!/bin/sh
# Prints the fenced blocks of a Markdown document whose info string is exactly TAG ("sh" for
# the commands a test runs), in order, or only the INDEX-th of them (counting from 1).
#
#   tests/docs/doc_blocks.sh DOC TAG [INDEX]
set -eu
[ $# -ge 2 ] || { echo "usage: doc_blocks.sh DOC TAG [INDEX]" >&2; exit 2; }
awk -v tag="$2" -v want="${3:-0}" '
  /^```/ {
    if (open) { open = 0; printing = 0; next }
    open = 1
    if (substr($0, 4) == tag) { found++; printing = (want == 0 || found == want) }
    next
  }
  printing { print }
' "$1"
