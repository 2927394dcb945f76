#!/bin/bash
# Runs every fuzz target briefly on its corpus (tests/fuzz/corpus/<name>).
set -euo pipefail
build=$1; seconds=${2:-20}
shopt -s nullglob
status=0
for target in "$build"/tests/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz: $name for ${seeds:+its corpus and }${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -50 "$work/log"; status=1
  fi
  rm -rf "$work"
done
exit $status
