#!/usr/bin/env bash
# Builds the tests with AddressSanitizer+UndefinedBehaviorSanitizer and with
# ThreadSanitizer, each in a build directory of its own (build-asan,
# build-tsan), and runs them. Every test but the window test and the long
# ones. Too slow for CI on two cores: run it before calling work on threads
# or buffers done.
#
# Usage: bash scripts/sanitize.sh [asan|tsan|all] [suite...]
#   asan, tsan    one variant only (default: all, ASan first)
#   suite...      test executables to run (test_net_cmd, test_quic, ...;
#                 demo_once for the demo script); default: all of them
# Environment:
#   SANITIZE_REPEAT  how often each case of the thread-heavy suites runs, each
#                    time in a process of its own (default 3); faults of
#                    thread ownership show at exit, and not every time
#   SANITIZE_JOBS    parallel tests (default 2)
# Every process, programs that tests start included, writes its sanitizer
# reports under <build dir>/sanitizer-reports/; they are printed at the end.
# Exit status: 0 when every test passed and no sanitizer wrote a report.
set -euo pipefail
cd "$(dirname "$0")/.."

VARIANTS=(asan tsan)
case "${1:-}" in
  asan|tsan) VARIANTS=("$1"); shift ;;
  all) shift ;;
esac
ONLY=("$@")
REPEAT=${SANITIZE_REPEAT:-3}
JOBS=${SANITIZE_JOBS:-2}

# Suites whose cases start threads, sockets and child processes: these are
# run SANITIZE_REPEAT times.
THREAD_HEAVY=" test_util test_quic test_net_cmd test_net_connect test_net_handler test_net_plix test_server test_e2e test_cli test_ui_client demo_once "
# Never here: the window test needs a display and an instrumented GL stack;
# the long tests take hours under a sanitizer.
EXCLUDED_RE='^(test_ui_window|.*_long)$'

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

summary=()
status=0
for variant in "${VARIANTS[@]}"; do
  build=build-$variant
  case $variant in
    asan) flavour=address ;;
    tsan) flavour=thread ;;
  esac
  echo "sanitize: configuring $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAZIVIZ_SANITIZE=$flavour \
    -DRAZIVIZ_BUILD_TESTS=ON -DRAZIVIZ_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null

  # The suites: test executables the build defines, and the demo script.
  mapfile -t all_suites < <(ninja -C "$build" -t targets all |
    sed -n 's/^\(test_[A-Za-z0-9_]*\): phony$/\1/p' | grep -Ev "$EXCLUDED_RE" | sort -u)
  # Listings are captured whole before they are searched: under pipefail a
  # grep -q that stops reading at its match fails the pipeline whenever the
  # writer still had lines to write (SIGPIPE), at random.
  listing=$(ctest --test-dir "$build" -N -R '^demo_once$')
  if [[ "$listing" == *demo_once* ]]; then all_suites+=(demo_once); fi
  suites=()
  if [ "${#ONLY[@]}" -gt 0 ]; then
    for s in "${ONLY[@]}"; do
      [[ " ${all_suites[*]} " == *" $s "* ]] || { echo "sanitize: no suite $s in $build" >&2; exit 2; }
      suites+=("$s")
    done
  else
    suites=("${all_suites[@]}")
  fi

  targets=()
  for s in "${suites[@]}"; do
    if [ "$s" = demo_once ]; then
      targets+=(raziviz-server raziviz-demo-service raziviz-cli)
    else
      targets+=("$s")
    fi
  done
  echo "sanitize: building ${targets[*]} in $build"
  cmake --build "$build" --target "${targets[@]}"

  reports=$PWD/$build/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:halt_on_error=0"

  once=()
  heavy=()
  for s in "${suites[@]}"; do
    if [[ "$THREAD_HEAVY" == *" $s "* ]]; then heavy+=("$s"); else once+=("$s"); fi
  done
  failed=0
  ran=0
  run_ctest() {  # run_ctest NAME REPEAT SUITE...: the suites' cases, each REPEAT times
    local name=$1 repeat=$2
    shift 2
    local log=$build/sanitize-$name.log
    local index=$build/sanitize-$name.tests
    # ctest selects by test number: the cases whose command is one of the
    # suites' executables (demo_once by its name).
    ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
suites = set(sys.argv[1:])
numbers = []
for n, t in enumerate(json.load(sys.stdin)["tests"], 1):
    exe = os.path.basename((t.get("command") or [""])[0])
    if exe in suites or t["name"] in suites:
        numbers.append(str(n))
print("0,0,0," + ",".join(numbers) if numbers else "")' "$@" >"$index"
    if [ ! -s "$index" ]; then
      echo "sanitize: $variant: no test cases found for $*" >&2
      failed=$((failed + 1))
      return
    fi
    echo "sanitize: $variant: running $* (each case ${repeat}x; log $log)"
    set +e
    ctest --test-dir "$build" -I "$(cat "$index")" --output-on-failure --timeout 900 -j"$JOBS" \
      --repeat until-fail:"$repeat" >"$log" 2>&1
    local rc=$?
    set -e
    grep -E '^[0-9]+% tests passed|^\s+[0-9]+ - ' "$log" || true
    local total
    total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    if [ -z "$total" ]; then
      echo "sanitize: $variant: ctest ran nothing for $* (see $log)" >&2
      failed=$((failed + 1))
      return
    fi
    ran=$((ran + total))
    if [ "$rc" -ne 0 ]; then
      failed=$((failed + $(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1 | grep . || echo 1)))
    fi
  }
  [ "${#once[@]}" -gt 0 ] && run_ctest once 1 "${once[@]}"
  [ "${#heavy[@]}" -gt 0 ] && run_ctest repeated "$REPEAT" "${heavy[@]}"

  nreports=0
  for f in "$reports"/*; do
    [ -s "$f" ] || continue
    nreports=$((nreports + 1))
    echo "---- $f"
    head -n 60 "$f"
  done
  result=clean
  if [ "$failed" -ne 0 ] || [ "$nreports" -ne 0 ]; then
    result=FAILED
    status=1
  fi
  summary+=("$(printf 'sanitize %s: %d tests (thread-heavy suites %dx), failed=%d, sanitizer reports=%d: %s' \
    "$variant" "$ran" "$REPEAT" "$failed" "$nreports" "$result")")
done

echo
printf '%s\n' "${summary[@]}"
exit "$status"
