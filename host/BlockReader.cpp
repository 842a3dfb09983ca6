/*
 * Spreads interleaved samples over one buffer per channel and zeroes stretches without audio;
 * offsets count samples within a channel.
 */
#include "host/BlockReader.h"

namespace parlohost::reading
{
void deinterleave (const float* interleaved, int channels, int64_t frames, float* const* buffers, int64_t offset) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        float* out = buffers[c] + offset;
        const float* in = interleaved + c;
        for (int64_t i = 0; i < frames; ++i, in += channels)
            out[i] = *in;
    }
}

void fillSilence (int channels, float* const* buffers, int64_t from, int64_t to) noexcept
{
    // An empty or reversed range writes nothing, so callers need not check.
    if (to > from)
        for (int c = 0; c < channels; ++c)
            std::fill (buffers[c] + from, buffers[c] + to, 0.0f);
}
} // namespace parlohost::reading
