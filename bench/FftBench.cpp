// The 16384-point transforms of the bleed and arrival jobs: through juce::dsp::FFT (whichever
// engine the build selected) and through FFTW called directly, for comparison.

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <juce_dsp/juce_dsp.h>

#include <random>

namespace
{
constexpr int order = 14, size = 1 << order;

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
    const auto input = noise (size / 2);
    std::vector<float> work ((size_t) size * 2);
    for (auto _ : state)
    {
        std::fill (work.begin(), work.end(), 0.0f);
        std::copy (input.begin(), input.end(), work.begin());
        fft.performRealOnlyForwardTransform (work.data());
        benchmark::DoNotOptimize (work.data());
    }
}

void fftwRealForward (benchmark::State& state)
{
    std::vector<float> in ((size_t) size);
    std::vector<fftwf_complex> out ((size_t) size / 2 + 1);
    const auto plan = fftwf_plan_dft_r2c_1d (size, in.data(), out.data(), FFTW_ESTIMATE);
    const auto input = noise (size / 2);
    for (auto _ : state)
    {
        std::fill (in.begin(), in.end(), 0.0f);
        std::copy (input.begin(), input.end(), in.begin());
        fftwf_execute (plan);
        benchmark::DoNotOptimize (out.data());
    }
    fftwf_destroy_plan (plan);
}
} // namespace

BENCHMARK (juceRealForward)->Unit (benchmark::kMicrosecond);
BENCHMARK (fftwRealForward)->Unit (benchmark::kMicrosecond);
