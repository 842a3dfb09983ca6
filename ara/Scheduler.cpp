// The scheduler: the controller's 100 ms tick on the message thread. It starts level analyses,
// notices when the arrangement, the analysis results or the settings change, starts lilt
// computations, and adopts finished results. Jobs never publish anything themselves: each kind
// carries a generation number, and only the newest job's result is adopted.

#include "ara/LiltDocumentController.h"

#include "analysis/AnalysisJob.h"
#include "analysis/ArrivalJob.h"
#include "analysis/BleedJob.h"
#include "analysis/LiltsJob.h"
#include "ara/Clock.h"
#include "plugin/LiltLog.h"

#include <algorithm>
#include <cstring>

namespace liltara
{
namespace
{
constexpr uint64_t fingerprintSeed = 0x14650fb0739d0383ull;

// Depends on order: the same values combined in another sequence give a different hash.
uint64_t combine (uint64_t h, uint64_t v)
{
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Hashes the exact bit pattern, so even the smallest move of a region counts as a change.
uint64_t bits (double d)
{
    uint64_t b;
    std::memcpy (&b, &d, sizeof b);
    return b;
}
} // namespace

// One pass of the state machine. New work is started before results are adopted, so when this tick
// starts a newer lilt job, a waiting result of the older one is already out of date and is not
// published.
void LiltDocumentController::tick()
{
    std::vector<LiltAudioSource*> snapshot;
    {
        // Copies the list so that the lock is not held during the rest of the tick.
        const juce::ScopedLock sl (sourcesLock);
        snapshot.assign (sources.begin(), sources.end());
    }

    startAnalyses (snapshot);

    const auto h = fingerprint (snapshot);
    const auto g = settingsGeneration.load();

    bool considerLilts = true;
    if (h == lastArrangementHash && g == lastSettingsGeneration)
    {
        considerLilts = false;
    }
    else if (h == lastArrangementHash)
    {
        // Only settings changed: the lilts are recomputed, but currentPieces still fits the
        // arrangement and is kept.
        lastSettingsGeneration = g;
    }
    else
    {
        lastArrangementHash = h;
        lastSettingsGeneration = g;
        currentPieces = std::make_shared<const Pieces> (buildPieces (snapshot));
    }

    if (considerLilts)
    {
        if (currentPieces->empty() || readyTrackCount.load() == 0)
        {
            // Raising the generation makes the result of a job still running stale, so it cannot
            // bring back lilts after they are cleared here.
            ++liltsGeneration;
            setLilts (nullptr);
            ++activity;
        }
        else
        {
            // Bleed and arrival compare tracks with each other, so they wait until each track is
            // ready. Lilts start as soon as one is.
            if (readyTrackCount.load() == trackCount.load())
            {
                // The threshold is part of the bleed key but not of the arrival key. Changing it
                // redoes bleed, while changing range2 alone redoes neither.
                const auto k = combine (h, bits ((double) threshold.load()));
                if (k != lastBleedKey)
                {
                    lastBleedKey = k;
                    bleedPieces = currentPieces;
                    // Only marks the work. adoptLilts starts it, because both jobs need the lanes
                    // of the finished lilts.
                    bleedDirty = true;
                }
                if (h != lastArrivalKey)
                {
                    lastArrivalKey = h;
                    arrivalDirty = true;
                }
            }
            startLilts();
        }
    }

    retireOld();
    adoptLilts();
    adoptArrival();
    adoptBleed();
}

void LiltDocumentController::startAnalyses (const std::vector<LiltAudioSource*>& snapshot)
{
    // Looks for unread sources on each fifth tick, about twice a second.
    if (++tickCount % 5 != 0)
        return;

    for (auto* source : snapshot)
    {
        // Waits for 2.5 seconds without host edits before reading. The unsigned subtraction stays
        // correct when the millisecond counter wraps. Sources not reached keep needsRead and are
        // picked up later.
        if (hostEditing.load() || (uint32_t) (millisecondCounter() - lastEditEndMs.load()) < 2500u)
            return;
        if (! source->needsRead.load() || source->reading->load())
            continue;
        // needsRead stays set, so a source that is not accessible yet is tried again.
        if (! source->isSampleAccessEnabled() || source->getSampleCount() <= 0 || source->getChannelCount() <= 0)
            continue;

        // Both flags change before the job is queued, so the next pass cannot queue the same
        // source twice.
        source->needsRead = false;
        source->reading->store (true);
        ++activity;
        liltlog::write ("reading '" + describe (*source));
        analysisPool->addJob (new AnalysisJob (*this, source, std::make_unique<aramodel::AudioSourceReader> (source),
                                               source->getSampleCount(), source->getSampleRate(),
                                               source->getChannelCount(), source->reading),
                              true);
    }
}

// Besides the hash, this sets trackCount and readyTrackCount, which tick reads right afterwards,
// so it must run first. Tracks are counted as distinct region sequences: three regions on one
// sequence make one track, which is ready once one of its sources has levels.
uint64_t LiltDocumentController::fingerprint (const std::vector<LiltAudioSource*>& snapshot)
{
    uint64_t h = fingerprintSeed;
    std::vector<const void*> all, ready;

    for (auto* source : snapshot)
    {
        bool analysed;
        {
            const juce::SpinLock::ScopedLockType sl (source->resultsSpin);
            analysed = source->levels != nullptr;
        }
        // Lets a finished analysis change the hash, so lilts are recomputed although no region
        // moved.
        h = combine (h, (uint64_t) (int64_t) source->levelsVersion.load());

        for (auto* modification : source->getAudioModifications())
        {
            for (auto* region : modification->getPlaybackRegions())
            {
                const void* sequence = region->getRegionSequence();
                if (std::find (all.begin(), all.end(), sequence) == all.end())
                    all.push_back (sequence);
                if (analysed && std::find (ready.begin(), ready.end(), sequence) == ready.end())
                    ready.push_back (sequence);

                h = combine (h, (uint64_t) reinterpret_cast<uintptr_t> (sequence));
                h = combine (h, bits (region->getStartInPlaybackTime()));
                h = combine (h, bits (region->getDurationInPlaybackTime()));
                h = combine (h, bits (region->getStartInAudioModificationTime()));
            }
        }
    }

    trackCount = (int32_t) all.size();
    readyTrackCount = (int32_t) ready.size();
    return h;
}

// Takes a copy of the settings, so later changes do not affect a job already queued. Such a change
// raises settingsGeneration and leads to a new job instead.
void LiltDocumentController::startLilts()
{
    lilt::Settings s;
    s.amount = 1.0f;
    s.range2 = range2.load();
    s.idle2 = idle2.load();
    s.threshold = threshold.load();
    s.attack = 120.0f;
    s.release2 = release2.load();
    s.hold = 250.0f;
    s.bleedOn = bleedOn.load();

    // Raised before queuing, which makes results of earlier jobs stale at once.
    const auto generation = ++liltsGeneration;
    ++activity;
    liltsPool->addJob (new LiltsJob (*this, currentPieces, s, generation, currentHints), true);
}

// Publishes the newest lilts, then starts the bleed and arrival work marked by tick. Both rely on
// this result, so nothing is started while the pending one is missing or stale.
void LiltDocumentController::adoptLilts()
{
    std::shared_ptr<const lilt::Lilts> lilts;
    {
        // The lock covers only taking the pointer; publishing and logging happen outside, so jobs
        // delivering results do not wait for them.
        const juce::ScopedLock sl (jobResultsLock);
        if (pendingLilts != nullptr && pendingLiltsGeneration == liltsGeneration.load())
            lilts = std::move (pendingLilts);
    }
    if (lilts == nullptr)
        return;

    ++activity;
    setLilts (lilts);
    liltlog::write ("lilts updated: " + juce::String ((int) lilts->lanes.size()) + " mics, "
                    + juce::String ((juce::int64) (lilts->durationSeconds / lilts->stepSeconds)) + " steps");

    // An empty list stands in when no pieces were set aside, so the dereferences below are valid.
    const auto pieces = bleedPieces != nullptr ? bleedPieces : std::make_shared<const Pieces>();

    if (bleedDirty)
    {
        bleedDirty = false;
        auto readers = std::make_unique<JobReaders>();
        std::vector<lilt::LaneAudio> laneAudio;
        double rate = 0.0;
        const bool usable = gatherAudio (*lilts, *pieces, laneAudio, *readers, rate);
        // Raised whether or not the audio is usable, so an older bleed job cannot deliver its plan
        // afterwards.
        const auto b = ++bleedGeneration;
        if (usable)
        {
            bleedPool->addJob (new BleedJob (*this, lilts, std::move (laneAudio), rate, b, std::move (readers)), true);
        }
        else
        {
            // Without usable audio an empty plan is posted as if a job had finished. adoptBleed
            // runs later in the same tick and replaces the old plan with it.
            const juce::ScopedLock sl (jobResultsLock);
            pendingBleed = std::make_shared<const lilt::BleedPlan>();
            pendingBleedGeneration = b;
        }
    }

    if (arrivalDirty)
    {
        arrivalDirty = false;
        auto readers = std::make_unique<JobReaders>();
        // Without usable audio no job follows and currentHints stay as they are, but a running
        // measurement is still discarded.
        const auto a = ++arrivalGeneration;
        std::vector<lilt::LaneAudio> laneAudio;
        double rate = 0.0;
        if (gatherAudio (*lilts, *pieces, laneAudio, *readers, rate))
        {
            std::vector<lilt::Lane> lanes;
            lanes.reserve (lilts->lanes.size());
            for (const auto& lane : lilts->lanes)
            {
                // Passes on only the key and levels; the gain curve is left out of the copy.
                lilt::Lane copy;
                copy.key = lane.key;
                copy.levels = lane.levels;
                lanes.push_back (std::move (copy));
            }
            arrivalPool->addJob (new ArrivalJob (*this, std::move (lanes), std::move (laneAudio), rate, a, std::move (readers)), true);
        }
    }

    bleedPieces = nullptr;
}

void LiltDocumentController::adoptArrival()
{
    std::shared_ptr<const lilt::ArrivalHints> hints;
    {
        const juce::ScopedLock sl (jobResultsLock);
        if (pendingArrival != nullptr && pendingArrivalGeneration == arrivalGeneration.load())
            hints = std::move (pendingArrival);
    }
    if (hints == nullptr)
        return;

    ++activity;
    currentHints = hints;
    liltlog::write ("arrival times measured: " + juce::String ((int) hints->keys.size()) + " mics");
    // Makes the next tick see changed settings, so the lilts are recomputed with the new hints.
    // The arrangement hash is unchanged, so arrival is not measured again and the two do not
    // trigger each other endlessly.
    lastSettingsGeneration = -1;
}

// Publishes the newest plan. An empty one has no links to log but is still published, which ends
// the subtraction of earlier feeds.
void LiltDocumentController::adoptBleed()
{
    std::shared_ptr<const lilt::BleedPlan> plan;
    {
        const juce::ScopedLock sl (jobResultsLock);
        if (pendingBleed != nullptr && pendingBleedGeneration == bleedGeneration.load())
            plan = std::move (pendingBleed);
    }
    if (plan == nullptr)
        return;

    ++activity;
    for (const auto& link : plan->links)
        liltlog::write (juce::String::fromUTF8 (("bleed: " + link.from + " in " + link.to + ": ").c_str())
                        + juce::String ((double) link.leakDb, 1) + " dB, " + juce::String ((double) link.delayMs, 2) + " ms");
    // Moved last, because the loop above still reads the plan.
    setBleed (std::move (plan));
}
} // namespace liltara
