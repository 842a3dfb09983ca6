#pragma once

// The 16384-point real transforms of the bleed and arrival measurements. FFTW (planned once per
// process, out of place on aligned buffers) does them several times faster than
// juce::dsp::FFT's in-place real transforms, with the same results within float rounding.

#include <complex>
#include <memory>

namespace lilt
{
class RealTransform
{
public:
    static constexpr int size = 16384;
    static constexpr int bins = size / 2 + 1;

    RealTransform();
    ~RealTransform();
    RealTransform (const RealTransform&) = delete;
    RealTransform& operator= (const RealTransform&) = delete;

    /** The real signal to transform: size floats. */
    float* signal() noexcept { return time; }

    /** The spectrum: bins values (the rest mirror them). */
    std::complex<float>* spectrum() noexcept { return frequency; }

    /** signal() -> spectrum(); the signal is kept. */
    void forward() noexcept;

    /** spectrum() -> signal(), scaled by 1 / size; the spectrum is overwritten. */
    void inverse() noexcept;

    struct Plans;

private:
    float* time = nullptr;
    std::complex<float>* frequency = nullptr;
    const Plans& plans;
};
} // namespace lilt
