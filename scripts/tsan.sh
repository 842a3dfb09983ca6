#!/bin/sh
# Builds the tests with ThreadSanitizer and runs the ones where threads meet: the stress test that
# races host edits, source removal, job publication and rendering, and the scheduler, controller,
# analysis and renderer tests, the live rooms and the loudness pass.
#
# Usage: scripts/tsan.sh [GTEST_FILTER]
set -eu
cd "$(dirname "$0")/.."
. scripts/ara-sdk.sh
filter=${1:-'RealtimeTest.*:SchedulerTest.*:DocumentControllerTest.*:LevelAnalysisTest.*:RendererTest.*:BleedRemovalTest.*:*LiveRoomTest.*:LiveMixerTest.*:LoudnessPassTest.*:AraHostTest.*'}

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $PARLO_ARA_SDK_OPTION -DPARLO_SANITIZE=thread \
    -DPARLO_BUILD_PLUGIN=OFF -DPARLO_BUILD_BENCH=OFF > /dev/null
cmake --build build-tsan --parallel "$(nproc)" --target parlo_tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tests/tsan.supp"
build-tsan/tests/parlo_tests --gtest_filter="$filter"
echo "tsan: no data races"
