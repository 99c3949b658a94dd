#!/usr/bin/env bash
# Runs every test of the project against both deliverables, once in a plain
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer, and
# ends with one summary of both runs.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
jobs=$(nproc)
summary=()
status=0
mkdir -p build
for variant in plain asan; do
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$variant" = asan ] && flags+=(-DLDAP_SANITIZE=address,undefined)
  log="build/$variant.log"
  echo "== $variant build =="
  if ! { cmake -S . -B "build/$variant" "${flags[@]}" && cmake --build "build/$variant" -j"$jobs"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    summary+=("$variant: build failed (see $log)")
    status=1
    continue
  fi
  out=$(cd "build/$variant" && ctest -j"$jobs" --output-on-failure 2>&1)
  rc=$?
  echo "$out" | tail -n 40
  line=$(echo "$out" | grep -E 'tests passed, [0-9]+ tests? failed' | tail -1)
  summary+=("$variant: ${line:-no test summary}")
  [ $rc -eq 0 ] || status=1
done
echo
echo "== summary =="
printf '%s\n' "${summary[@]}"
exit $status
