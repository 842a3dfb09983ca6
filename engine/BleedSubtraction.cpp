#include "engine/BleedSubtraction.h"

#include "aramodel/ModelObjects.h"

#include <cmath>

namespace liltara
{
void BleedSubtraction::prepare (double rate, int maximumBlockSize)
{
    sampleRate = rate;
    history.assign ((size_t) maximumBlockSize + 8196, 0.0f);
}

bool BleedSubtraction::process (const lilt::Feed& feed, lilt::ClipReader& reader, int64_t from, int count,
                                float* const* channels, int n) noexcept
{
    const double d = feed.delaySamples;
    if (! std::isfinite (d))
        return true;
    const auto D = (int64_t) std::ceil (d);
    const auto i0 = (int64_t) std::floor (d);
    const auto E = std::max ((int64_t) 0, -i0);
    const auto need = D + 2 + count + E;
    if (D >= 8191 || need > (int64_t) history.size() || need <= 0)
        return true;

    std::fill (history.begin(), history.begin() + need, 0.0f);
    const int64_t windowStart = from - D - 2;
    const int64_t windowEnd = from + count + E;

    bool ok = true;
    for (const auto& clip : feed.clips)
    {
        const auto a = std::max (windowStart, clip.start);
        const auto b = std::min (windowEnd, clip.start + clip.length);
        if (a >= b)
            continue;

        float* dest = history.data() + (a - windowStart);
        const int64_t sourceStart = a - clip.start + clip.offset;

        if (clip.cache != nullptr)
        {
            // A source analysed at another rate than ours would be read at the wrong place.
            if (clip.source != nullptr && std::abs (clip.source->getSampleRate() - sampleRate) > 0.5)
            {
                ok = false;
                continue;
            }
            const auto& cache = *clip.cache;
            const int channelCount = (int) cache.channels.size();
            if (channelCount == 0)
                continue;
            const float scale = 1.0f / (float) channelCount;
            const int64_t first = std::clamp (-sourceStart, (int64_t) 0, b - a);
            const int64_t last = std::clamp (cache.numSamples - sourceStart, first, b - a);
            for (int c = 0; c < channelCount; ++c)
                if (last > first)
                    juce::FloatVectorOperations::addWithMultiply (dest + first, cache.channels[(size_t) c].data() + sourceStart + first,
                                                                  scale, (int) (last - first));
        }
        else if (! reader.addMono (clip, sourceStart, (int) (b - a), dest))
        {
            ok = false;
        }
    }

    const float frac = (float) (d - (double) i0);
    const int64_t k0 = D + 2 - i0;
    const float* h = history.data() + k0;
    for (int c = 0; c < n; ++c)
    {
        float* out = channels[c];
        for (int i = 0; i < count; ++i)
            out[i] -= feed.gain * (h[i - 1] * frac + h[i] * (1.0f - frac));
    }
    return ok;
}
} // namespace liltara
