#pragma once

// The readers' common part: reads in blocks of a bounded size and gives silence outside the audio.

#include "host/SessionAudio.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace parlohost::reading
{
/** Splits interleaved frames into the channel buffers from offset on. */
void deinterleave (const float* interleaved, int channels, int64_t frames, float* const* buffers, int64_t offset) noexcept;

void fillSilence (int channels, float* const* buffers, int64_t from, int64_t to) noexcept;

/** Reads in blocks of a bounded size; fills silence outside 0..length. */
class BlockReader : public HostAudioReader
{
public:
    BlockReader (int channelCount, int64_t lengthInSamples)
        : channels (channelCount), length (lengthInSamples), scratch ((size_t) (blockFrames * channelCount)) {}

    bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept override
    {
        if (count < 0 || buffers == nullptr)
            return false;
        if (position > std::numeric_limits<int64_t>::max() - count)
            return false;
        const auto first = std::clamp<int64_t> (-position, 0, count);
        const auto last = std::clamp<int64_t> (length - position, first, count);
        fillSilence (channels, buffers, 0, first);
        for (int64_t done = first; done < last;)
        {
            const auto n = std::min<int64_t> (blockFrames, last - done);
            if (! readBlock (position + done, n, done, buffers))
            {
                fillSilence (channels, buffers, done, count);
                return false;
            }
            done += n;
        }
        fillSilence (channels, buffers, last, count);
        return true;
    }

protected:
    /** Reads frames (within the audio) from position into buffers at offset. */
    virtual bool readBlock (int64_t position, int64_t frames, int64_t offset, float* const* buffers) noexcept = 0;

    static constexpr int64_t blockFrames = 8192;
    const int channels;
    const int64_t length;
    std::vector<float> scratch; // interleaved, blockFrames frames
};
} // namespace parlohost::reading
