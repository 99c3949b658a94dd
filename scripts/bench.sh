#!/usr/bin/env bash
# Builds the benchmarks in an optimised build and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLDAP_BUILD_BENCH=ON -DLDAP_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null
for b in build/bench/bench/*_bench build/bench/bench/*_bench_olmisk; do "$b" "$@"; done
