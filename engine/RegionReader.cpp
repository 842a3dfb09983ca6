/*
 * Fills a work buffer with a stretch of source audio, copied from decoded memory when that has the
 * requested number of channels and otherwise read through the given reader. The buffer must be
 * prepared first, because a block larger than it is refused. After a successful read, samples that
 * are NaN or infinite are set to zero in place.
 */
#include "engine/RegionReader.h"

#include <algorithm>
#include <cstring>

namespace liltara
{
void RegionReader::prepare (int maximumBlockSize)
{
    if (work.getNumChannels() != maxChannels || work.getNumSamples() != maximumBlockSize)
        work.setSize (maxChannels, maximumBlockSize);
}

namespace
{
/** Samples that are not finite (NaN, infinity) become silence, so a damaged recording never puts
    them into an output. */
void silenceNonFinite (float* x, int count) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, x + i, sizeof bits);
        // An exponent of all ones marks both NaN and infinity. Testing the bits also works in
        // fast-math builds, where isfinite may be optimised away.
        if ((bits & 0x7f800000u) == 0x7f800000u)
            x[i] = 0.0f;
    }
}
} // namespace

bool RegionReader::process (const lilt::AudioCache* cache, PossiblyBufferedReader* reader, int n,
                            int64_t sourcePosition, int count, int timeoutMs) noexcept
{
    if (n < 1 || n > maxChannels || count > work.getNumSamples())
        return false;
    const bool ok = read (cache, reader, n, sourcePosition, count, timeoutMs);
    if (ok)
        for (int c = 0; c < n; ++c)
            silenceNonFinite (work.getWritePointer (c), count);
    return ok;
}

bool RegionReader::read (const lilt::AudioCache* cache, PossiblyBufferedReader* reader, int n,
                         int64_t sourcePosition, int count, int timeoutMs) noexcept
{
    if (cache != nullptr && (int) cache->channels.size() == n)
    {
        for (int c = 0; c < n; ++c)
        {
            auto* dest = work.getWritePointer (c);
            const auto& data = cache->channels[(size_t) c];
            // With sourcePosition -100, count 512 and 300 cached samples, first is 100 and last
            // 400: 100 zeros, the 300 samples, then 112 zeros. Past the end of the cache both are
            // 0 and the block is silent.
            const int64_t first = std::clamp (-sourcePosition, (int64_t) 0, (int64_t) count);
            const int64_t last = std::clamp (cache->numSamples - sourcePosition, first, (int64_t) count);
            std::fill (dest, dest + first, 0.0f);
            if (last > first)
                std::copy (data.data() + sourcePosition + first, data.data() + sourcePosition + last, dest + first);
            std::fill (dest + last, dest + count, 0.0f);
        }
        return true;
    }

    if (reader == nullptr)
        return false;
    reader->setTimeout (timeoutMs);
    return reader->get().read (work.getArrayOfWritePointers(), n, sourcePosition, count);
}
} // namespace liltara
