#pragma once

// From the host's model to Parlo's view of it: pieces (one per placed region), lanes (one per
// track, on a common 10 ms timeline) and the per-lane clip lists the bleed and arrival jobs read.

#include "base/LogSink.h"
#include "base/Records.h"
#include "engine/LiltAudioSource.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace liltara
{
class JobReaders;

/** The lane key of a region: its region sequence's ARA reference, the address the host knows the
    track by. Compared, never dereferenced, outside the ARA layer. */
inline const void* laneKeyOf (const juce::ARAPlaybackRegion& region) noexcept
{
    const ARA::PlugIn::RegionSequence* sequence = region.getRegionSequence();
    return sequence != nullptr ? static_cast<const void*> (ARA::ARARegionSequenceRef (ARA::PlugIn::toRef (sequence))) : nullptr;
}

/** The lasting identity a host gave a track (empty: none; the track is known by its name). */
using TrackIdentities = std::function<std::string (const juce::ARARegionSequence&)>;

/** One placed region, with what the lanes and jobs need of it. Immutable once made. */
struct Piece
{
    const void* key = nullptr;     // the region's region sequence: identifies the lane
    std::string id;                // lane id: identityId of the track's identity where the host
                                   // gives one, else nameId
    std::string nameId;            // cleaned name, or "track " + order
    std::string name;              // cleaned display name, may be empty
    std::string trackName;
    std::string clipName;
    std::string fileName;
    int32_t order = 0;
    double start = 0.0;            // s, playback time
    double duration = 0.0;         // s, playback time
    double offset = 0.0;           // s, modification time: where in the source it begins
    std::shared_ptr<const Levels> levels;
    std::shared_ptr<lilt::AudioCache> cache;
    LiltAudioSource* source = nullptr;
};
using Pieces = std::vector<Piece>;

/** A track name without the trailing spaces and bracketed hex identifiers hosts append. */
std::string cleanName (std::string name);

/** The lane id of a track the host identifies lastingly. It begins with a control character, so
    no track name is ever taken for it (older documents keep their lead marks by name). */
std::string identityId (const std::string& persistentID);

/** Pieces of every given source, in source order, logging one line per new lane. Sources and
    modifications the host deactivated for its undo history have none. [model thread] */
Pieces buildPieces (const std::vector<LiltAudioSource*>& sources, const TrackIdentities& identities, lilt::LogSink& log);

/** Most 10 ms steps a document's lanes have: 24 hours. A longer timeline is cut there; beyond
    it every mic plays at unity gain. Lanes take about 14 bytes per mic and step. */
constexpr int maxSteps = 8640000;

/** The ordered lanes of the pieces and the number of 10 ms steps. [any thread] */
std::vector<lilt::Lane> buildLanes (const Pieces& pieces, int& steps);

/** Clip lists per lane of the lilts, and the readers uncached clips need. True when the audio is
    usable by bleed and arrival jobs (two or more lanes at one common rate). [model thread] */
bool gatherAudio (const lilt::Lilts& lilts, const Pieces& pieces, std::vector<lilt::LaneAudio>& laneAudio,
                  JobReaders& readers, double& sampleRate);
} // namespace liltara
