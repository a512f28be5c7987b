#!/usr/bin/env bash
# Sets up the machine, builds the tool and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target QEV_PRESET_BUNDLE_WIZARD
./build/app/QEV_PRESET_BUNDLE_WIZARD --help </dev/null || true
