/*
 * Subtracts a filtered source from output blocks by multiplying spectra partition by partition. A
 * filter's taps are cut up and transformed once in make, while the convolver keeps a ring of input
 * spectra that makeOutput multiplies with them and sums. run walks a block frame by frame, calls
 * makeOutput when the kept frame or filter does not match, and subtracts the result. prepare must
 * succeed before run does any work, and the filter has to use the same partition size.
 */
#include "dsp/PartitionedConvolver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace lilt
{
namespace
{
bool isPartitionSize (int size) noexcept
{
    // A power of two has a single bit set, so clearing its lowest bit with size - 1 leaves zero:
    // 64 & 63 is 0, but 96 & 95 is 64.
    return size >= 16 && size <= 65536 && (size & (size - 1)) == 0;
}

/** The frame that holds timeline sample position (frames of size samples, rounded down). */
int64_t frameOf (int64_t position, int size) noexcept
{
    // Plain integer division rounds towards zero, which would put -1 and 1 in the same frame. With
    // size 64, -1 and -64 both give frame -1, and -65 gives -2.
    return position >= 0 ? position / size : -((-position + size - 1) / size);
}

/** Interleaved to split complex values. */
void split (const std::complex<float>* from, float* re, float* im, int count) noexcept
{
    // The standard guarantees that an array of std::complex<float> can be read as alternating real
    // and imaginary floats.
    const auto* f = reinterpret_cast<const float*> (from);
    for (int b = 0; b < count; ++b)
    {
        re[b] = f[2 * b];
        im[b] = f[2 * b + 1];
    }
}
} // namespace

std::shared_ptr<const PartitionedFilter> PartitionedFilter::make (const float* taps, int count, int lead, int partitionSize)
{
    if (! isPartitionSize (partitionSize) || count < 0 || (count > 0 && taps == nullptr))
        return nullptr;

    std::shared_ptr<PartitionedFilter> filter (new PartitionedFilter());
    static std::atomic<uint64_t> made { 0 };
    // The increment comes before the read, so the first id is 1 and 0 stays free to mean that no
    // output has been made. The counter is atomic because filters may be made on several threads
    // at once.
    filter->identity = ++made;
    filter->size = partitionSize;
    filter->tapCount = count;
    filter->leadTaps = lead;
    // Rounds up, so 100 taps in partitions of 64 make 2 parts. A filter without taps still gets
    // one part, all zeros, which subtracts nothing.
    filter->parts = std::max (1, (count + partitionSize - 1) / partitionSize);
    filter->stride = alignedStride<float> ((size_t) partitionSize + 1);
    filter->spectra.resize ((size_t) filter->parts * 2 * filter->stride);

    const auto& fft = RealFft::ofSize (2 * partitionSize);
    AlignedBuffer<float> time ((size_t) 2 * partitionSize);
    AlignedBuffer<std::complex<float>> spectrum ((size_t) fft.bins());
    // The inverse transform's 1 / (2 * partitionSize) is folded into the filter.
    const float scale = 1.0f / (float) (2 * partitionSize);
    for (int q = 0; q < filter->parts; ++q)
    {
        // The taps fill the first half and the second half stays zero. That padding keeps the
        // circular convolution's wrap-around out of the last partitionSize output samples, the
        // ones that run reads.
        std::fill (time.data(), time.data() + time.size(), 0.0f);
        for (int k = 0; k < partitionSize && q * partitionSize + k < count; ++k)
        {
            const float h = taps[q * partitionSize + k];
            time[(size_t) k] = std::isfinite (h) ? h * scale : 0.0f;
        }
        fft.forward (time.data(), spectrum.data());
        auto* re = filter->spectra.data() + (size_t) q * 2 * filter->stride;
        split (spectrum.data(), re, re + filter->stride, fft.bins());
    }
    return filter;
}

std::shared_ptr<const PartitionedFilter> PartitionedFilter::make (const std::vector<float>& taps, int lead, int partitionSize)
{
    return make (taps.data(), (int) taps.size(), lead, partitionSize);
}

void PartitionedConvolver::prepare (int partitionSize, int maxTaps)
{
    if (! isPartitionSize (partitionSize))
    {
        // A partition of 0 marks the convolver as unprepared, and run then returns false without
        // touching the output.
        partition = 0;
        capacity = 0;
        return;
    }
    fft = &RealFft::ofSize (2 * partitionSize);
    partition = partitionSize;
    capacity = std::max (1, (std::max (0, maxTaps) + partitionSize - 1) / partitionSize);
    stride = alignedStride<float> ((size_t) partitionSize + 1);
    delayLine.resize ((size_t) capacity * 2 * stride);
    input.resize ((size_t) 2 * partitionSize);
    sum.resize (2 * stride);
    spectrum.resize ((size_t) fft->bins());
    output.resize ((size_t) 2 * partitionSize);
    reset();
}

void PartitionedConvolver::reset() noexcept
{
    // The buffers need no clearing: with framesHeld at 0 makeOutput trusts none of the history,
    // and outputFilter 0 matches no filter's id, so the kept output is not reused either.
    framesHeld = 0;
    newestFrame = 0;
    outputFrame = 0;
    outputFilter = 0;
}

float* PartitionedConvolver::slotReal (int64_t frame) noexcept
{
    // The second modulo keeps the slot in range for frames before the timeline's start: with
    // capacity 4, frame -1 gives -1, then 3. Neighbouring frames therefore stay in neighbouring
    // slots across zero.
    const auto slot = ((frame % capacity) + capacity) % capacity;
    return delayLine.data() + (size_t) slot * 2 * stride;
}

// Reads one input frame, transforms it and stores its spectrum in the ring. A contiguous call
// requires frame to be newestFrame + 1, since it reuses the samples that the previous push left in
// input.
void PartitionedConvolver::pushFrame (int64_t frame, bool contiguous, FetchFunction fetch, void* context) noexcept
{
    // The input of frame m is the source advanced by the lead over frames m - 1 and m; the
    // previous frame's second half is this frame's first half.
    const int p = partition;
    float* in = input.data();
    if (contiguous)
    {
        // The shift has to come before the fetch, which overwrites the second half.
        std::memmove (in, in + p, sizeof (float) * (size_t) p);
        fetch (context, frame * p + historyLead, p, in + p);
    }
    else
    {
        fetch (context, (frame - 1) * p + historyLead, 2 * p, in);
    }

    fft->forward (in, spectrum.data());
    float* re = slotReal (frame);
    split (spectrum.data(), re, re + stride, p + 1);
    newestFrame = frame;
    // The count stops at capacity because from then on each push overwrites the oldest slot. A
    // fresh start makes everything older unusable, so it counts as 1.
    framesHeld = contiguous ? std::min (framesHeld + 1, capacity) : 1;
}

// Brings the ring up to date for frame, then computes that frame's output. It relies on run having
// checked that the filter's partitions fit the capacity; otherwise newer frames would overwrite
// ones still needed.
void PartitionedConvolver::makeOutput (const PartitionedFilter& filter, int64_t frame, FetchFunction fetch, void* context) noexcept
{
    const int needed = filter.partitions();

    // The delay line must hold frames frame - needed + 1 .. frame. Held now are
    // newestFrame - framesHeld + 1 .. newestFrame. Contiguous playback moves on by one frame per
    // partition; a jump back within the held frames needs nothing new; any other jump (a seek)
    // transforms the needed frames afresh.
    const int64_t oldestNeeded = frame - needed + 1;
    // With frames 7 to 10 held and 3 needed, frame 9 needs 7 to 9 and pushes nothing, while frame
    // 11 pushes one. Frame 14 lies 4 past the newest, more than the 3 needed, so the ring restarts
    // at frame 12.
    const bool keepsHistory = framesHeld > 0 && oldestNeeded >= newestFrame - framesHeld + 1;
    if (! (keepsHistory && frame <= newestFrame))
    {
        if (! (keepsHistory && frame - newestFrame <= needed))
            pushFrame (oldestNeeded, false, fetch, context);
        while (newestFrame < frame)
            pushFrame (newestFrame + 1, true, fetch, context);
    }

    // The summed spectrum: partition q of the filter times the input q frames back.
    const int bins = partition + 1;
    float* sr = sum.data();
    float* si = sr + stride;
    {
        // Partition 0 assigns instead of adding, so the previous frame's sum needs no clearing.
        const float* hr = filter.real (0);
        const float* hi = filter.imag (0);
        const float* xr = slotReal (frame);
        const float* xi = xr + stride;
        for (int b = 0; b < bins; ++b)
        {
            sr[b] = hr[b] * xr[b] - hi[b] * xi[b];
            si[b] = hr[b] * xi[b] + hi[b] * xr[b];
        }
    }
    for (int q = 1; q < needed; ++q)
    {
        const float* hr = filter.real (q);
        const float* hi = filter.imag (q);
        const float* xr = slotReal (frame - q);
        const float* xi = xr + stride;
        for (int b = 0; b < bins; ++b)
        {
            sr[b] += hr[b] * xr[b] - hi[b] * xi[b];
            si[b] += hr[b] * xi[b] + hi[b] * xr[b];
        }
    }

    auto* s = reinterpret_cast<float*> (spectrum.data());
    for (int b = 0; b < bins; ++b)
    {
        s[2 * b] = sr[b];
        s[2 * b + 1] = si[b];
    }
    fft->inverse (spectrum.data(), output.data());
    // These two values are the key by which run recognises that the output can be reused.
    outputFrame = frame;
    outputFilter = filter.id();
}

bool PartitionedConvolver::run (const PartitionedFilter& filter, int64_t start, float* out, int count,
                                FetchFunction fetch, void* context) noexcept
{
    if (partition == 0 || filter.partitionSize() != partition || filter.partitions() > capacity)
        return false;

    // The held frames were read with the lead of the filter they were made for.
    if (filter.lead() != historyLead)
    {
        reset();
        historyLead = filter.lead();
    }

    const int p = partition;
    int64_t position = start;
    int done = 0;
    while (done < count)
    {
        const int64_t frame = frameOf (position, p);
        // Another filter with the same lead redoes the output but can still use the held input
        // spectra, because those do not depend on the taps.
        if (outputFilter != filter.id() || outputFrame != frame)
            makeOutput (filter, frame, fetch, context);

        const int offset = (int) (position - frame * p);
        // Cuts the block at frame borders: with partitions of 64, a start of 100 and a count of
        // 100 give pieces of 28, 64 and 8 samples.
        const int n = std::min (count - done, p - offset);
        // The first half of the inverse transform is mixed with wrapped-around samples, so reading
        // starts at p.
        const float* bleed = output.data() + p + offset;
        float* o = out + done;
        for (int i = 0; i < n; ++i)
            o[i] -= bleed[i];
        position += n;
        done += n;
    }
    return true;
}
} // namespace lilt
