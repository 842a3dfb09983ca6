// Bleed subtraction by partitioned convolution: one filter over contiguous playback in host blocks
// of 512, for filters of 8192 taps (170 ms at 48 kHz) and 16384 taps (340 ms, the length of a
// measured path at 48 kHz) and several partition sizes; ns_per_sample is the time per output
// sample for one filter (shown with an s). And the measurement of one path with the estimator full
// (its block caps), which bounds the time a recording of any length takes per ordered pair of
// mics.

#include "dsp/BleedPaths.h"
#include "dsp/PartitionedConvolver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace
{
void convolverPlayback (benchmark::State& state)
{
    const int taps = (int) state.range (0), partition = (int) state.range (1);
    constexpr int lead = 144, block = 512;
    constexpr int64_t sourceLength = 48000 * 20;

    std::mt19937 rng (7);
    std::normal_distribution<float> gauss (0.0f, 0.1f);
    std::vector<float> source ((size_t) sourceLength), h ((size_t) taps);
    for (auto& s : source)
        s = gauss (rng);
    for (int k = 0; k < taps; ++k)
        h[(size_t) k] = gauss (rng) * std::exp (-6.0f * (float) k / (float) taps);

    const auto filter = lilt::PartitionedFilter::make (h, lead, partition);
    lilt::PartitionedConvolver convolver;
    convolver.prepare (partition, taps);
    auto fetch = [&] (int64_t position, int count, float* dest)
    {
        // The source repeats, read in runs as from memory.
        while (count > 0)
        {
            const auto s = ((position % sourceLength) + sourceLength) % sourceLength;
            const int n = (int) std::min<int64_t> (count, sourceLength - s);
            std::memcpy (dest, source.data() + s, sizeof (float) * (size_t) n);
            dest += n;
            position += n;
            count -= n;
        }
    };

    std::vector<float> out ((size_t) block, 0.0f);
    int64_t position = 0;
    for (auto _ : state)
    {
        convolver.process (*filter, position, out.data(), block, fetch);
        benchmark::DoNotOptimize (out.data());
        position += block;
    }
    state.SetItemsProcessed (state.iterations() * block);
    state.counters["ns_per_sample"] = benchmark::Counter ((double) state.iterations() * block * 1e-9,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bleedPathFromFullCaps (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    lilt::BleedPathEstimator probe (rate);
    const int blocks = lilt::BleedPathEstimator::maxFitted + lilt::BleedPathEstimator::maxHeldOut;

    // 40 s of a speech-like source (resonant noise in syllables), and a target that hears it
    // through a direct sound and a few reflections, plus noise.
    const auto length = (size_t) (40.0 * rate);
    std::mt19937 rng (11);
    std::normal_distribution<float> gauss (0.0f, 1.0f);
    std::vector<float> source (length), target (length, 0.0f);
    float a = 0.0f, b = 0.0f;
    for (size_t i = 0; i < length; ++i)
    {
        const float x = gauss (rng) + 1.6f * a - 0.8f * b;
        b = a;
        a = x;
        source[i] = 0.02f * x * (0.3f + 0.7f * std::pow (std::sin (3.14159f * (float) i / 9000.0f), 2.0f));
    }
    const std::pair<int, float> reflections[] = { { 150, 0.2f }, { 420, 0.08f }, { 610, -0.05f }, { 1900, 0.03f }, { 5200, 0.01f } };
    for (size_t i = 0; i < length; ++i)
    {
        target[i] = 3e-4f * gauss (rng);
        for (const auto& [delay, gain] : reflections)
            if (i >= (size_t) delay)
                target[i] += gain * source[i - (size_t) delay];
    }

    const auto span = length - (size_t) probe.sourceLength();
    for (auto _ : state)
    {
        lilt::BleedPathEstimator estimator (rate);
        for (int q = 0; q < blocks; ++q)
        {
            const auto from = (size_t) q * 7919u * 61u % span;
            estimator.addBlock (source.data() + from, target.data() + from + (size_t) probe.history(), q % 5 == 4);
        }
        auto path = estimator.estimate();
        benchmark::DoNotOptimize (path);
    }
    state.counters["blocks"] = blocks;
}
} // namespace

BENCHMARK (convolverPlayback)->ArgNames ({ "taps", "partition" })
    ->Args ({ 8192, 1024 })->Args ({ 8192, 2048 })->Args ({ 16384, 2048 })->Args ({ 16384, 4096 })->MinTime (1.0);
BENCHMARK (bleedPathFromFullCaps)->Unit (benchmark::kMillisecond);
