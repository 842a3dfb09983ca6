#pragma once

// The third part of a playback renderer: subtracting from the work buffer the bleed of other
// mics that the bleed plan lists for this renderer's lane.

#include "base/Records.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace liltara
{
class BleedSubtraction final
{
public:
    /** [message thread] */
    void prepare (double sampleRate, int maximumBlockSize);

    void reset() noexcept {}

    /** [audio thread] Subtracts one feed from count samples of the channels, for timeline
        samples [from, from + count). Clips without decoded audio are read through reader.
        Returns false when a part of the source could not be read. */
    bool process (const lilt::Feed& feed, lilt::ClipReader& reader, int64_t from, int count,
                  float* const* channels, int numChannels) noexcept;

private:
    double sampleRate = 48000.0;
    std::vector<float> history;
};
} // namespace liltara
