#pragma once

// Bleed subtraction by uniformly partitioned FFT convolution (overlap-save with a frequency-domain
// delay line). A filter of taps h[0 .. taps) with lead L subtracts, from each output sample i of a
// block that starts at timeline sample `start`,
//
//     out[i] -= sum over k of h[k] * x[start + i - k + L]
//
// so tap k acts k - L samples later than the source: the first L taps reach ahead of the direct
// sound. The source x is read through a fetch callback from audio the caller holds (on disk or in
// memory), so reaching ahead costs no latency.
//
// Frames are whole partitions on the timeline (frame f covers samples f * P .. f * P + P - 1), so
// the output does not depend on how the host cuts its blocks: blocks of 1 sample or of 64k give
// the same samples, bit for bit. Contiguous playback transforms one new input frame per partition
// and keeps the output of a frame that a block leaves half used for the next block; any other
// jump (a seek) transforms the frames the filter needs afresh.

#include "dsp/FftwPlanning.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace lilt
{
/** A filter's partition spectra, transformed once off the audio thread and never changed, so one
    bleed plan's filters can be shared by any number of convolvers on any threads. */
class PartitionedFilter
{
public:
    /** Transforms count taps (non-finite taps count as 0) with lead taps before the direct sound
        into partitions of partitionSize (a power of two from 16 to 65536), or returns nullptr when
        the size is not one. [message thread or worker: allocates, may plan transforms] */
    static std::shared_ptr<const PartitionedFilter> make (const float* taps, int count, int lead, int partitionSize);
    static std::shared_ptr<const PartitionedFilter> make (const std::vector<float>& taps, int lead, int partitionSize);

    int partitionSize() const noexcept { return size; }
    int partitions() const noexcept { return parts; }
    int taps() const noexcept { return tapCount; }
    int lead() const noexcept { return leadTaps; }

    /** A number no other filter of this process has. */
    uint64_t id() const noexcept { return identity; }

    /** Partition q's spectrum, scaled by 1 / (2 * partitionSize()) for the inverse transform:
        real parts then imaginary parts, each partitionSize() + 1 values, binStride() apart. */
    const float* real (int q) const noexcept { return spectra.data() + (size_t) q * 2 * stride; }
    const float* imag (int q) const noexcept { return real (q) + stride; }
    size_t binStride() const noexcept { return stride; }

private:
    PartitionedFilter() = default;

    int size = 0, parts = 0, tapCount = 0, leadTaps = 0;
    size_t stride = 0;
    uint64_t identity = 0;
    AlignedBuffer<float> spectra;
};

/** Subtracts one source filtered by one PartitionedFilter from a block of output, shaped like a
    juce::dsp processor: prepare() allocates, process() runs on the audio thread without allocating,
    locking or calling the system. */
class PartitionedConvolver
{
public:
    PartitionedConvolver() = default;
    PartitionedConvolver (const PartitionedConvolver&) = delete;
    PartitionedConvolver& operator= (const PartitionedConvolver&) = delete;

    /** Allocates for filters of up to maxTaps taps cut into partitionSize parts (a power of two
        from 16 to 65536) and forgets any history. The first use of a partition size in the
        process plans its transforms (up to about half a second). [message thread or worker] */
    void prepare (int partitionSize, int maxTaps);

    /** Forgets the source's history; the next process() transforms the frames it needs afresh.
        Call it when the source's audio changes under the same timeline positions. [audio thread] */
    void reset() noexcept;

    bool isPrepared() const noexcept { return partition > 0; }
    int partitionSize() const noexcept { return partition; }
    int maxPartitions() const noexcept { return capacity; }

    /** out[i] -= sum over k of h[k] * x[start + i - k + lead] for i in [0, count), where
        fetch (int64_t position, int count, float* dest) writes x[position .. position + count) into
        dest (zeros where there is no audio). Fetch runs on the calling thread (so it must not
        allocate or lock either), is asked for at most 2 * partitionSize() samples at a time, and
        for none later than start + count + partitionSize() + lead. Each frame of output is made
        once and kept until the block after it needs the next frame, so calls over the same
        frame cost nothing but the copy.
        Returns false, leaving out as it was, when the filter was cut into another partition size
        or has more partitions than prepared for. [audio thread] */
    template <typename Fetch>
    bool process (const PartitionedFilter& filter, int64_t start, float* out, int count, Fetch&& fetch) noexcept
    {
        using Pointer = decltype (&fetch);
        return run (filter, start, out, count,
                    [] (void* c, int64_t position, int n, float* dest) noexcept
                    { (*static_cast<Pointer> (c)) (position, n, dest); },
                    const_cast<void*> (static_cast<const void*> (&fetch)));
    }

private:
    using FetchFunction = void (*) (void* context, int64_t position, int count, float* dest) noexcept;

    bool run (const PartitionedFilter&, int64_t start, float* out, int count, FetchFunction, void* context) noexcept;
    void makeOutput (const PartitionedFilter&, int64_t frame, FetchFunction, void* context) noexcept;
    void pushFrame (int64_t frame, bool contiguous, FetchFunction, void* context) noexcept;
    float* slotReal (int64_t frame) noexcept;

    const RealFft* fft = nullptr;
    int partition = 0, capacity = 0;
    size_t stride = 0;
    AlignedBuffer<float> delayLine;   // capacity slots: the input frames' spectra, real then imaginary parts
    AlignedBuffer<float> input;       // 2 * partition: the source of the newest frame, x advanced by the lead
    AlignedBuffer<float> sum;         // the summed spectrum, real then imaginary parts
    AlignedBuffer<std::complex<float>> spectrum; // transform scratch, interleaved
    AlignedBuffer<float> output;      // 2 * partition: the last half is the output frame's bleed

    int64_t newestFrame = 0;          // the input frame in the delay line's newest slot
    int framesHeld = 0;               // contiguous frames held, ending with newestFrame
    int historyLead = 0;              // the lead the held frames were read with
    int64_t outputFrame = 0;
    uint64_t outputFilter = 0;        // the filter the output frame was made with (0: none)
};
} // namespace lilt
