#pragma once

// Everything a playback renderer's audio thread needs of the document's results for its blocks,
// built on the message thread whenever the results, the sources' analyses or the renderer's
// regions change, and handed over whole (engine/HandOver.h). It shares the published results, so
// they live at least as long as a renderer may use them.

#include "base/Records.h"
#include "engine/BleedSubtraction.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace liltara
{
class LiltAudioSource;

struct RenderState
{
    /** The lilts and their serial number (0 without lilts): a new serial is a new result, however
        its memory is laid out. */
    std::shared_ptr<const lilt::Lilts> lilts;
    uint64_t liltsSerial = 0;

    /** The bleed plan, applied when the lilts' settings say so. */
    std::shared_ptr<const lilt::BleedPlan> plan;

    /** Decoded audio of the renderer's sources, where the document keeps it. */
    std::vector<std::pair<const LiltAudioSource*, std::shared_ptr<const lilt::AudioCache>>> caches;

    /** The lane of each lane key the renderer plays (null: the lilts have no such lane). */
    std::vector<std::pair<const void*, const lilt::Lane*>> lanes;

    /** The plan's feeds into the renderer's lanes, each with its convolver. The audio thread
        uses the convolvers (they keep the sources' history); they pass from one state to the
        next while the plan stays the same, so a new state does not start their history anew. */
    std::vector<FeedPlayer> feeds;

    /** [message thread] Adds a player for each of the plan's feeds into the lane. */
    void addFeedsInto (const void* laneKey)
    {
        if (plan != nullptr)
            for (const auto& feed : plan->feeds)
                if (feed.targetKey == laneKey)
                    feeds.push_back (FeedPlayer::make (feed));
    }

    /** [audio thread] Called when this state replaces previous: takes over its convolvers if
        both play the same plan. Swaps pointers only. */
    void carryOver (RenderState& previous) noexcept
    {
        if (plan == nullptr || previous.plan != plan || previous.feeds.size() != feeds.size())
            return;
        for (size_t i = 0; i < feeds.size(); ++i)
            if (feeds[i].feed == previous.feeds[i].feed)
                std::swap (feeds[i].convolver, previous.feeds[i].convolver);
    }

    bool bleedApplies() const noexcept { return lilts != nullptr && plan != nullptr && lilts->settings.bleedOn; }

    /** [audio thread] The decoded audio of a source, or null. */
    const lilt::AudioCache* cacheFor (const LiltAudioSource* source) const noexcept
    {
        for (const auto& [s, cache] : caches)
            if (s == source)
                return cache.get();
        return nullptr;
    }

    /** [audio thread] The lane with the key and a gain curve, or null. Keys the state was not
        built for (a region moved since) are looked up in the lilts. */
    const lilt::Lane* laneFor (const void* key) const noexcept
    {
        for (const auto& [k, lane] : lanes)
            if (k == key)
                return lane;
        if (lilts != nullptr)
            for (const auto& lane : lilts->lanes)
                if (lane.key == key && ! lane.gain.empty())
                    return &lane;
        return nullptr;
    }
};
} // namespace liltara
