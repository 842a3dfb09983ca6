#pragma once

// FFTW's planner (every fftwf_plan_* and fftwf_destroy_plan call) is not thread-safe; executing a
// plan is. All planning in the process goes through fftwPlannerLock(), and the real transforms
// of the bleed code come from one cache of plans by size, planned once and kept until the
// process ends, so that any thread may run them on its own buffers.

#include <complex>
#include <cstddef>
#include <mutex>

namespace lilt
{
/** The process-wide lock that every fftwf_plan_* and fftwf_destroy_plan call takes.
    [any thread but the audio thread] */
std::mutex& fftwPlannerLock();

/** Bytes to which every buffer handed to a RealFft is aligned: a multiple of every SIMD alignment
    FFTW's plans may assume, so that a plan made on one such buffer runs on any other. */
inline constexpr size_t fftAlignment = 64;

/** A forward and an inverse real transform of one size, planned once per process on aligned
    buffers and never destroyed. They run (FFTW's execute with new arrays) on any buffers aligned
    to fftAlignment (an AlignedBuffer, or a multiple of fftAlignment bytes into one), from any
    number of threads at once. */
class RealFft
{
public:
    /** The transforms of size points (a power of two from 2 to 2^24), planned on first use under
        fftwPlannerLock(). Sizes up to 16384 (those run for hours of audio by the convolver) are
        planned with FFTW_MEASURE, which takes up to about half a second once; larger ones (run a
        few hundred times by the estimator) with FFTW_ESTIMATE, which takes milliseconds.
        [any thread but the audio thread] */
    static const RealFft& ofSize (int size);

    int size() const noexcept { return points; }
    int bins() const noexcept { return points / 2 + 1; }

    /** time (size() floats) to spectrum (bins() values), unscaled; time is kept. [any thread] */
    void forward (const float* time, std::complex<float>* spectrum) const noexcept;

    /** spectrum (bins() values) to time (size() floats), unscaled: forward then inverse
        multiplies by size(). The spectrum is overwritten. [any thread] */
    void inverse (std::complex<float>* spectrum, float* time) const noexcept;

    RealFft (const RealFft&) = delete;
    RealFft& operator= (const RealFft&) = delete;

private:
    explicit RealFft (int size);
    ~RealFft() = delete; // kept until the process ends

    int points = 0;
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};

/** A zeroed buffer of count values aligned to fftAlignment. Allocates on
    construction only. [any thread but the audio thread to make or resize] */
template <typename T>
class AlignedBuffer
{
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer (size_t count) { resize (count); }
    ~AlignedBuffer() { release(); }
    AlignedBuffer (AlignedBuffer&& other) noexcept : data_ (other.data_), count_ (other.count_) { other.data_ = nullptr; other.count_ = 0; }
    AlignedBuffer& operator= (AlignedBuffer&& other) noexcept
    {
        if (this != &other)
        {
            release();
            data_ = other.data_;
            count_ = other.count_;
            other.data_ = nullptr;
            other.count_ = 0;
        }
        return *this;
    }
    AlignedBuffer (const AlignedBuffer&) = delete;
    AlignedBuffer& operator= (const AlignedBuffer&) = delete;

    /** Replaces the contents with count zeroed values. */
    void resize (size_t count);

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    size_t size() const noexcept { return count_; }
    T& operator[] (size_t i) noexcept { return data_[i]; }
    const T& operator[] (size_t i) const noexcept { return data_[i]; }

private:
    void release() noexcept;

    T* data_ = nullptr;
    size_t count_ = 0;
};

/** Allocation behind AlignedBuffer: bytes aligned to fftAlignment, and their release. */
void* fftAllocate (size_t bytes);
void fftFree (void* p) noexcept;

template <typename T>
void AlignedBuffer<T>::resize (size_t count)
{
    release();
    if (count == 0)
        return;
    data_ = static_cast<T*> (fftAllocate (count * sizeof (T)));
    count_ = count;
    for (size_t i = 0; i < count; ++i)
        data_[i] = T {};
}

template <typename T>
void AlignedBuffer<T>::release() noexcept
{
    fftFree (data_);
    data_ = nullptr;
    count_ = 0;
}

/** The number of values of T to step by so that each step starts fftAlignment bytes apart:
    count rounded up. */
template <typename T>
constexpr size_t alignedStride (size_t count) noexcept
{
    constexpr size_t perBlock = fftAlignment / sizeof (T);
    return (count + perBlock - 1) / perBlock * perBlock;
}
} // namespace lilt
