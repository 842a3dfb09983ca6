// Cost of the live mixer on the audio thread: every member of a room in this process processes a
// block of 512 samples in turn, as a host runs the tracks of one block period; each block
// measures, delays, completes about one step (publishing, reading the others and deciding) and
// plays the gain ramp. s_per_sample is the cost of process() per sample of one member's audio;
// the budget is 20 ns. The signal of every member follows the level curves of a lively
// conversation, so members talk, listen and learn as they would live.

#include "engine/LiveMixer.h"
#include "fixtures/Conversation.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace liltlive;

constexpr int blockSize = 512;
constexpr int curveSteps = 2000; // 20 s, looped

/** Time stands still, read at the real clock's cost: no heart stops beating while timing. */
int64_t stillClock() noexcept
{
    benchmark::DoNotOptimize (monotonicNs());
    return 1'000'000'000;
}

std::vector<std::vector<float>> signals (int members)
{
    const auto curves = parlotest::levelCurves (members, curveSteps, 15.0, 5);
    std::mt19937 rng (1);
    std::normal_distribution<float> gauss (0.0f, 1.0f);
    std::vector<std::vector<float>> out ((size_t) members, std::vector<float> ((size_t) curveSteps * 480));
    for (int k = 0; k < members; ++k)
        for (size_t s = 0; s < out[(size_t) k].size(); ++s)
            out[(size_t) k][s] = gauss (rng) * std::pow (10.0f, curves[(size_t) k][s / 480] / 20.0f);
    return out;
}

void liveMixerBlockPeriod (benchmark::State& state)
{
    const int members = (int) state.range (0);
    const auto input = signals (members);
    const auto room = Room::open ("bench-mixer-" + std::to_string (getpid()) + "-" + std::to_string (members), Reach::process, stillClock);
    std::vector<std::unique_ptr<LiveMixer>> mixers;
    for (int k = 0; k < members; ++k)
    {
        mixers.push_back (std::make_unique<LiveMixer>());
        mixers.back()->prepare ({ 48000.0, blockSize, 1, 20.0f });
        mixers.back()->join (room, "Mic " + std::to_string (k + 1), false);
    }
    std::vector<float> block (blockSize);
    const auto length = (int64_t) input[0].size();
    int64_t position = 0;
    auto period = [&]
    {
        const auto at = (size_t) (position % (length - blockSize));
        for (int k = 0; k < members; ++k)
        {
            std::copy_n (input[(size_t) k].begin() + (std::ptrdiff_t) at, blockSize, block.begin());
            float* channel = block.data();
            mixers[(size_t) k]->process (&channel, 1, blockSize, position);
            benchmark::DoNotOptimize (block.data());
        }
        position += blockSize;
    };
    for (int warm = 0; warm < 6000; ++warm) // a minute: floors and leaks learned
        period();

    for (auto _ : state)
        period();

    const double samples = (double) blockSize * members;
    state.counters["s_per_sample"] = benchmark::Counter (samples, benchmark::Counter::kIsIterationInvariantRate
                                                                     | benchmark::Counter::kInvert);
    state.counters["linked"] = (double) mixers[0]->state().linkedOthers;
    for (auto& m : mixers)
        m->leave();
}
} // namespace

BENCHMARK (liveMixerBlockPeriod)->Arg (8)->Arg (64);
