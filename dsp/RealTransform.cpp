#include "dsp/RealTransform.h"

#include "dsp/FftwPlanning.h"

#include <fftw3.h>

#include <algorithm>
#include <mutex>

namespace lilt
{
struct RealTransform::Plans
{
    fftwf_plan forward = nullptr, inverse = nullptr;

    Plans()
    {
        // Planned on buffers from fftwf_malloc; every RealTransform uses buffers aligned the same
        // way, so the plans may run on them from any thread.
        auto* t = static_cast<float*> (fftwf_malloc (sizeof (float) * size));
        auto* f = static_cast<fftwf_complex*> (fftwf_malloc (sizeof (fftwf_complex) * bins));
        forward = fftwf_plan_dft_r2c_1d (size, t, f, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
        inverse = fftwf_plan_dft_c2r_1d (size, f, t, FFTW_MEASURE);
        fftwf_free (t);
        fftwf_free (f);
    }
};

namespace
{
const RealTransform::Plans& sharedPlans();
}

RealTransform::RealTransform()
    : time (static_cast<float*> (fftwf_malloc (sizeof (float) * size))),
      frequency (reinterpret_cast<std::complex<float>*> (fftwf_malloc (sizeof (fftwf_complex) * bins))),
      plans (sharedPlans())
{
    std::fill (time, time + size, 0.0f);
    std::fill (frequency, frequency + bins, std::complex<float> {});
}

RealTransform::~RealTransform()
{
    fftwf_free (time);
    fftwf_free (frequency);
}

void RealTransform::forward() noexcept
{
    fftwf_execute_dft_r2c (plans.forward, time, reinterpret_cast<fftwf_complex*> (frequency));
}

void RealTransform::inverse() noexcept
{
    fftwf_execute_dft_c2r (plans.inverse, reinterpret_cast<fftwf_complex*> (frequency), time);
    constexpr float scale = 1.0f / (float) size;
    for (int i = 0; i < size; ++i)
        time[i] *= scale;
}

namespace
{
const RealTransform::Plans& sharedPlans()
{
    // FFTW's planner is not thread-safe; the plans are made once, under the process's planner
    // lock, and kept.
    const std::lock_guard<std::mutex> guard (fftwPlannerLock());
    static const auto* plans = new RealTransform::Plans();
    return *plans;
}
} // namespace
} // namespace lilt
