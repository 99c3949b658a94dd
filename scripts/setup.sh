#!/usr/bin/env bash
# From a fresh machine to a working library: installs what is needed, builds
# both deliverables and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/plain -j"$(nproc)"
echo
echo "== main job: build/plain/tools/berdemo =="
build/plain/tools/berdemo
