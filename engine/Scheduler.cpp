// The scheduler: the controller's 100 ms tick on the model thread. It starts level analyses,
// notices when the arrangement, the analysis results or the settings change, starts lilt
// computations, and adopts finished results. Jobs never publish anything themselves: each kind
// hands its result to a LatestResult, and only the newest job's result is adopted.

#include "engine/LiltDocumentController.h"

#include "engine/AnalysisJob.h"
#include "engine/ArrivalJob.h"
#include "engine/BleedJob.h"
#include "engine/LiltPlaybackRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace liltara
{
namespace
{
constexpr uint64_t fingerprintSeed = 0x14650fb0739d0383ull;

// The shifts of h make the result depend on order, so the same values fed in another sequence give
// another hash.
uint64_t combine (uint64_t h, uint64_t v)
{
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

uint64_t bits (double d)
{
    uint64_t b;
    std::memcpy (&b, &d, sizeof b);
    return b;
}
} // namespace

void LiltDocumentController::count (uint32_t Activity::* counter)
{
    const juce::ScopedLock sl (resultsLock);
    ++(activity.*counter);
}

// Changes are found by comparing hashes and a settings generation with those of the last tick.
// Starting comes before adopting, and adoption runs even when nothing changed, since jobs finish
// at their own time.
void LiltDocumentController::tick()
{
    lastTickMs = context.clock->nowMs();

    // Host readers that jobs let go of are destroyed here, where ARA allows it.
    for (auto* source : sources)
        source->collectReaders();
    for (auto* renderer : renderers)
        renderer->service();

    startAnalyses (sources);

    // The audio's arrangement, and the names shown for it: a renamed track gets new pieces and
    // lilts (with its new name) but keeps its measured bleed and arrival times.
    uint64_t names = 0;
    // Also refreshes trackCount and readyTrackCount, which the decisions below read, so it has to
    // run before them.
    const auto h = fingerprint (sources, names);
    const auto arrangement = combine (h, names);
    int64_t g;
    float threshold;
    {
        const juce::ScopedLock sl (settingsLock);
        g = settingsGeneration;
        threshold = settings.threshold;
    }

    bool considerLilts = true;
    if (arrangement == lastArrangementHash && g == lastSettingsGeneration)
    {
        considerLilts = false;
    }
    else if (arrangement == lastArrangementHash)
    {
        // Only the settings moved: the pieces and both measurements' audio key stay as they are,
        // and just the lilts are computed again.
        lastSettingsGeneration = g;
    }
    else
    {
        lastArrangementHash = arrangement;
        lastSettingsGeneration = g;
        const auto identityOf = [this] (const juce::ARARegionSequence& sequence)
        {
            const auto found = trackIdentities.find (sequence.getHostRef());
            return found != trackIdentities.end() ? found->second : std::string();
        };
        // A new object rather than an edit in place: jobs already running share the old pieces and
        // go on reading them.
        currentPieces = std::make_shared<const Pieces> (buildPieces (sources, identityOf, *context.log));
        forgetReportsOfGoneLanes();
        statesStale = true; // the sources' decoded audio may have changed
        if (h != lastAudioHash)
            forgetMeasurements();
        lastAudioHash = h;
    }

    if (considerLilts)
    {
        if (currentPieces->empty() || readyTrackCount == 0)
        {
            // Cancelled before the empty result is published, because adoptLilts() still runs
            // later in this tick.
            liltsResult.cancel();
            publishLilts (nullptr);
            count (&Activity::liltsAdopted);
        }
        else
        {
            // Lilts start as soon as one track is ready, measurements only when all are. With 2 of
            // 3 tracks ready the keys below stay untouched, so the requests are still made on a
            // later pass.
            if (readyTrackCount == trackCount)
            {
                // Bleed depends on the threshold as well as the audio, arrival times on the audio
                // alone: moving the threshold measures bleed again but not arrival.
                const auto k = combine (h, bits ((double) threshold));
                if (k != lastBleedKey)
                {
                    lastBleedKey = k;
                    bleedWanted = true;
                }
                if (h != lastArrivalKey)
                {
                    lastArrivalKey = h;
                    arrivalWanted = true;
                }
            }
            // The two flags are acted on in adoptLilts(), so a request needs this lilts job to
            // follow it.
            startLilts();
        }
    }

    adoptLilts();
    adoptArrival();
    adoptBleed();
    measureWork();

    // Last, so that one sending covers whatever made the states stale during this tick.
    if (statesStale)
        sendStates();
}

void LiltDocumentController::startAnalyses (const std::vector<LiltAudioSource*>& snapshot)
{
    // Passes on every fifth call, about twice a second at a 100 ms tick.
    if (++tickCount % 5 != 0)
        return;

    for (auto* source : snapshot)
    {
        // Holds for the whole document, hence return and not continue. The difference is cut to 32
        // bits, so it survives a wrap of the millisecond counter: an edit ending 296 ms before the
        // wrap, seen 204 ms after it, is 500 ms old and still waits.
        if (hostEditing || (uint32_t) (context.clock->nowMs() - lastEditEndMs) < 2500u)
            return;
        auto& analysis = source->analysis;
        if (! analysis->needsRead.load() || analysis->reading.load())
            continue;
        // needsRead stays set, so a source that is not readable yet is tried again on a later
        // pass.
        if (! source->isReadable())
            continue;

        // Cleared before the job starts: a request that arrives during the read sets it again and
        // leads to another read once reading is false.
        analysis->needsRead = false;
        analysis->samplesRead = 0; // a read again must not count the last read's samples while it waits
        // Set here and not left to the job, which may wait in the pool while later passes would
        // start a second read.
        analysis->reading = true;
        count (&Activity::analyses);
        context.log->write ("reading '" + describe (*source));

        AnalysisJob::Source job;
        job.analysis = analysis;
        job.reader = std::make_unique<AudioSourceReader> (*source);
        job.numSamples = source->getSampleCount();
        job.sampleRate = source->getSampleRate();
        job.numChannels = source->getChannelCount();
        analysisPool->addJob (new AnalysisJob (std::move (job), context.cacheBudget, *context.log), true);
    }
}

// Progress from 0 to 1, weighted by samples. Of two sources of 480000 samples, one read and one at
// 240000, reading is 720000 / 960000 = 0.75; a source still waiting adds nothing to the sum read.
void LiltDocumentController::measureWork()
{
    double total = 0.0, read = 0.0;
    for (auto* source : sources)
    {
        const auto& analysis = *source->analysis;
        // Left out of both sums, so a source that cannot be read does not hold progress below 1
        // for good.
        if (! source->isReadable() || analysis.failedReads.load() >= SourceAnalysis::maxFailedReads)
            continue;
        const auto samples = (double) source->getSampleCount();
        total += samples;
        if (analysis.reading.load())
            read += std::min (samples, (double) analysis.samplesRead.load());
        else if (! analysis.needsRead.load())
            read += samples;
    }

    Work w;
    // With nothing to read the work counts as done, which also avoids dividing by zero.
    w.reading = total > 0.0 ? read / total : 1.0;
    // Wanted is tested before running: a measurement asked for anew shows 0 even while the earlier
    // one is still under way.
    w.arrival = arrivalWanted ? 0.0 : arrivalRunning ? (double) arrivalResult.progress() : 1.0;
    w.bleed = bleedWanted ? 0.0 : bleedRunning ? (double) bleedResult.progress() : 1.0;
    const juce::ScopedLock sl (resultsLock);
    work = w;
}

// Returns the hash of the audio's arrangement and puts that of the names in names, so a rename can
// be told from a move. A track is counted once however many regions it has.
uint64_t LiltDocumentController::fingerprint (const std::vector<LiltAudioSource*>& snapshot, uint64_t& names)
{
    uint64_t h = fingerprintSeed;
    names = fingerprintSeed;
    std::vector<const void*> all, ready;

    for (auto* source : snapshot)
    {
        const bool analysed = source->analysis->result().levels != nullptr;
        // A new analysis version changes the hash even when no region moved, which makes tick()
        // build the pieces again.
        h = combine (h, (uint64_t) (int64_t) source->analysis->version.load());
        if (source->isDeactivatedForUndoHistory())
        {
            // A mark is hashed although the regions are skipped, so deactivating a source that has
            // no regions is noticed too.
            h = combine (h, 0xdeac);
            continue;
        }

        for (auto* modification : source->getAudioModifications())
        {
            if (modification->isDeactivatedForUndoHistory())
            {
                h = combine (h, 0xdeac);
                continue;
            }
            for (auto* region : modification->getPlaybackRegions())
            {
                const auto* sequence = region->getRegionSequence();
                const auto* key = laneKeyOf (*region);
                if (std::find (all.begin(), all.end(), key) == all.end())
                    all.push_back (key);
                // One analysed source makes a track ready, even if its other regions play sources
                // not yet read.
                if (analysed && std::find (ready.begin(), ready.end(), key) == ready.end())
                    ready.push_back (key);

                h = combine (h, (uint64_t) reinterpret_cast<uintptr_t> (key));
                if (sequence != nullptr)
                {
                    names = combine (names, std::hash<std::string> {} (sequence->getName() != nullptr ? sequence->getName() : ""));
                    const auto identity = trackIdentities.find (sequence->getHostRef());
                    names = combine (names, std::hash<std::string> {} (identity != trackIdentities.end() ? identity->second : ""));
                }
                names = combine (names, std::hash<std::string> {} (region->getName() != nullptr ? region->getName() : ""));
                h = combine (h, bits (region->getStartInPlaybackTime()));
                h = combine (h, bits (region->getDurationInPlaybackTime()));
                h = combine (h, bits (region->getStartInAudioModificationTime()));
            }
        }
    }

    const juce::ScopedLock sl (resultsLock);
    trackCount = (int32_t) all.size();
    readyTrackCount = (int32_t) ready.size();
    return h;
}

void LiltDocumentController::startLilts()
{
    LiltsJob::Inputs inputs;
    inputs.pieces = currentPieces;
    {
        const juce::ScopedLock sl (settingsLock);
        inputs.settings = settings;
        inputs.leads = leads;
    }
    inputs.settings.amount = 1.0f; // lilts are always computed at full depth
    // The job's result is later compared by these hints, to tell whether it was made with the
    // newest ones.
    inputs.hints = currentHints;

    const auto generation = liltsResult.begin();
    count (&Activity::lilts);
    liltsPool->addJob (new LiltsJob (std::move (inputs), liltsResult, generation), true);
}

void LiltDocumentController::adoptLilts()
{
    const auto computed = liltsResult.adopt();
    if (computed == nullptr)
        return;

    const auto& lilts = computed->lilts;
    count (&Activity::liltsAdopted);
    publishLilts (lilts);
    // Without lanes the count comes from the duration: 12.5 s at 0.01 s a step is 1250.
    const auto steps = lilts->lanes.empty() ? std::llround (lilts->durationSeconds / lilts->stepSeconds)
                                            : (long long) lilts->lanes.front().levels.size();
    context.log->write ("lilts updated: " + juce::String ((int) lilts->lanes.size()) + " mics, "
                        + juce::String ((juce::int64) steps) + " steps");
    if (lilts->cut)
        context.log->write ("the document is longer than 24 hours; beyond them every mic plays at unity gain");

    // Bleed and arrival jobs read the audio of the pieces these lilts were computed from. The
    // bleed job takes its solo moments from the speaker decision, which arrival times make sure
    // of where a neighbour's mic hears the talker loudly: it waits for lilts made with the newest
    // hints.
    static const Pieces none;
    const Pieces& pieces = computed->pieces != nullptr ? *computed->pieces : none;
    // Arrival goes first: startArrival() sets arrivalRunning, which holds back the bleed job
    // below. If the audio is not usable the flag stays false and bleed need not wait.
    if (arrivalWanted)
    {
        arrivalWanted = false;
        startArrival (lilts, pieces);
    }
    if (bleedWanted && ! arrivalRunning && computed->hints == currentHints)
    {
        bleedWanted = false;
        startBleed (lilts, pieces);
    }
}

void LiltDocumentController::startBleed (const std::shared_ptr<const lilt::Lilts>& lilts, const Pieces& pieces)
{
    BleedJob::Inputs inputs;
    inputs.lilts = lilts;
    inputs.readers = std::make_unique<JobReaders>();
    const bool usable = gatherAudio (*lilts, pieces, inputs.laneAudio, *inputs.readers, inputs.sampleRate);
    const auto generation = bleedResult.begin();
    count (&Activity::bleed);
    bleedRunning = true;
    // Starts at 1 because inputs.readers is the first set: 4 workers get 3 more.
    for (int k = 1; usable && k < context.workers; ++k)
        inputs.helpers.push_back (inputs.readers->another());
    // Without usable audio an empty plan is handed in, so adoptBleed() clears bleedRunning and
    // replaces the last plan by the usual path.
    if (usable)
        bleedPool->addJob (new BleedJob (std::move (inputs), bleedResult, generation), true);
    else
        bleedResult.handIn (std::make_shared<const lilt::BleedPlan>(), generation);
}

void LiltDocumentController::startArrival (const std::shared_ptr<const lilt::Lilts>& lilts, const Pieces& pieces)
{
    ArrivalJob::Inputs inputs;
    inputs.readers = std::make_unique<JobReaders>();
    const bool usable = gatherAudio (*lilts, pieces, inputs.laneAudio, *inputs.readers, inputs.sampleRate);
    // Begun even when no job follows, so that a job started earlier is no longer the newest.
    const auto generation = arrivalResult.begin();
    arrivalRunning = usable;
    if (! usable)
        return;
    for (int k = 1; k < context.workers; ++k)
        inputs.helpers.push_back (inputs.readers->another());

    inputs.lanes.reserve (lilts->lanes.size());
    // Copies just the key and levels of each lane, not its gain curve or the rest.
    for (const auto& lane : lilts->lanes)
    {
        lilt::Lane copy;
        copy.key = lane.key;
        copy.levels = lane.levels;
        inputs.lanes.push_back (std::move (copy));
    }
    count (&Activity::arrival);
    arrivalPool->addJob (new ArrivalJob (std::move (inputs), arrivalResult, generation), true);
}

void LiltDocumentController::adoptArrival()
{
    auto hints = arrivalResult.adopt();
    if (hints == nullptr)
        return;

    count (&Activity::arrivalAdopted);
    arrivalRunning = false;
    {
        const juce::ScopedLock sl (resultsLock);
        currentHints = std::move (hints);
    }
    context.log->write ("arrival times measured: " + juce::String ((int) currentHints->keys.size()) + " mics");
    // The next tick finds a differing generation but the same arrangement, so it computes lilts
    // without asking for arrival times again; otherwise each measurement would set off the next.
    // Those lilts carry the new hints and release a waiting bleed job.
    lastSettingsGeneration = -1; // new lilts with the hints
}

void LiltDocumentController::adoptBleed()
{
    auto plan = bleedResult.adopt();
    if (plan == nullptr)
        return;

    count (&Activity::bleedAdopted);
    bleedRunning = false;
    for (const auto& link : plan->links)
        context.log->write (juce::String::fromUTF8 (("bleed: " + link.from + " in " + link.to + ": ").c_str())
                            + juce::String ((double) link.leakDb, 1) + " dB, " + juce::String ((double) link.delayMs, 2) + " ms");
    // The plan is moved away here, so the loop that logs its links has to come before.
    publishBleed (std::move (plan));
}
} // namespace liltara
