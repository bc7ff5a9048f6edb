#!/usr/bin/env bash
# Times the operator tools on a Release build: import of N generated events from a file,
# export of them, backup of the database, stats. Everything happens in a fresh directory
# under /tmp (or DIR), removed at the end.
#   bench/tools_speed.sh [N] [DIR]      N defaults to 500000 (a database of about 1 GB)
set -euo pipefail
cd "$(dirname "$0")/.."
n="${1:-500000}"
bin="${TIERVALE_BIN:-build/tiervale}"
work="${2:-$(mktemp -d /tmp/tiervale-tools-speed-XXXXXX)}"
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) cores; $n events"
start=$(date +%s.%N)
build/bench/make_events "$n" > "$work/events.jsonl"
echo "generated $(du -h "$work/events.jsonl" | cut -f1) in $(echo "$(date +%s.%N) - $start" | bc) s"

# secs OUT command...: runs it with its output in OUT (and OUT.err), prints the seconds.
secs() { local out=$1 s; shift; s=$(date +%s.%N); "$@" > "$out" 2> "$out.err"; echo "$(date +%s.%N) - $s" | bc; }

t=$(secs "$work/import.out" "$bin" import --database "$work/db" "$work/events.jsonl")
tail -2 "$work/import.out"
echo "import: $t s, $(echo "$n / $t" | bc) events/s"

t=$(secs "$work/export.out" "$bin" export --database "$work/db" --output "$work/exported.jsonl")
lines=$(wc -l < "$work/exported.jsonl")
echo "export: $lines events in $t s, $(echo "$lines / $t" | bc) events/s"

t=$(secs "$work/backup.out" "$bin" backup --database "$work/db" "$work/copy")
echo "backup of $(du -h "$work/db/data.mdb" | cut -f1): $t s ($(cat "$work/backup.out"))"

"$bin" stats --database "$work/db"
