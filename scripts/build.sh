#!/bin/sh
# Configures and builds everything (plug-in, parlo command, tests, benchmarks) in ./build.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"
