#!/bin/sh
# Installs, builds and runs every test: the unit and end-to-end tests, the Debian package
# installed into a fresh Debian 12, a short fuzzing of every parser of outside bytes (ASan,
# UBSan), the lifetime and rendering tests under ASan and UBSan, and the concurrency tests under
# ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
(cd build && ctest --output-on-failure --parallel "$(nproc)")
./scripts/check-deb.sh
./scripts/fuzz.sh 10
./scripts/asan.sh
./scripts/tsan.sh
