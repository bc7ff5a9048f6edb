#!/usr/bin/env bash
# Installs what is missing, builds three times (release; debug with AddressSanitizer and
# UndefinedBehaviorSanitizer; clang with libFuzzer) and runs every test: each fuzz target
# for 20 s on its corpus, the unit tests under both builds, the end-to-end tests under
# both builds, and the browser test.
#
# The work is spread over the cores: the three builds run side by side (the sanitizer
# build's jobs capped by memory), the fuzz targets one per core, the end-to-end files as
# many at once as there are cores (at least 4). The builds write to build-logs/, each log
# printed whole when its build ends, so the output keeps its order.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
npm ci --no-audit --no-fund

cores=$(nproc)
mem_gib=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
# Peak memory per compiler job: about 1 GiB for g++ at -O3 and clang, up to 2 GiB for the
# sanitizer build's largest files. The three builds share the cores and the memory.
build_jobs=$(( cores / 2 > 0 ? cores / 2 : 1 ))
asan_jobs=$(( mem_gib / 2 / 2 ))
[ "$asan_jobs" -gt "$build_jobs" ] && asan_jobs=$build_jobs
[ "$asan_jobs" -lt 1 ] && asan_jobs=1
e2e_concurrency=$(( cores > 4 ? cores : 4 ))

logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

# Runs "$@" with its output in build-logs/NAME.log; the caller waits and shows it.
started=()
start() {
  local name="$1"; shift
  "$@" >"$logs/$name.log" 2>&1 &
  started+=("$name:$!")
}
# Waits for every started step in order, printing each log; 1 when any step failed.
finish() {
  local failed=0 entry name pid
  for entry in "${started[@]}"; do
    name="${entry%%:*}"; pid="${entry##*:}"
    if wait "$pid"; then echo "== $name: ok"; else echo "== $name: FAILED"; failed=1; fi
    cat "$logs/$name.log"
  done
  started=()
  return $failed
}

start build-release env BUILD_JOBS="$build_jobs" scripts/build.sh release
start build-asan env BUILD_JOBS="$asan_jobs" scripts/build.sh asan
start build-fuzz env BUILD_JOBS="$build_jobs" scripts/build.sh fuzz
finish

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
FUZZ_SECONDS=20 FUZZ_PARALLEL="$cores" scripts/fuzz.sh || status=1

ctest --test-dir build-asan --output-on-failure -j "$cores" || status=1
TIERVALE_BIN="$PWD/build-asan/tiervale" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
  node --test --test-concurrency="$e2e_concurrency" tests/e2e/ || status=1
TIERVALE_BIN="$PWD/build/tiervale" node --test tests/browser/ || status=1
TIERVALE_BIN="$PWD/build/tiervale" node --test --test-concurrency="$e2e_concurrency" tests/e2e/ || status=1
ctest --test-dir build --output-on-failure -j "$cores" || status=1
exit $status
