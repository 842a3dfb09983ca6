#!/bin/sh
# Fuzzes every parser of outside bytes (plug-in state, document archive, session files) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Usage: scripts/fuzz.sh [SECONDS]   (per target; default 60)
# Builds in build-fuzz with clang. A finding stops the run with a non-zero status and leaves the
# input in build-fuzz/findings/TARGET; copy it to tests/fuzz/regressions/TARGET once fixed, so
# the regular tests replay it forever.
set -eu
cd "$(dirname "$0")/.."
. scripts/ara-sdk.sh
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $PARLO_ARA_SDK_OPTION \
    -DPARLO_SANITIZE=address,undefined,fuzzer-no-link -DPARLO_FUZZ=ON \
    -DPARLO_BUILD_PLUGIN=OFF -DPARLO_BUILD_BENCH=OFF > /dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target fuzz_state fuzz_archive fuzz_session

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in state archive session; do
    corpus=build-fuzz/corpus/$target
    findings=build-fuzz/findings/$target
    mkdir -p "$corpus" "$findings"
    cp tests/fuzz/seeds/$target/* "$corpus"/
    echo "fuzzing $target for $seconds s"
    if ! build-fuzz/tests/fuzz_$target "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -max_len=65536 -artifact_prefix="$findings/" -print_final_stats=1 > "build-fuzz/fuzz-$target.log" 2>&1; then
        tail -n 60 "build-fuzz/fuzz-$target.log"
        echo "fuzz: a finding in $target; its input is in $findings" >&2
        exit 1
    fi
    grep -E "stat::number_of_executed_units|Done" "build-fuzz/fuzz-$target.log" | tail -n 2
done
echo "fuzz: no findings"
