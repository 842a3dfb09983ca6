/*
 * Streams interleaved floats through one soxr resampler and hands each block of output to the
 * caller's sink. convert() may be called again and again, as soxr keeps its state in between;
 * drain() then ends the input and fetches the rest. All output passes through the one buffer
 * converted, so a sink must use or copy the samples before it returns.
 */
#include "host/Resampler.h"

#include <soxr.h>

namespace parlohost::reading
{
Resampler::Resampler (double inRate, double outRate, int channelCount, int64_t framesPerBlock)
    : channels (channelCount), blockFrames (framesPerBlock)
{
    soxr_error_t failed = nullptr;
    resampler = soxr_create (inRate, outRate, (unsigned) channels, &failed, nullptr, nullptr, nullptr);
    if (resampler == nullptr || failed != nullptr)
        problem = failed != nullptr ? failed : "the resampler refused";
    else
        converted.resize ((size_t) (blockFrames * channels));
}

Resampler::~Resampler()
{
    if (resampler != nullptr)
        soxr_delete (resampler);
}

bool Resampler::convert (const float* interleaved, int64_t frames, const Sink& sink)
{
    while (frames > 0)
    {
        size_t used = 0, produced = 0;
        if (problem != nullptr
            || soxr_process (resampler, interleaved, (size_t) frames, &used, converted.data(), (size_t) blockFrames, &produced) != nullptr)
            return false;
        // A sink that stops is no failure, so the result stays true.
        if (! sink (converted.data(), (int64_t) produced))
            return true;
        // used counts frames, not floats: 100 stereo frames move the pointer by 200.
        interleaved += used * (size_t) channels;
        frames -= (int64_t) used;
        if (used == 0 && produced == 0)
            break; // cannot happen with room for output; never loops forever
    }
    return true;
}

void Resampler::drain (const Sink& sink)
{
    for (int i = 0; i < 1 << 20 && problem == nullptr; ++i)
    {
        size_t produced = 0;
        if (soxr_process (resampler, nullptr, 0, nullptr, converted.data(), (size_t) blockFrames, &produced) != nullptr || produced == 0)
            break;
        if (! sink (converted.data(), (int64_t) produced))
            break;
    }
}
} // namespace parlohost::reading
