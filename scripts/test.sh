#!/usr/bin/env bash
# Installs what is missing, builds three times (release; debug with AddressSanitizer and
# UndefinedBehaviorSanitizer; clang with libFuzzer) and runs every test: each fuzz target
# for 20 s on its corpus, the unit tests under both builds, the end-to-end tests under
# both builds, and the browser test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
npm ci --no-audit --no-fund

scripts/build.sh release
scripts/build.sh asan
scripts/build.sh fuzz

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
FUZZ_SECONDS=20 scripts/fuzz.sh || status=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" || status=1
TIERVALE_BIN="$PWD/build-asan/tiervale" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
  node --test --test-concurrency=4 tests/e2e/ || status=1
TIERVALE_BIN="$PWD/build/tiervale" node --test tests/browser/ || status=1
TIERVALE_BIN="$PWD/build/tiervale" node --test --test-concurrency=4 tests/e2e/ || status=1
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
exit $status
