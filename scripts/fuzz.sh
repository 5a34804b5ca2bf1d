#!/usr/bin/env bash
# Runs every libFuzzer target built in build-fuzz/ for SECONDS each (default: FUZZ_SECONDS, else 600),
# FUZZ_JOBS targets at a time. Each starts from its seeds in fuzz/corpus/<target>/ and from what earlier
# runs found (build-fuzz/corpus/<target>/); a crash is kept in build-fuzz/crashes/<target>/ and fails
# the run. Prints the executions of each target.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-600}}
shift || true
jobs=${FUZZ_JOBS:-2}
bin=build-fuzz/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in "$bin"/fuzz_*; do [ -x "$t" ] && targets+=("${t##*/fuzz_}"); done
fi
if ((${#targets[@]} == 0)); then echo "no fuzz targets in $bin" >&2; exit 1; fi

run_one() {
  local t=$1 work=build-fuzz/corpus/$1 crashes=build-fuzz/crashes/$1/ log=build-fuzz/logs/$1.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")" "fuzz/corpus/$t"
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$crashes" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  local rc=$? execs
  execs=$(sed -n "s/^stat::number_of_executed_units: *//p" "$log" | tail -1)
  if ((rc == 0)); then
    printf '%-16s %12s executions in %ss\n' "$t" "${execs:-?}" "$seconds"
  else
    printf '%-16s FAILED after %s executions — see %s and %s\n' "$t" "${execs:-?}" "$log" "$crashes" >&2
    grep -a -m3 -E 'ERROR|property failed|SUMMARY' "$log" >&2
  fi
  return $rc
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then wait "${pids[0]}" || failed=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
