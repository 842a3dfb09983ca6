#!/bin/sh
# Configures and builds everything (plug-in, parlo command, tests, benchmarks) in ./build.
set -eu
cd "$(dirname "$0")/.."
. scripts/ara-sdk.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $PARLO_ARA_SDK_OPTION
cmake --build build --parallel "$(nproc)"
