#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each in turn, one process
# at a time. A target fuzz_<name> in fuzz/<dir>/ starts from the seeds in
# fuzz/<dir>/corpus_<name>/; what it learns is kept in fuzz/corpus-work/<name>
# (not committed). Crash, leak and hang inputs land in
# build-fuzz/artifacts/<name>/, full logs in build-fuzz/logs/<name>.log.
# Usage: bash scripts/fuzz.sh [seconds-per-target [fuzz_name...]]
#   seconds-per-target defaults to 600; naming targets runs only those.
# Exit status: 0 when every target ran clean, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-600}
shift || true
ONLY=("$@")
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAZIVIZ_FUZZ=ON -DRAZIVIZ_BUILD_TESTS=OFF -DRAZIVIZ_BUILD_BENCH=OFF -DRAZIVIZ_BUILD_UI=OFF >/dev/null

mapfile -t TARGETS < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ "${#ONLY[@]}" -gt 0 ]; then
  for t in "${ONLY[@]}"; do
    # A word match, not printf | grep -q: under pipefail grep's early exit
    # would fail the pipeline at random (SIGPIPE to the writer).
    [[ " ${TARGETS[*]} " == *" $t "* ]] || { echo "fuzz: no target $t" >&2; exit 1; }
  done
  TARGETS=("${ONLY[@]}")
fi
if [ "${#TARGETS[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz_* targets found" >&2
  exit 1
fi
cmake --build "$BUILD" --target "${TARGETS[@]}" -j2

mkdir -p "$BUILD/logs"
summary=()
status=0
for target in "${TARGETS[@]}"; do
  exe=$(find "$BUILD" -type f -name "$target" -perm -u+x | head -n 1)
  name=${target#fuzz_}
  seeds=$(find fuzz -mindepth 2 -maxdepth 2 -type d -name "corpus_$name" | head -n 1)
  work="fuzz/corpus-work/$target"
  artifacts="$BUILD/artifacts/$target/"
  log="$BUILD/logs/$target.log"
  mkdir -p "$work" "$artifacts"
  if [ -n "$seeds" ]; then cp -n "$seeds"/* "$work"/ 2>/dev/null || true; fi

  echo "fuzz: $target for ${SECONDS_PER_TARGET}s (log: $log)"
  # -close_fd_mask=3: the targets' own output (hex dumps of bad payloads) is
  # dropped; libFuzzer and the sanitizers still report on a duplicate of stderr.
  set +e
  "$exe" "$work" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -timeout=10 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1
  rc=$?
  set -e

  execs=$(sed -n 's/^stat::number_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ -z "$execs" ]; then
    execs=$(sed -n 's/^#\([0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
  fi
  # Coverage as libFuzzer counts it on its last status line: edges (cov),
  # features (ft) and the inputs of the corpus (corp).
  coverage=$(sed -n 's/^#[0-9]*[[:space:]].* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/cov=\1 ft=\2 corp=\3/p' "$log" | tail -n 1)
  if grep -q "ERROR: LeakSanitizer" "$log"; then
    result="LEAKED"
  elif grep -q "ERROR: libFuzzer: timeout" "$log"; then
    result="HUNG"
  elif grep -q "ERROR: libFuzzer: out-of-memory" "$log"; then
    result="OUT OF MEMORY"
  elif grep -qE "ERROR: (AddressSanitizer|libFuzzer)|runtime error:|UndefinedBehaviorSanitizer" "$log" || [ "$rc" -ne 0 ]; then
    result="CRASHED"
  else
    result="clean"
  fi
  if [ "$result" != "clean" ]; then
    status=1
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    [ -n "$input" ] && result="$result (input: $input)"
  fi
  summary+=("$(printf '%-24s %14s executions  %-26s %s' "$target" "${execs:-?}" "${coverage:-cov=?}" "$result")")
done

echo
echo "fuzz: ${SECONDS_PER_TARGET}s per target"
printf '%s\n' "${summary[@]}"
exit "$status"
