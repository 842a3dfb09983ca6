#pragma once

#include "plugin/LiltEditorHost.h"

#include <memory>
#include <string>
#include <vector>

/** One mic of a live room, as the window lists it. */
struct LiltLiveMember
{
    std::string name;
    bool self = false;           // this instance's own mic
    bool lead = false;
    bool linked = true;          // at this instance's sample rate
    bool speaking = false;       // its person talks now
    float gainDb = 0.0f;         // its gain now
    std::vector<float> historyDb; // its gain over the last seconds, oldest first; NaN where unknown
};

/** What an instance that no host binds shows: the live room of its group. */
struct LiltLiveView
{
    bool active = false;         // the instance mixes live (it is not bound to a document)
    std::string group;           // "A" .. "H"
    std::string status;          // one sentence on the link
    bool passesThrough = false;  // the audio passes through unchanged (full room, other rate, bypass)
    int lookaheadMs = 0;
    double historySeconds = 0.0; // the span historyDb covers
    std::vector<LiltLiveMember> members;
};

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
    LiltLiveView live;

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
        live = std::move (other.live);
        other.lilts = nullptr;
        other.liltReports.clear();
        other.bleedLinks.clear();
        return *this;
    }
};
