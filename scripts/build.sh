#!/usr/bin/env bash
# Configures and builds one build tree.
#   build.sh release   build/       optimised, the binary build/tiervale
#   build.sh asan      build-asan/  debug, AddressSanitizer + UndefinedBehaviorSanitizer
#   build.sh fuzz      build-fuzz/  clang, the libFuzzer targets of tests/fuzz (ASan + UBSan)
# Further arguments go to the build tool (e.g. --target tiervale); BUILD_JOBS caps its jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-release}"
shift || true
case "$mode" in
  release) dir=build; args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DTIERVALE_SANITIZE=ON -DTIERVALE_BENCH=OFF) ;;
  fuzz) dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
          -DTIERVALE_FUZZ=ON -DTIERVALE_TESTS=OFF -DTIERVALE_BENCH=OFF) ;;
  *) echo "usage: build.sh release|asan|fuzz" >&2; exit 2 ;;
esac
[ -n "${CI:-}" ] && args+=(-DTIERVALE_WERROR=ON)

cmake -S . -B "$dir" -G Ninja "${args[@]}"
cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" "$@"
