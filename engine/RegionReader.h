#pragma once

// The first part of a playback renderer: reading a stretch of one region's source into a work
// buffer, from the decoded audio when the document keeps it, else through the source's reader.

#include "base/Records.h"
#include "engine/SourceReaders.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace liltara
{
class RegionReader final
{
public:
    static constexpr int maxChannels = 8;

    /** [message thread] Sizes the work buffer for blocks of up to maximumBlockSize samples. */
    void prepare (int maximumBlockSize);

    /** Nothing is carried from block to block. */
    void reset() noexcept {}

    int maximumBlockSize() const noexcept { return work.getNumSamples(); }

    /** [audio thread] Reads count (at most the prepared size) samples of numChannels channels
        from sourcePosition on: from cache when given (silence outside it), else through reader,
        waiting at most timeoutMs for a buffered one. Samples that are not finite read as
        silence. False, with silence, when the read fails. */
    bool process (const lilt::AudioCache* cache, PossiblyBufferedReader* reader, int numChannels,
                  int64_t sourcePosition, int count, int timeoutMs) noexcept;

    /** The work buffer: the channels read, then processed in place by the other parts. */
    juce::AudioBuffer<float>& output() noexcept { return work; }

private:
    bool read (const lilt::AudioCache* cache, PossiblyBufferedReader* reader, int numChannels,
               int64_t sourcePosition, int count, int timeoutMs) noexcept;

    juce::AudioBuffer<float> work;
};
} // namespace liltara
