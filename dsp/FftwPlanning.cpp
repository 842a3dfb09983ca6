#include "dsp/FftwPlanning.h"

#include <fftw3.h>

#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>

namespace lilt
{
std::mutex& fftwPlannerLock()
{
    static std::mutex lock;
    return lock;
}

void* fftAllocate (size_t bytes)
{
    const size_t rounded = (bytes + fftAlignment - 1) / fftAlignment * fftAlignment;
    void* p = std::aligned_alloc (fftAlignment, rounded == 0 ? fftAlignment : rounded);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void fftFree (void* p) noexcept
{
    std::free (p);
}

RealFft::RealFft (int size) : points (size)
{
    // Planned on buffers aligned like every buffer the plans will run on; FFTW_MEASURE overwrites
    // them while it times its candidates, so they are scratch.
    AlignedBuffer<float> time ((size_t) size);
    AlignedBuffer<std::complex<float>> spectrum ((size_t) size / 2 + 1);
    auto* t = time.data();
    auto* f = reinterpret_cast<fftwf_complex*> (spectrum.data());
    const unsigned effort = size <= 16384 ? FFTW_MEASURE : FFTW_ESTIMATE;
    forwardPlan = fftwf_plan_dft_r2c_1d (size, t, f, effort | FFTW_PRESERVE_INPUT);
    inversePlan = fftwf_plan_dft_c2r_1d (size, f, t, effort | FFTW_DESTROY_INPUT);
    if (forwardPlan == nullptr || inversePlan == nullptr)
        throw std::bad_alloc();
}

const RealFft& RealFft::ofSize (int size)
{
    if (size < 2 || size > (1 << 24) || (size & (size - 1)) != 0)
        throw std::invalid_argument ("RealFft: the size must be a power of two from 2 to 2^24");

    // Plans are looked up and made under the planner's lock, so a size is planned once even when
    // several threads ask for it at the same time; they live until the process ends.
    static auto& plans = *new std::map<int, const RealFft*>(); // never destroyed, like the plans
    const std::lock_guard<std::mutex> guard (fftwPlannerLock());
    auto& slot = plans[size];
    if (slot == nullptr)
        slot = new RealFft (size);
    return *slot;
}

void RealFft::forward (const float* time, std::complex<float>* spectrum) const noexcept
{
    // An out-of-place forward plan made with FFTW_PRESERVE_INPUT leaves its input as it was.
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), const_cast<float*> (time),
                           reinterpret_cast<fftwf_complex*> (spectrum));
}

void RealFft::inverse (std::complex<float>* spectrum, float* time) const noexcept
{
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (inversePlan), reinterpret_cast<fftwf_complex*> (spectrum), time);
}
} // namespace lilt
