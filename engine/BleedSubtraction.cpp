#include "engine/BleedSubtraction.h"

#include "engine/LiltAudioSource.h"
#include "dsp/LaneReading.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

namespace liltara
{
FeedPlayer FeedPlayer::make (const lilt::Feed& feed)
{
    FeedPlayer player;
    player.feed = &feed;
    if (feed.filter != nullptr)
    {
        player.convolver = std::make_unique<lilt::PartitionedConvolver>();
        player.convolver->prepare (feed.filter->partitionSize(), feed.filter->taps());
    }
    return player;
}

void BleedSubtraction::prepare (double rate, int maximumBlockSize)
{
    sampleRate = rate;
    bleed.assign ((size_t) maximumBlockSize, 0.0f);
}

bool BleedSubtraction::process (FeedPlayer& player, lilt::ClipReader& reader, int64_t from, int count,
                                float* const* channels, int n) noexcept
{
    const auto& feed = *player.feed;
    if (feed.filter == nullptr || player.convolver == nullptr || count > (int) bleed.size())
        return true;

    // A source at another rate than ours would be read at the wrong place.
    for (const auto& clip : feed.clips)
        if (clip.source != nullptr && std::abs (clip.source->getSampleRate() - sampleRate) > 0.5)
            return false;

    bool ok = true;
    auto fetch = [&] (int64_t position, int samples, float* dest) noexcept
    {
        std::fill (dest, dest + samples, 0.0f);
        ok = lilt::readClipsMono (feed.clips, position, samples, dest, &reader) && ok;
    };

    std::fill (bleed.begin(), bleed.begin() + count, 0.0f);
    if (! player.convolver->process (*feed.filter, from, bleed.data(), count, fetch))
        return true; // a filter the convolver was not made for: nothing is subtracted
    // bleed now holds minus the filtered source.
    for (int c = 0; c < n; ++c)
        juce::FloatVectorOperations::add (channels[c], bleed.data(), count);
    return ok;
}
} // namespace liltara
