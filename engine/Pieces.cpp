// From the host's model to Parlo's view of it: pieces (one per placed region), lanes (one per
// track, on a common 10 ms timeline) and the per-lane clip lists the bleed and arrival jobs read.

#include "engine/Pieces.h"

#include "engine/JobReaders.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace liltara
{
namespace
{
void trimTrailingSpaces (std::string& s)
{
    while (! s.empty() && s.back() == ' ')
        s.pop_back();
}

bool isHexOrDash (char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}
} // namespace

std::string cleanName (std::string name)
{
    // Hosts append identifiers such as "[0a1b2c3d-4e5f]" to track names; they are not names.
    trimTrailingSpaces (name);
    if (name.size() >= 3 && name.back() == ']')
    {
        // The 10 counts both brackets, so the group must hold at least eight hex digits or dashes.
        // In "Kick [0a1b2c3d-4e5f]" the group is 15 characters long and goes, leaving "Kick"; in
        // "Snare [12]" it is 4 and stays. A name that is nothing but such a group comes back
        // empty.
        const auto open = name.rfind ('[');
        if (open != std::string::npos && name.size() - open >= 10
            && std::all_of (name.begin() + (std::ptrdiff_t) open + 1, name.end() - 1, isHexOrDash))
        {
            name.erase (open);
            trimTrailingSpaces (name);
        }
    }
    return name;
}

std::string identityId (const std::string& persistentID)
{
    // The hex escape ends at the i because that is no hex digit; a prefix starting with a digit or
    // a to f would alter the control character.
    return "\x1fid:" + persistentID;
}

Pieces buildPieces (const std::vector<LiltAudioSource*>& snapshot, const TrackIdentities& identities, lilt::LogSink& log)
{
    Pieces pieces;
    std::set<const void*> logged;

    for (auto* source : snapshot)
    {
        if (source->isDeactivatedForUndoHistory())
            continue;
        // Taken once per source, so that the levels and cache of all its pieces come from the same
        // result.
        const auto analysed = source->analysis->result();

        std::string fileName;
        if (const char* n = source->getName())
            fileName = juce::File::createFileWithoutCheckingPath (juce::String::fromUTF8 (n)).getFileNameWithoutExtension().toStdString();

        for (auto* modification : source->getAudioModifications())
        {
            if (modification->isDeactivatedForUndoHistory())
                continue;
            for (auto* region : modification->getPlaybackRegions())
            {
                Piece p;
                auto* sequence = region->getRegionSequence();
                p.key = laneKeyOf (*region);
                if (sequence != nullptr && sequence->getName() != nullptr)
                    p.trackName = sequence->getName();
                if (region->getName() != nullptr)
                    p.clipName = region->getName();
                p.fileName = fileName;

                // The first name that is not empty is chosen before cleaning. A track named only
                // by a bracketed identifier thus gets an empty name and, at order 3, the nameId
                // "track 3", not its clip's name.
                const auto& base = ! p.trackName.empty() ? p.trackName : (! p.clipName.empty() ? p.clipName : p.fileName);
                p.name = cleanName (base);
                p.order = sequence != nullptr ? sequence->getOrderIndex() : 0;
                p.nameId = ! p.name.empty() ? p.name : "track " + std::to_string (p.order);
                // An empty std::function throws when called, so identities is tested first.
                const auto identity = sequence != nullptr && identities != nullptr ? identities (*sequence) : std::string();
                p.id = ! identity.empty() ? identityId (identity) : p.nameId;
                p.start = region->getStartInPlaybackTime();
                p.duration = region->getDurationInPlaybackTime();
                p.offset = region->getStartInAudioModificationTime();
                p.levels = analysed.levels;
                p.cache = analysed.cache;
                p.source = source;

                // The insertion succeeds only for a key's first piece. Regions without a sequence
                // share the null key and so form one lane.
                if (logged.insert (p.key).second)
                    log.write (juce::String::fromUTF8 (("mic: track='" + p.trackName + "' clip='" + p.clipName + "' file='"
                                                             + p.fileName + "' -> shown as '" + p.name + "'").c_str()));
                pieces.push_back (std::move (p));
            }
        }
    }
    return pieces;
}

std::vector<lilt::Lane> buildLanes (const Pieces& pieces, int& steps)
{
    struct LaneHead
    {
        const void* key;
        int32_t order;
        std::string name, id, nameId;
    };
    std::vector<LaneHead> heads;
    double maxEnd = 0.0;

    for (const auto& p : pieces)
    {
        maxEnd = std::max (maxEnd, p.start + p.duration);
        // The first piece of a key gives the lane its name, order and ids; later ones only extend
        // the timeline and add levels.
        if (std::none_of (heads.begin(), heads.end(), [&] (const LaneHead& h) { return h.key == p.key; }))
            heads.push_back ({ p.key, p.order, p.name, p.id, p.nameId });
    }

    std::stable_sort (heads.begin(), heads.end(), [] (const LaneHead& a, const LaneHead& b) { return a.order < b.order; });

    // A last piece ending at 2.5 s gives 250 + 1 = 251 steps; no pieces give 1. The limit is
    // applied to the double, because converting a value too large for int is undefined.
    const double wanted = std::ceil (maxEnd / 0.01) + 1.0;
    steps = (int) std::min (wanted, (double) maxSteps);

    std::vector<lilt::Lane> lanes;
    lanes.reserve (heads.size());
    for (size_t index = 0; index < heads.size(); ++index)
    {
        lilt::Lane lane;
        lane.key = heads[index].key;
        lane.id = heads[index].id;
        lane.nameId = heads[index].nameId.empty() ? heads[index].id : heads[index].nameId;
        lane.lead = false;
        lane.name = ! heads[index].name.empty() ? heads[index].name : "Mic " + std::to_string (index + 1);
        // -200 marks a step without audio. The first level found replaces it, and where clips of
        // the lane overlap the louder one stays.
        lane.levels.assign ((size_t) steps, -200.0f);
        lane.loudDb = -20.0f;

        for (const auto& p : pieces)
        {
            if (p.key != lane.key || p.levels == nullptr || p.levels->values.empty())
                continue;

            const auto& lv = *p.levels;
            // A piece from 1.234 s lasting 0.5 s covers steps 123 to 173. The clamps keep k inside
            // lane.levels for pieces that begin before zero or run past the cut.
            const auto s0 = (int64_t) std::max (std::floor (p.start / 0.01), 0.0);
            const auto s1 = (int64_t) std::min (std::max (std::ceil ((p.start + p.duration) / 0.01), 0.0), (double) steps);
            const auto count = (int64_t) lv.values.size();

            for (int64_t k = s0; k < s1; ++k)
            {
                const double t = ((double) k * 0.01 - p.start) + p.offset;
                // The floor matters before the source's start: with offset 0, step 123 of a piece
                // starting at 1.234 s has t = -0.004, which at 100 levels a second gives -1 and is
                // skipped. A plain cast would give 0.
                const auto i = (int64_t) std::floor (t * lv.sampleRate / lv.stepSamples);
                if (i < 0 || i >= count)
                    continue;
                const float v = lv.values[(size_t) i];
                float& c = lane.levels[(size_t) k];
                c = c <= -199.0f ? v : std::max (c, v);
            }
        }
        lanes.push_back (std::move (lane));
    }
    return lanes;
}

bool gatherAudio (const lilt::Lilts& lilts, const Pieces& pieces, std::vector<lilt::LaneAudio>& laneAudio,
                                          JobReaders& readers, double& sampleRate)
{
    bool consistent = true;

    for (const auto& lane : lilts.lanes)
    {
        lilt::LaneAudio audio;
        audio.key = lane.key;

        for (const auto& p : pieces)
        {
            if (p.key != lane.key || p.levels == nullptr)
                continue;

            const double r = p.levels->sampleRate;
            // A rate of 0 means none is known yet. The first piece with levels sets it, and every
            // clip position is counted in it: 1.5 s at 48000 Hz is sample 72000.
            if (sampleRate == 0.0)
                sampleRate = r;

            lilt::Clip clip;
            clip.start = std::llround (p.start * sampleRate);
            clip.length = std::llround (p.duration * sampleRate);
            clip.offset = std::llround (sampleRate * p.offset);
            clip.cache = p.cache;
            clip.source = p.source;

            // Cached clips need no reader, and clips of one source share one. Without sample
            // access none is made, and addMono then returns false for that source.
            if (p.cache == nullptr && readers.readers.count (p.source) == 0 && p.source->isSampleAccessEnabled())
                readers.readers[p.source] = std::make_unique<AudioSourceReader> (*p.source);

            audio.clips.push_back (std::move (clip));
            if (std::abs (r - sampleRate) > 0.5)
                consistent = false;
        }
        laneAudio.push_back (std::move (audio));
    }

    return consistent && sampleRate > 0.0 && lilts.lanes.size() >= 2;
}

std::unique_ptr<JobReaders> JobReaders::another() const
{
    auto copy = std::make_unique<JobReaders>();
    // The copy gets new readers on the same sources and its own empty scratch, so two sets can
    // read at the same time without sharing buffers.
    for (const auto& [source, reader] : readers)
        copy->readers[source] = std::make_unique<AudioSourceReader> (*source);
    return copy;
}

// Adds the mean of the channels to what dest already holds, so clips can be summed and the caller
// must clear it first: stereo samples 0.5 and 0.3 add 0.4. A failed read leaves dest untouched.
bool JobReaders::addMono (const lilt::Clip& clip, int64_t sourcePosition, int numSamples, float* dest)
{
    const auto found = readers.find (clip.source);
    if (found == readers.end())
        return false;

    auto& reader = *found->second;
    const int n = (int) reader.numChannels;
    // The upper bound is the length of the pointers array below.
    if (n < 1 || n > 8)
        return false;

    scratch.resize ((size_t) n);
    float* pointers[8] = {};
    for (int c = 0; c < n; ++c)
    {
        scratch[(size_t) c].resize ((size_t) std::max (numSamples, 0));
        pointers[c] = scratch[(size_t) c].data();
    }

    const bool ok = reader.read (pointers, n, sourcePosition, std::max (numSamples, 0));
    if (! ok || numSamples <= 0)
        return ok;

    const float scale = 1.0f / (float) n;
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < numSamples; ++j)
            dest[j] += scratch[(size_t) c][(size_t) j] * scale;
    return true;
}
} // namespace liltara
