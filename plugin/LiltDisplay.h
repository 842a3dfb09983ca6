#pragma once

#include "plugin/LiltEditorHost.h"

#include <memory>
#include <vector>

/** A self-contained snapshot of everything the editor draws. It shares the published lilts
    (immutable) instead of copying them, so it stays valid while newer results are published. */
struct LiltDisplay
{
    struct LiltReport
    {
        const void* key = nullptr;
        float gainDb = 0.0f;
    };

    std::shared_ptr<const lilt::Lilts> lilts;
    const void* ownTrack = nullptr;   // lane key of this instance's own track
    int32_t trackCount = 0;
    int32_t readyTrackCount = 0;
    lilt::Settings settings;
    std::vector<LiltReport> liltReports;
    std::vector<lilt::BleedLink> bleedLinks;
    LiltPlayhead playhead;

    LiltDisplay() = default;
    LiltDisplay (const LiltDisplay&) = default;
    LiltDisplay& operator= (const LiltDisplay&) = default;

    LiltDisplay (LiltDisplay&& other) noexcept { *this = std::move (other); }
    LiltDisplay& operator= (LiltDisplay&& other) noexcept
    {
        lilts = std::move (other.lilts);
        ownTrack = other.ownTrack;
        trackCount = other.trackCount;
        readyTrackCount = other.readyTrackCount;
        settings = other.settings;
        liltReports = std::move (other.liltReports);
        bleedLinks = std::move (other.bleedLinks);
        playhead = other.playhead;
        other.lilts = nullptr;
        other.liltReports.clear();
        other.bleedLinks.clear();
        return *this;
    }
};
