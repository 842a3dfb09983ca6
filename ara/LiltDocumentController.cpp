/*
 * Sets up and tears down the document's controller, answers the host's model callbacks and passes
 * results between job, message and audio threads. Jobs deliver through the handIn methods, which
 * refuse a result whose generation is no longer the newest. setLilts and setBleed publish plain
 * pointers for the audio threads and park the previous owner until retireOld lets it go. Reports
 * from the renderers come back through atomics without a lock. Host edits hold the write side of
 * processingLock from beginning to end.
 */
#include "ara/LiltDocumentController.h"

#include "ara/Clock.h"
#include "ara/LiltPlaybackRenderer.h"
#include "plugin/LiltDefaults.h"
#include "plugin/LiltLog.h"

namespace liltara
{
const aramodel::FactoryConfig& factoryConfig()
{
    static const aramodel::FactoryConfig config = []
    {
        aramodel::FactoryConfig c;
        c.factoryID = "audio.brambling.parlo.arafactory";
        c.plugInName = "Parlo";
        c.manufacturerName = "Brambling Audio";
        c.informationURL = "https://brambling.audio";
        c.version = "1.5.2";
        c.documentArchiveID = "audio.brambling.parlo.aradocumentarchive.1";
        return c;
    }();
    return config;
}

std::unique_ptr<LiltDocumentController> LiltDocumentController::create (const aramodel::HostInterfaces& host)
{
    return std::make_unique<LiltDocumentController> (host);
}

LiltDocumentController::LiltDocumentController (const aramodel::HostInterfaces& host)
    : aramodel::DocumentController (host)
{
    lastEditEndMs = millisecondCounter();
    currentPieces = std::make_shared<const Pieces>();

    // One thread each: jobs of one kind run one after another, while different kinds can overlap.
    analysisPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::low);
    liltsPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::low);
    arrivalPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::background);
    bleedPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::background);

    liltlog::write ("document controller created");

    const auto defaults = liltdefaults::load();
    amount = defaults.amount;
    range2 = defaults.range2;
    idle2 = defaults.idle2;
    threshold = defaults.threshold;
    release2 = defaults.release2;
    bleedOn = defaults.bleedOn;
    // The count goes to 1 while lastSettingsGeneration is still -1, so isSettled answers false
    // until the two match.
    ++settingsGeneration;

    // Started last, so the first tick finds the pools and settings in place.
    startTimer (100);
}

LiltDocumentController::~LiltDocumentController()
{
    // The timer goes first because a tick could start new jobs. The raised generations then make
    // the handIn methods refuse results from jobs still running.
    stopTimer();

    ++bleedGeneration;
    ++arrivalGeneration;
    ++liltsGeneration;

    // Running jobs are asked to stop, and each pool is given up to 5 seconds.
    analysisPool->removeAllJobs (true, 5000);
    liltsPool->removeAllJobs (true, 5000);
    bleedPool->removeAllJobs (true, 5000);
    arrivalPool->removeAllJobs (true, 5000);

    bleedPool.reset();
    arrivalPool.reset();
    liltsPool.reset();
    analysisPool.reset();
}

//==============================================================================
aramodel::AudioSource* LiltDocumentController::doCreateAudioSource (aramodel::Document& doc, aramodel::AudioSource::Properties properties)
{
    auto* source = new LiltAudioSource (doc, std::move (properties));
    liltlog::write ("host created an audio source");
    const juce::ScopedLock sl (sourcesLock);
    sources.insert (source);
    return source;
}

void LiltDocumentController::willBeginEditing (aramodel::Document&)
{
    hostEditing = true;
    // Waits for readers to leave, then keeps the write side until didEndEditing, so the two calls
    // must come in pairs on one thread.
    processingLock.enterWrite();
}

void LiltDocumentController::didEndEditing (aramodel::Document&)
{
    processingLock.exitWrite();
    // The end time is stored before the flag clears, so a thread that sees hostEditing turn false
    // also finds the new time.
    lastEditEndMs = millisecondCounter();
    hostEditing = false;
}

void LiltDocumentController::didEnableAudioSourceSamplesAccess (aramodel::AudioSource* source, bool enable)
{
    liltlog::write (juce::String ("host ") + (enable ? "enabled" : "disabled") + " sample access for '" + describe (*source) + "'");
    // Disabling leaves needsRead as it is; isSettled ignores that flag on sources without access.
    if (enable)
        static_cast<LiltAudioSource*> (source)->needsRead = true;
}

void LiltDocumentController::doUpdateAudioSourceContent (aramodel::AudioSource* source, aramodel::ContentUpdateScopes scopes)
{
    if (! scopes.affectSamples())
        return;
    liltlog::write ("audio changed in '" + describe (*source) + "'");
    static_cast<LiltAudioSource*> (source)->needsRead = true;
}

void LiltDocumentController::willDestroyAudioSource (aramodel::AudioSource* source)
{
    {
        // Released before setBleed takes resultsLock, as the two must not nest.
        const juce::ScopedLock sl (sourcesLock);
        sources.erase (static_cast<LiltAudioSource*> (source));
    }

    // Everything derived from the arrangement goes; the next tick rebuilds the pieces.
    ++bleedGeneration;
    // The generation is raised first, so a bleed job under way cannot hand in a plan for the old
    // arrangement. An empty plan is published, not null.
    setBleed (std::make_shared<const lilt::BleedPlan>());
    lastBleedKey = 0;
    ++arrivalGeneration;
    currentHints = nullptr;
    lastArrivalKey = 0;
    bleedDirty = false;
    arrivalDirty = false;
    bleedPieces = nullptr;
    lastArrangementHash = 0;
    // reportLilt claims slots but never gives one back; this frees all 16 for the lanes that
    // report next.
    for (auto& slot : liltReports)
        slot.key.store (nullptr);
}

aramodel::PlaybackRenderer* LiltDocumentController::doCreatePlaybackRenderer()
{
    return new LiltPlaybackRenderer (*this, *this);
}

//==============================================================================
void LiltDocumentController::reportLilt (const void* key, float value)
{
    // A lane takes the first free slot: with two held by other lanes, a new key settles in the
    // third and is found there next time.
    for (auto& slot : liltReports)
    {
        auto current = slot.key.load (std::memory_order_acquire);
        if (current == nullptr)
        {
            // A failed exchange puts the winner's key into expected. If it is the same lane, this
            // thread shares the slot; otherwise it moves on to the next.
            const void* expected = nullptr;
            if (slot.key.compare_exchange_strong (expected, key, std::memory_order_acq_rel))
                current = key;
            else
                current = expected; // another thread claimed it, perhaps for the same lane
        }

        if (current == key)
        {
            slot.value.store (value, std::memory_order_relaxed);
            return;
        }
    }
    // 16 other lanes hold every slot: the report is dropped.
}

void LiltDocumentController::reportPlayhead (int64_t samplePosition, double sampleRate, bool playing)
{
    // Relaxed stores have no order among themselves, so a reader must not take the four values as
    // one snapshot.
    playheadReport.samplePosition.store (samplePosition, std::memory_order_relaxed);
    playheadReport.sampleRate.store (sampleRate, std::memory_order_relaxed);
    playheadReport.playing.store (playing, std::memory_order_relaxed);
    playheadReport.reportedAtMs.store (millisecondCounter(), std::memory_order_relaxed);
}

//==============================================================================
void LiltDocumentController::setLilts (std::shared_ptr<const lilt::Lilts> lilts)
{
    // Audio threads may still be using the old pointer from tryGetLilts, so its owner is parked
    // with the time instead of being released. The release store pairs with the acquire load
    // there.
    const juce::ScopedLock sl (resultsLock);
    if (currentLilts != nullptr)
        retired.emplace_back (std::move (currentLilts), millisecondCounter());
    currentLilts = std::move (lilts);
    publishedLilts.store (currentLilts.get(), std::memory_order_release);
}

void LiltDocumentController::setBleed (std::shared_ptr<const lilt::BleedPlan> plan)
{
    const juce::ScopedLock sl (resultsLock);
    if (currentBleed != nullptr)
        retired.emplace_back (std::move (currentBleed), millisecondCounter());
    currentBleed = std::move (plan);
    publishedBleed.store (currentBleed.get(), std::memory_order_release);
}

void LiltDocumentController::retireOld()
{
    const auto now = millisecondCounter();
    const juce::ScopedLock sl (resultsLock);
    // Unsigned subtraction survives the counter's wrap: retired at 4294967000 and now 50 gives an
    // age of 346 ms, so the entry stays. One exactly 1000 ms old stays as well.
    retired.erase (std::remove_if (retired.begin(), retired.end(),
                                   [now] (const auto& entry) { return (uint32_t) (now - entry.second) > 1000u; }),
                   retired.end());
}

std::set<std::string> LiltDocumentController::getFavoured() const
{
    const juce::ScopedLock sl (favouredLock);
    return favoured;
}

juce::String LiltDocumentController::describe (const aramodel::AudioSource& source)
{
    const auto& name = source.getName();
    return (name.has_value() ? juce::String::fromUTF8 (name->c_str()) : juce::String ("(unnamed)"))
           + "', " + juce::String (source.getSampleRate()) + " Hz, "
           + juce::String (source.getChannelCount()) + " ch, "
           + juce::String (source.getSampleCount()) + " samples, access "
           + (source.isSampleAccessEnabled() ? "on" : "off");
}

bool LiltDocumentController::areJobsIdle() const
{
    return analysisPool->getNumJobs() == 0 && liltsPool->getNumJobs() == 0
        && arrivalPool->getNumJobs() == 0 && bleedPool->getNumJobs() == 0;
}

bool LiltDocumentController::isSettled() const
{
    if (! areJobsIdle() || bleedDirty || arrivalDirty || lastSettingsGeneration != settingsGeneration.load())
        return false;

    {
        const juce::ScopedLock sl (sourcesLock);
        for (auto* source : sources)
        {
            // A source without access, samples or channels cannot be read yet, so its pending
            // request does not hold up settling; a running read does.
            const bool readable = source->isSampleAccessEnabled() && source->getSampleCount() > 0 && source->getChannelCount() > 0;
            if (source->reading->load() || (readable && source->needsRead.load()))
                return false;
        }
    }

    // A waiting result counts only while its generation is the newest: one from generation 4 is
    // ignored once the counter says 5.
    const juce::ScopedLock sl (jobResultsLock);
    return ! (pendingLilts != nullptr && pendingLiltsGeneration == liltsGeneration.load())
        && ! (pendingBleed != nullptr && pendingBleedGeneration == bleedGeneration.load())
        && ! (pendingArrival != nullptr && pendingArrivalGeneration == arrivalGeneration.load());
}

//==============================================================================
void LiltDocumentController::handInLilts (std::shared_ptr<const lilt::Lilts> lilts, int32_t generation)
{
    // Generations are raised without this lock, so one can change just after the check. The result
    // is therefore stored with its generation, which lets isSettled compare again. A newer result
    // replaces one not yet adopted.
    const juce::ScopedLock sl (jobResultsLock);
    if (liltsGeneration.load() != generation)
        return;
    pendingLilts = std::move (lilts);
    pendingLiltsGeneration = generation;
}

void LiltDocumentController::handInBleed (std::shared_ptr<const lilt::BleedPlan> plan, int32_t generation)
{
    const juce::ScopedLock sl (jobResultsLock);
    if (bleedGeneration.load() != generation)
        return;
    pendingBleed = std::move (plan);
    pendingBleedGeneration = generation;
}

void LiltDocumentController::handInArrival (std::shared_ptr<const lilt::ArrivalHints> hints, int32_t generation)
{
    const juce::ScopedLock sl (jobResultsLock);
    // Refuses, for one, hints begun before willDestroyAudioSource raised the generation.
    if (arrivalGeneration.load() != generation)
        return;
    pendingArrival = std::move (hints);
    pendingArrivalGeneration = generation;
}
} // namespace liltara
