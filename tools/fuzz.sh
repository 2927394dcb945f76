#!/bin/bash
# Runs every fuzz target briefly on its corpus (tests/fuzz/corpus/<name>),
# as many at once as there are cores.
set -uo pipefail
build=$1; seconds=${2:-20}
jobs=$(nproc)
shopt -s nullglob
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() {
  local target=$1 name work
  name=$(basename "$target")
  work=$(mktemp -d)
  local seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s)"
  else
    echo "fuzz: $name FAILED"
    grep -v -E '^#[0-9]+' "$work/log" | tail -60
    for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$a" ] && { echo "input ($(basename "$a")):"; od -An -c "$a" | head -20; }
    done
    touch "$results/$name.failed"
  fi
  rm -rf "$work"
}

for target in "$build"/tests/fuzz/*_fuzz; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$target" &
done
wait
failed=$(ls "$results" | wc -l)
total=$(ls "$build"/tests/fuzz/*_fuzz 2>/dev/null | wc -l)
echo "fuzz: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
