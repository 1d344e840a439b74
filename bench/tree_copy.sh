#!/usr/bin/env bash
# Benchmark (not a test): the tree copy of a user-Python refresh against `cp -a` of the
# same tree, both into a fresh destination on the same file system, alternating, with a
# warm-up run of each first. Prints every run, the medians and the ratio.
#
#   bench/tree_copy.sh [--runs N] [--tree DIR] [--build DIR] [--dest-parent DIR]
#
#   --tree         the tree to copy (default: the demo resources' python tree, built by
#                  scripts/build-demo-resources when missing)
#   --build        build directory holding tests/tree_copy_tool (default build/bench;
#                  configured and built when the tool is missing)
#   --dest-parent  where the copies go (default: a temporary directory under TMPDIR or /tmp)
#
# The goal: the refresh copy is no slower than 1.2x `cp -a`.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=9
tree=""
build=build/bench
dest_parent="${TMPDIR:-/tmp}"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --dest-parent) dest_parent=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--tree DIR] [--build DIR] [--dest-parent DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$tree" ]; then
  scripts/build-demo-resources >/dev/null
  tree=build/demo/share/korvane-desktop/python
fi
[ -d "$tree" ] || { echo "tree_copy: no tree at $tree" >&2; exit 1; }

tool="$build/tests/tree_copy_tool"
if [ ! -x "$tool" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target tree_copy_tool >/dev/null
fi

work=$(mktemp -d "$dest_parent/kvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# Wall time in seconds of one command, the destination removed before and after.
timed() {
  local dest="$work/dest" start end
  rm -rf "$dest"
  start=$(now_ns)
  "$@" "$dest" >/dev/null
  end=$(now_ns)
  rm -rf "$dest"
  awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

entries=$(find "$tree" | wc -l)
size=$(du -sh "$tree" | cut -f1)
echo "tree: $tree ($entries entries, $size)"
echo "destination file system: $(df -T "$work" | awk 'NR == 2 { print $2 }') ($work)"
echo "runs: $runs (after one warm-up of each)"

timed cp -a "$tree" >/dev/null
timed "$tool" "$tree" >/dev/null

cp_times=()
ours_times=()
for i in $(seq 1 "$runs"); do
  c=$(timed cp -a "$tree")
  o=$(timed "$tool" "$tree")
  cp_times+=("$c")
  ours_times+=("$o")
  printf 'run %2d  cp -a %.3fs  refresh copy %.3fs\n' "$i" "$c" "$o"
done

cp_median=$(printf '%s\n' "${cp_times[@]}" | median)
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
ratio=$(awk -v a="$ours_median" -v b="$cp_median" 'BEGIN { printf "%.2f", a / b }')
printf 'median  cp -a %.3fs  refresh copy %.3fs  ratio %sx (goal <= 1.2x)\n' "$cp_median" "$ours_median" "$ratio"
