#!/bin/sh
# Runs the tests where result lifetimes, readers, rendering, decoding, live rooms, the lag searches at the
# highest rates and archive keeping meet under AddressSanitizer and
# UndefinedBehaviorSanitizer (a read of freed memory stops the run). Shares the fuzzing build.
#
# Usage: scripts/asan.sh [GTEST_FILTER]
set -eu
cd "$(dirname "$0")/.."
. scripts/ara-sdk.sh
filter=${1:-'ResultLifetimeTest.*:RendererTest.*:RealtimeTest.*:SchedulerTest.*:DocumentControllerTest.*:AudioFileTest.*:LiveMixerTest.*:*LiveRoomTest.*:LiveDecisionTest.*:LoudnessPassTest.*:TruePeakLimiter.*:ArrivalTest.AtVeryHighRatesTheSearchStaysInsideItsBuffer:BleedTest.TheWholeMeasurementRunsAt768Khz:ArchiveTest.*:ArchiveKeeping.*:AraHostTest.*'}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $PARLO_ARA_SDK_OPTION \
    -DPARLO_SANITIZE=address,undefined,fuzzer-no-link -DPARLO_FUZZ=ON \
    -DPARLO_BUILD_PLUGIN=OFF -DPARLO_BUILD_BENCH=OFF > /dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target parlo_tests

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build-fuzz/tests/parlo_tests --gtest_filter="$filter"
echo "asan: no memory errors"
