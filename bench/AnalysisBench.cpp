// Speed of the analysis: the level measurement, the speaker decision and the whole lilt
// computation on long documents.

#include "dsp/LevelMeter.h"
#include "dsp/LiltShaping.h"
#include "engine/LiltsJob.h"
#include "dsp/SpeakerDecision.h"
#include "fixtures/Conversation.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace
{
// 172,800,000 samples, about 690 MB as floats.
constexpr int64_t hourAt48k = 48000LL * 3600;

// Built on the first call and then shared by both level benchmarks, which call it before their
// timed loops. The fixed seed gives every run the same signal.
const std::vector<float>& hourOfAudio()
{
    static const std::vector<float> samples = []
    {
        std::vector<float> v ((size_t) hourAt48k);
        std::mt19937 rng (1);
        std::uniform_real_distribution<float> uni (-0.3f, 0.3f);
        for (auto& x : v)
            x = uni (rng);
        return v;
    }();
    return samples;
}

/** The level measurement alone over one hour of mono 48 kHz audio in memory. */
void levelMeasurement (benchmark::State& state)
{
    const auto& audio = hourOfAudio();
    for (auto _ : state)
    {
        lilt::LevelMeter meter (1, 480);
        // One value per 480 samples makes 360,000, plus two spare, so the vector need not regrow
        // while being timed.
        meter.values.reserve ((size_t) (hourAt48k / 480 + 2));
        const float* channel = audio.data();
        meter.add (&channel, (int) 0); // warm
        for (int64_t p = 0; p < hourAt48k; p += 32768)
        {
            const float* c = audio.data() + p;
            // The hour is not a multiple of 32768: after 5273 full chunks the last one holds
            // 14,336 samples, and the min keeps it from reading past the end.
            meter.add (&c, (int) std::min<int64_t> (32768, hourAt48k - p));
        }
        meter.finish();
        benchmark::DoNotOptimize (meter.values.data());
    }
    // Each iteration covers 3600 s of audio and the rate divides by elapsed time, so ten
    // iterations in 2 s would show 18,000.
    state.counters["x_realtime"] = benchmark::Counter (3600.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}

/** What an analysis job does per chunk when the audio is kept: copy into the cache, measure. */
void levelAnalysisIntoCache (benchmark::State& state)
{
    const auto& audio = hourOfAudio();
    // Allocated and zero-filled once, outside the loop, so the timing covers the copy and not the
    // allocation.
    std::vector<float> cache ((size_t) hourAt48k);
    for (auto _ : state)
    {
        lilt::LevelMeter meter (1, 480);
        meter.values.reserve ((size_t) (hourAt48k / 480 + 2));
        for (int64_t p = 0; p < hourAt48k; p += 32768)
        {
            const int n = (int) std::min<int64_t> (32768, hourAt48k - p);
            std::memcpy (cache.data() + p, audio.data() + p, (size_t) n * sizeof (float));
            // Measures the copy just written, not the source, so the meter reads memory the memcpy
            // has just touched.
            const float* c = cache.data() + p;
            meter.add (&c, n);
        }
        meter.finish();
        benchmark::DoNotOptimize (meter.values.data());
        benchmark::DoNotOptimize (cache.data());
    }
    state.counters["x_realtime"] = benchmark::Counter (3600.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
}

// Arguments are the number of mics and of 10 ms steps. Curves, bridged levels and floors are
// prepared first; only the decision itself is timed.
void decideSpeakers (benchmark::State& state)
{
    const int mics = (int) state.range (0);
    const int steps = (int) state.range (1);
    const auto levels = parlotest::levelCurves (mics, steps, 15.0, 3);
    std::vector<std::vector<float>> bridged;
    std::vector<float> floors;
    for (const auto& l : levels)
    {
        bridged.push_back (lilt::bridgeLevels (l, 8));
        // Taken from the raw curve, not the bridged one.
        floors.push_back (lilt::percentileDb (l, 0.1f));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize (lilt::decideSpeakers (bridged, floors, {}, lilt::Settings {}, nullptr));
}

// Each piece's key is the address of an element of keys, so the caller must keep that vector
// alive, and not resize it, while the pieces are in use.
liltara::Pieces piecesOf (const std::vector<std::vector<float>>& levels, std::vector<int>& keys)
{
    liltara::Pieces pieces;
    // Sized before the loop, since growing it later could move the elements and leave earlier
    // pieces with dangling keys.
    keys.resize (levels.size());
    for (size_t i = 0; i < levels.size(); ++i)
    {
        auto curve = std::make_shared<liltara::Levels>();
        curve->sampleRate = 48000.0;
        curve->stepSamples = 480;
        curve->values = levels[i];

        liltara::Piece p;
        p.key = &keys[i];
        p.name = p.id = "mic " + std::to_string (i + 1);
        p.order = (int) i;
        // A step is 480 samples at 48 kHz, or 0.01 s, so 1,440,000 steps last 14,400 s.
        p.duration = (double) levels[i].size() * 0.01;
        p.levels = curve;
        pieces.push_back (std::move (p));
    }
    return pieces;
}

void liltsJob (benchmark::State& state)
{
    const int mics = (int) state.range (0);
    const int steps = (int) state.range (1);
    std::vector<int> keys;
    const auto pieces = piecesOf (parlotest::levelCurves (mics, steps, 15.0, 5), keys);
    // Calls compute directly on the benchmark's thread, with the same pieces each time.
    for (auto _ : state)
        benchmark::DoNotOptimize (liltara::LiltsJob::compute (pieces, lilt::Settings {}, {}, nullptr));
}
} // namespace

BENCHMARK (levelMeasurement)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (levelAnalysisIntoCache)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (decideSpeakers)->Args ({ 3, 1440000 })->Args ({ 8, 360000 })->Unit (benchmark::kMillisecond);
// In 10 ms steps, 360,000 is one hour, 1,440,000 four hours and 8,640,000 a full day.
BENCHMARK (liltsJob)->Args ({ 3, 1440000 })->Args ({ 3, 8640000 })->Args ({ 8, 360000 })->Unit (benchmark::kMillisecond);
