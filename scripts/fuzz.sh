#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz (built by build.sh fuzz into build-fuzz/fuzz/),
# each for a fixed time on its seed corpus and what earlier runs found.
#   fuzz.sh [target...]        every target when none is named (e.g. fuzz.sh event record)
# Environment:
#   FUZZ_SECONDS=20     time per target
#   FUZZ_PARALLEL=1     targets run at once
#   FUZZ_KEEP_GOING=1   record findings and carry on (libFuzzer's fork mode) instead of
#                       stopping at the first; for long runs
# Inputs a run adds are kept in build-fuzz/corpus/<target>/, the findings of the last run
# in build-fuzz/findings/<target>/, each target's output in build-fuzz/fuzz-logs/<target>.log.
# Exits non-zero when any target found anything (an input running over 60 s included: generous,
# so that a loaded machine does not count as a finding).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build-fuzz/fuzz
seconds="${FUZZ_SECONDS:-20}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$t" _fuzz.cpp)"); done
fi
mkdir -p build-fuzz/fuzz-logs

run_one() {
  local name="$1" extra=()
  [ -n "${FUZZ_KEEP_GOING:-}" ] && extra=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  local findings="build-fuzz/findings/$name"
  rm -rf "$findings"
  mkdir -p "build-fuzz/corpus/$name" "$findings"
  if "$bin/${name}_fuzz" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" \
      "build-fuzz/corpus/$name" "tests/fuzz/corpus/$name" >"build-fuzz/fuzz-logs/$name.log" 2>&1 &&
      [ -z "$(ls -A "$findings")" ]; then
    # The last status line: "#<executions> DONE cov: <edges>" (fork mode: "#<n>: cov: <n>").
    echo "fuzz $name: ok, $(grep -Eo '^#[0-9]+:?[[:space:]]+(DONE[[:space:]]+)?cov: [0-9]+' \
      "build-fuzz/fuzz-logs/$name.log" | tail -1)"
  else
    echo "fuzz $name: FOUND SOMETHING (build-fuzz/fuzz-logs/$name.log):"
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "build-fuzz/fuzz-logs/$name.log" | head -20
    return 1
  fi
}
export -f run_one
export bin seconds

printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_PARALLEL:-1}" -I{} bash -c 'run_one {}'
