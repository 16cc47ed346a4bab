#!/usr/bin/env bash
# Runs the commands of a document, so that none of them rots: every fenced block whose info
# string is `sh`, in order, as one bash script that stops at the first failing command. Blocks
# tagged `sh ci` (commands that build the whole tree) are run by CI instead; any other info
# string that starts with `sh` fails the test, so a command cannot slip out of both.
#
#   tests/docs/run_doc_commands.sh SOURCE_DIR BUILD_DIR DOC [--expect REGEX]...
#
# The script runs in a scratch copy of the checkout: every top-level entry of SOURCE_DIR linked
# in, build/default linked to BUILD_DIR, ../shared to the shared data next to the source tree
# when there is one, and HOME a scratch folder, so that what the commands write (an installed
# package under ~/vemt, results files, a solver project) stays out of the tree. Each --expect
# REGEX (grep -E) must match the output.
set -euo pipefail
(($# >= 3)) || { echo "usage: run_doc_commands.sh SOURCE_DIR BUILD_DIR DOC [--expect REGEX]..." >&2; exit 2; }
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) doc=$3
shift 3
expected=()
while (($#)); do
  [[ $1 == --expect && $# -ge 2 ]] || { echo "unexpected argument '$1'" >&2; exit 2; }
  expected+=("$2")
  shift 2
done
blocks="$(dirname "$0")/doc_blocks.sh"

stray=$(grep -n '^```sh' "$doc" | grep -v -e '^[0-9]*:```sh$' -e '^[0-9]*:```sh ci$' || true)
if [[ -n $stray ]]; then
  echo "$doc: sh blocks that neither this test nor CI runs (use \`\`\`sh or \`\`\`sh ci):" >&2
  echo "$stray" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
checkout="$scratch/checkout"
mkdir -p "$checkout/build" "$scratch/home"
for entry in "$source_dir"/* "$source_dir"/.ci; do
  [[ $(basename "$entry") == build ]] || ln -s "$entry" "$checkout/"
done
ln -s "$build_dir" "$checkout/build/default"
if [[ -d $source_dir/../shared ]]; then
  ln -s "$(cd "$source_dir/../shared" && pwd)" "$scratch/shared"
fi

{
  echo 'set -euo pipefail -x'
  "$blocks" "$doc" sh
} >"$scratch/commands.sh"
status=0
(cd "$checkout" && HOME="$scratch/home" bash "$scratch/commands.sh") >"$scratch/output" 2>&1 ||
  status=$?
cat "$scratch/output"
if ((status != 0)); then
  echo "$doc: a command failed (exit status $status)" >&2
  exit 1
fi
for regex in "${expected[@]}"; do
  if ! grep -qE -- "$regex" "$scratch/output"; then
    echo "$doc: the output has no line that matches '$regex'" >&2
    exit 1
  fi
done
