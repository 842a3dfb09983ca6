#pragma once

// The records every part of Parlo exchanges: settings, level curves, decoded audio, mic lanes
// with their gain curves (lilts), bleed plans and arrival hints.
//
// Conventions:
//  - levels are float dB of mean power, 10 * log10(mean square + 1e-10): digital silence reads
//    -100 dB; the value -200 means "no audio known here", and every test for a real level asks
//    whether a value is greater than -199;
//  - lanes and lilts use 10 ms steps of host time, arrival hints 100 ms steps;
//  - gains in dB are at most 0; linear gain = 10^(dB / 20);
//  - a lane is identified by its key, an opaque pointer to the host's track: compared, never
//    dereferenced;
//  - per-lane-pair matrices are row-major, n x n.
//
// Shared results are built by one job and then handed around as shared_ptr<const T>; nobody
// changes them after publication.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace liltara
{
class LiltAudioSource;
}

namespace lilt
{
class CacheBudget;
class PartitionedFilter;
}

namespace liltara
{
/** The level curve of one audio source. */
struct Levels
{
    double sampleRate = 0.0;
    int32_t stepSamples = 1;    // source samples per value: max(1, lround(sampleRate * 0.01))
    std::vector<float> values;  // dB; the last value covers the final partial step
};
} // namespace liltara

namespace lilt
{
/** The user settings, copied by value everywhere. */
struct Settings
{
    float amount = 1.0f;     // factor on every turn-down depth; lilt computations always use 1
    float range2 = 10.0f;    // dB, positive: how far the other mics go down while someone talks
    float idle2 = -6.0f;     // dB, <= 0: where the non-owning mics sit in pauses
    float threshold = 10.0f; // dB above a mic's own floor that counts as talking
    float attack = 120.0f;   // ms for a full-depth opening ramp; fixed, never stored
    float release2 = 700.0f; // ms for a full-depth closing ramp
    float hold = 250.0f;     // ms a mic keeps its highest recent target; fixed, never stored
    bool bleedOn = false;    // remove bleed during playback

    bool operator== (const Settings&) const = default;
};

/** Decoded audio of one source. Owned by shared_ptrs whose deleter returns its bytes to the
    budget they were reserved from; make one with makeAudioCache(). */
struct AudioCache
{
    int64_t numSamples = 0;
    std::vector<std::vector<float>> channels;
};

/** A cache of numChannels x numSamples zeros whose bytes the caller has already reserved from
    budget (which may be null); the deleter returns them. Throws std::bad_alloc like any
    allocation (the bytes are returned at once; the caller treats that as "does not fit"). */
std::shared_ptr<AudioCache> makeAudioCache (int64_t numSamples, int numChannels, std::shared_ptr<CacheBudget> budget);

/** One analysed region of a lane, in samples at a job's common sample rate. */
struct Clip
{
    int64_t start = 0;   // timeline sample of the region's first sample
    int64_t length = 0;  // samples
    int64_t offset = 0;  // source sample at which the region begins
    std::shared_ptr<AudioCache> cache;
    liltara::LiltAudioSource* source = nullptr; // read through it when there is no cache
};

struct LaneAudio
{
    const void* key = nullptr;
    std::vector<Clip> clips;
};

/** One mic lane. */
struct Lane
{
    const void* key = nullptr;
    std::string id;             // what lead marks are kept by: the track's identity where the host
                                // gives one, else nameId
    std::string nameId;         // the track's cleaned name, or "track " + order
    bool lead = false;
    std::string name;
    std::vector<float> levels;  // dB per 10 ms step, -200 where nothing is known
    std::vector<float> gainDb;  // the lilt in dB per step
    std::vector<float> gain;    // the lilt as linear factors per step
    std::vector<char> late;     // 1 where this mic heard the sound late; empty without hints
    std::vector<char> speaking; // 1 where the speaker decision says this mic's person talks
    float loudDb = -20.0f;      // 98th percentile of levels
};

struct Lilts
{
    double stepSeconds = 0.01;
    double durationSeconds = 0.0;
    bool cut = false;           // the timeline was longer than lanes can be: beyond the last step
                                // every mic plays at unity gain
    std::vector<Lane> lanes;
    Settings settings;
};

struct SpeakerDecision
{
    std::vector<std::vector<char>> speaking; // [mic][step]
    std::vector<float> leakDb;               // n x n: [k * n + i] = dB talker k is quieter in mic i
    std::vector<char> leakMeasured;          // n x n: 1 where leakDb was measured, 0 where it is the
                                             // starting guess of 10 dB
};

/** One filter that playback subtracts from targetKey's mic: sourceKey's mic (or the target's
    own, for the term that puts back what subtracting the neighbours takes away) through filter
    (see dsp/BleedPaths.h for its convention). */
struct Feed
{
    const void* targetKey = nullptr;
    const void* sourceKey = nullptr;
    std::shared_ptr<const PartitionedFilter> filter;
    std::vector<Clip> clips; // the source lane's clips
};

/** One measured path: from's person reaches to's mic leakDb quieter and delayMs later (the
    direct sound), with this correlation. */
struct BleedLink
{
    std::string from;
    std::string to;
    float leakDb = 0.0f;
    float delayMs = 0.0f;
    float correlation = 0.0f;
};

/** links: the measured paths, for people to read; feeds: what playback subtracts, designed from
    all paths together. An empty plan removes nothing. */
struct BleedPlan
{
    std::vector<Feed> feeds;
    std::vector<BleedLink> links;
};

struct ArrivalHints
{
    double stepSeconds = 0.1;
    std::vector<const void*> keys;
    std::vector<std::vector<char>> late; // [lane][hint step]
};

/** Reads the mono mix of a clip's source. */
class ClipReader
{
public:
    virtual ~ClipReader() = default;

    /** Adds (never overwrites) numSamples of the plain channel average of the clip's source,
        from sourcePosition on, to dest. Returns false, leaving dest untouched, when the source
        cannot be read. */
    virtual bool addMono (const Clip& clip, int64_t sourcePosition, int numSamples, float* dest) = 0;
};
} // namespace lilt
