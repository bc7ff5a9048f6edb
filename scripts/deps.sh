#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any are missing.
#   deps.sh run    what building and running the relay needs (npm too: the build takes the
#                  page scripts from the npm registry)
#   deps.sh test   that, plus what the tests need (Chromium, clang for the fuzzers, nginx)
set -euo pipefail

run_pkgs=(g++ cmake ninja-build pkg-config openssl ca-certificates
  liblmdb-dev libmagic-dev libsecp256k1-dev libsimdjson-dev libfmt-dev libboost-dev libboost-system-dev
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev libcli11-dev)
test_pkgs=(chromium clang libfuzzer-14-dev libclang-rt-14-dev nginx systemd)

pkgs=("${run_pkgs[@]}")
# Node.js may come from elsewhere than Debian; only install Debian's when there is none.
command -v node >/dev/null || pkgs+=(nodejs)
command -v npm >/dev/null || pkgs+=(npm)
[ "${1:-run}" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
