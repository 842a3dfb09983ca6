/*
 * Adds clip audio, mixed down to mono, into a timeline buffer. The lane version only hands over
 * its clip list; the list version cuts each clip to the window, then sums its cached channels or
 * asks the reader to add them. Both add to what out already holds, so overlapping clips sum and
 * the caller sets the starting contents.
 */
#include "dsp/LaneReading.h"

#include <algorithm>
#include <cmath>

namespace lilt
{
bool readLaneMono (const LaneAudio& lane, int64_t start, int count, float* out, ClipReader* reader)
{
    return readClipsMono (lane.clips, start, count, out, reader);
}

bool readClipsMono (const std::vector<Clip>& clips, int64_t start, int count, float* out, ClipReader* reader)
{
    bool ok = true;
    const int64_t end = start + count;
    for (const auto& clip : clips)
    {
        const auto x = std::max (start, clip.start);
        const auto y = std::min (end, clip.start + clip.length);
        if (x >= y)
            continue;

        float* dest = out + (x - start);
        const int64_t sourceStart = x - clip.start + clip.offset;

        if (clip.cache != nullptr)
        {
            const auto& cache = *clip.cache;
            const auto channels = cache.channels.size();
            if (channels == 0)
                continue;
            const float scale = 1.0f / (float) channels;
            // Skips source positions outside the cache: with sourceStart -100, 480 samples wanted
            // and 300 cached, u runs from 100 to 399.
            const auto first = std::clamp<int64_t> (-sourceStart, 0, y - x);
            const auto last = std::clamp<int64_t> (cache.numSamples - sourceStart, first, y - x);
            for (const auto& channel : cache.channels)
            {
                const float* in = channel.data() + sourceStart;
                for (int64_t u = first; u < last; ++u)
                    if (std::isfinite (in[u]))
                        dest[u] += in[u] * scale;
            }
        }
        else if (reader != nullptr)
        {
            if (reader->addMono (clip, sourceStart, (int) (y - x), dest))
            {
                for (int64_t u = 0; u < y - x; ++u)
                    if (! std::isfinite (dest[u]))
                        dest[u] = 0.0f;
            }
            else
            {
                // The loop goes on, so the clips after an unreadable one are still mixed.
                ok = false;
            }
        }
    }
    return ok;
}
} // namespace lilt
