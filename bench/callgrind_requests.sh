#!/usr/bin/env bash
# Instructions per local API request, the program's against libcurl's on a kept connection, TLS and plain:
# each side runs 200 and then 400 requests under callgrind (the whole process: loopback server included,
# which both sides share), and the difference of the two counts over 200 is one request's cost.
# Usage: bench/callgrind_requests.sh [release build folder, default build/release]
set -euo pipefail
build="${1:-build/release}"
bench="$build/bench/bench_local_api_bench"
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first (docs/architecture.md)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {  # side plain requests
    local file="$out/$1-$2-$3.out"
    valgrind --tool=callgrind --callgrind-out-file="$file" "$bench" \
        --benchmark_filter="^BM_CountedRequests/curl:$1/plain:$2/requests:$3/" >/dev/null 2>&1
    awk '/^(summary|totals):/ {print $2; exit}' "$file"
}
printf '%-6s %-5s %14s\n' side kind instr/request
for plain in 0 1; do
    kind=$([ "$plain" = 1 ] && echo plain || echo tls)
    for side in 0 1; do
        name=$([ "$side" = 1 ] && echo curl || echo ours)
        low=$(count "$side" "$plain" 200)
        high=$(count "$side" "$plain" 400)
        printf '%-6s %-5s %14d\n' "$name" "$kind" $(( (high - low) / 200 ))
    done
done
