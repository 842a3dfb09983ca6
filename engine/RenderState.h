#pragma once

// Everything a playback renderer's audio thread needs of the document's results for its blocks,
// built on the message thread whenever the results, the sources' analyses or the renderer's
// regions change, and handed over whole (engine/HandOver.h). It shares the published results, so
// they live at least as long as a renderer may use them.

#include "base/Records.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace aramodel
{
class AudioSource;
}

namespace liltara
{
struct RenderState
{
    /** The lilts and their serial number (0 without lilts): a new serial is a new result, however
        its memory is laid out. */
    std::shared_ptr<const lilt::Lilts> lilts;
    uint64_t liltsSerial = 0;

    /** The bleed plan, applied when the lilts' settings say so. */
    std::shared_ptr<const lilt::BleedPlan> plan;

    /** Decoded audio of the renderer's sources, where the document keeps it. */
    std::vector<std::pair<const aramodel::AudioSource*, std::shared_ptr<const lilt::AudioCache>>> caches;

    /** The lane of each lane key the renderer plays (null: the lilts have no such lane). */
    std::vector<std::pair<const void*, const lilt::Lane*>> lanes;

    bool bleedApplies() const noexcept { return lilts != nullptr && plan != nullptr && lilts->settings.bleedOn; }

    /** [audio thread] The decoded audio of a source, or null. */
    const lilt::AudioCache* cacheFor (const aramodel::AudioSource* source) const noexcept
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
