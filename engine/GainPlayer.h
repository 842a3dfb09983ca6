#pragma once

// The second part of a playback renderer: playing a lane's gain curve (its lilt) over the work
// buffer, interpolated linearly between 10 ms steps, with a 40 ms crossfade from the gain that
// was playing whenever a new result arrives.

#include "base/Records.h"

#include <vector>

namespace liltara
{
class GainPlayer final
{
public:
    /** [message thread] */
    void prepare (double sampleRate, int maximumBlockSize);

    /** No crossfade pending; the current gain is unity. */
    void reset() noexcept;

    /** [audio thread] At the start of a block: a result with a new serial number (not the first)
        starts a crossfade from the gain playing now. */
    void startBlock (uint64_t liltsSerial) noexcept;

    /** [audio thread] At the end of a block of numSamples samples. */
    void endBlock (int numSamples) noexcept;

    /** [audio thread] Multiplies count samples of the channels by the lane's gain for timeline
        samples [from, from + count), which start outputOffset samples into the block. After the
        last step the last gain holds, unless the lilts were cut short of the timeline: then the
        gain goes to unity over one step. Returns the last gain applied. count is at most the
        prepared block size. */
    float process (const lilt::Lilts& lilts, const lilt::Lane& lane, int64_t from, int outputOffset,
                   float* const* channels, int numChannels, int count) noexcept;

    /** The last linear gain applied. */
    float currentGain() const noexcept { return current; }

private:
    double sampleRate = 48000.0;
    std::vector<float> gains;
    uint64_t lastSerial = 0;
    float current = 1.0f;
    float rampFrom = 1.0f;
    int32_t rampRemaining = 0;
};
} // namespace liltara
