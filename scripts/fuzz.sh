#!/usr/bin/env bash
# Long fuzzing run of one target with libFuzzer under ASan+UBSan:
#   scripts/fuzz.sh <target> [seconds]      e.g. scripts/fuzz.sh ber_decode 600
# New inputs go to build/fuzz-corpus/<target>; the checked-in corpus is read.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-600}
scripts/install-deps.sh
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLDAP_FUZZ_ENGINE=libfuzzer -DLDAP_SANITIZE=address,undefined -DLDAP_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${target}_fuzz" >/dev/null
mkdir -p "build/fuzz-corpus/$target"
exec "build/fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -jobs=1 -workers=1 \
  -print_final_stats=1 "build/fuzz-corpus/$target" "tests/fuzz/corpus/$target"
