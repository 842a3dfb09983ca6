// The 16384-point transforms of the bleed and arrival jobs: juce::dsp::FFT's own engine against
// lilt::RealTransform (FFTW), which the jobs use.

#include "dsp/RealTransform.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <random>

namespace
{
constexpr int order = 14, size = 1 << order;

// Reseeded on every call, so both engines get identical input.
std::vector<float> noise (int n)
{
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> uni (-1.0f, 1.0f);
    std::vector<float> v ((size_t) n);
    for (auto& x : v)
        x = uni (rng);
    return v;
}

void juceRealForward (benchmark::State& state)
{
    juce::dsp::FFT fft (order);
    // Half a transform of signal; the other half stays zero, as in a zero-padded block.
    const auto input = noise (size / 2);
    // JUCE's real-only transform works in place and needs twice the transform size in floats.
    std::vector<float> work ((size_t) size * 2);
    for (auto _ : state)
    {
        // The previous result overwrote the buffer, so it is cleared and refilled on each pass,
        // and that cost is part of the timing.
        std::fill (work.begin(), work.end(), 0.0f);
        std::copy (input.begin(), input.end(), work.begin());
        fft.performRealOnlyForwardTransform (work.data());
        benchmark::DoNotOptimize (work.data());
    }
}

void fftwRealForward (benchmark::State& state)
{
    lilt::RealTransform transform;
    const auto input = noise (size / 2);
    for (auto _ : state)
    {
        // Refilled inside the loop here too, so both timings include preparing the input.
        std::fill (transform.signal(), transform.signal() + size, 0.0f);
        std::copy (input.begin(), input.end(), transform.signal());
        transform.forward();
        benchmark::DoNotOptimize (transform.spectrum());
    }
}

/** Both engines agree within float rounding. */
void enginesAgree (benchmark::State& state)
{
    juce::dsp::FFT fft (order);
    lilt::RealTransform transform;
    const auto input = noise (size / 2);
    std::vector<float> work ((size_t) size * 2, 0.0f);
    std::copy (input.begin(), input.end(), work.begin());
    std::copy (input.begin(), input.end(), transform.signal());
    // The flag asks only for the non-negative frequencies, which are all that is compared below.
    fft.performRealOnlyForwardTransform (work.data(), true);
    transform.forward();
    double worst = 0.0;
    // JUCE interleaves real and imaginary parts, so bin 3 sits at floats 6 and 7. Bins 0 to 8192
    // inclusive are checked.
    for (int k = 0; k <= size / 2; ++k)
        worst = std::max (worst, (double) std::abs (std::complex<float> (work[(size_t) (2 * k)], work[(size_t) (2 * k + 1)]) - transform.spectrum()[k]));
    for (auto _ : state)
        benchmark::DoNotOptimize (worst);
    state.counters["largest_difference"] = worst;
}
} // namespace

BENCHMARK (juceRealForward)->Unit (benchmark::kMicrosecond);
BENCHMARK (fftwRealForward)->Unit (benchmark::kMicrosecond);
// The comparison runs before the loop, so one iteration is enough; the counter is the result, not
// the time.
BENCHMARK (enginesAgree)->Iterations (1);
