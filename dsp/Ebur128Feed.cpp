/*
 * Feeds planar float blocks to a libebur128 state owned from constructor to destructor; add()
 * accumulates into it, global() and truePeak() read it, and each of them tolerates a null state.
 */
#include "dsp/Ebur128Feed.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lilt
{
Ebur128Feed::Ebur128Feed (double sampleRate, int numChannels, int mode)
    : channels (numChannels), st (ebur128_init ((unsigned) numChannels, (unsigned long) std::lround (sampleRate), mode))
{
    // Mono is already in frame order, so add() passes it straight on and this buffer stays empty.
    if (channels > 1)
        interleaved.resize ((size_t) channels * chunk);
}

Ebur128Feed::~Ebur128Feed()
{
    if (st != nullptr)
        ebur128_destroy (&st);
}

void Ebur128Feed::add (const float* const* data, int from, int numSamples)
{
    if (st == nullptr)
        return;
    if (channels == 1)
    {
        ebur128_add_frames_float (st, data[0] + from, (size_t) numSamples);
        return;
    }
    // Chunks bound the scratch buffer, so add() never allocates it: 10000 samples go in as 4096,
    // 4096 and 1808.
    for (int done = 0; done < numSamples; done += chunk)
    {
        const int n = std::min (chunk, numSamples - done);
        for (int c = 0; c < channels; ++c)
        {
            const float* in = data[c] + from + done;
            for (int i = 0; i < n; ++i)
                interleaved[(size_t) (i * channels + c)] = in[i];
        }
        ebur128_add_frames_float (st, interleaved.data(), (size_t) n);
    }
}

double Ebur128Feed::global() const
{
    double v = -HUGE_VAL;
    if (st == nullptr || ebur128_loudness_global (st, &v) != EBUR128_SUCCESS)
        return -std::numeric_limits<double>::infinity();
    return v;
}

double Ebur128Feed::truePeak() const
{
    double peak = 0.0;
    if (st == nullptr)
        return peak;
    for (unsigned c = 0; c < st->channels; ++c)
    {
        double v = 0.0;
        // A channel whose query fails, as when the mode lacks true peak, is skipped, leaving 0 if
        // none succeeds.
        if (ebur128_true_peak (st, c, &v) == EBUR128_SUCCESS)
            peak = std::max (peak, v);
    }
    return peak;
}
} // namespace lilt
