// Cost of the live decision on the audio thread: one member's work per 10 ms step in a room of
// eight (or 65) members, and the gain ramp per sample. per_sample is the cost spread over the
// 480 samples of a step at 48 kHz; the whole linked instance may spend at most 20 ns a sample.

#include "dsp/LiveDecision.h"
#include "fixtures/Conversation.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr int curveSteps = 8192;

/** Reports of a lively room: everybody's level curve, speaking while well above the room tone. */
std::vector<std::vector<lilt::LiveReport>> roomReports (int members)
{
    const auto curves = parlotest::levelCurves (members, curveSteps, 15.0, 3);
    std::vector<std::vector<lilt::LiveReport>> steps ((size_t) curveSteps, std::vector<lilt::LiveReport> ((size_t) members));
    for (int s = 0; s < curveSteps; ++s)
        for (int k = 0; k < members; ++k)
        {
            auto& r = steps[(size_t) s][(size_t) k];
            r.levelDb = curves[(size_t) k][(size_t) s];
            r.scoreDb = r.levelDb + 66.0f;
            r.speaking = r.levelDb > -30.0f;
            r.present = true;
        }
    return steps;
}

void liveDecisionStep (benchmark::State& state)
{
    const int members = (int) state.range (0);
    const auto steps = roomReports (members);
    lilt::LiveDecision decision;
    decision.prepare ({ 48000.0, 0, 20.0f, false });
    // A minute first, so the leaks are learned and the histograms are in use.
    for (int s = 0; s < 6000; ++s)
        decision.process (steps[(size_t) (s % curveSteps)][0].levelDb, steps[(size_t) (s % curveSteps)]);

    int s = 0;
    for (auto _ : state)
    {
        const auto& room = steps[(size_t) s];
        benchmark::DoNotOptimize (decision.process (room[0].levelDb, room));
        s = (s + 1) % curveSteps;
    }
    state.counters["per_sample"] = benchmark::Counter (480.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void liveGainRamp (benchmark::State& state)
{
    std::vector<float> block (480, 0.25f);
    float* channel = block.data();
    lilt::StepGain gain;
    gain.startGain = 0.3f;
    gain.endGain = 1.0f;
    for (auto _ : state)
    {
        lilt::applyGainRamp (gain, 480, 0, &channel, 1, 480);
        std::swap (gain.startGain, gain.endGain);
        benchmark::DoNotOptimize (block.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = benchmark::Counter (480.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK (liveDecisionStep)->Arg (8)->Arg (65);
BENCHMARK (liveGainRamp);
