#include "engine/LiltDocumentController.h"

#include "engine/LiltPlaybackRenderer.h"
#include "base/SettingsLimits.h"

#include <algorithm>
#include <cmath>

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

LiltDocumentController::LiltDocumentController (const aramodel::HostInterfaces& host, EngineContext c)
    : aramodel::DocumentController (host), context (std::move (c))
{
    lastEditEndMs = context.clock->nowMs();
    currentPieces = std::make_shared<const Pieces>();

    analysisPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::low);
    liltsPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::low);
    arrivalPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::background);
    bleedPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::background);

    context.log->write ("document controller created");

    settings = lilt::checkedSettings (context.initialSettings, {}, nullptr);
    settings.attack = 120.0f;
    settings.hold = 250.0f;
    settingsGeneration = 1;

    if (context.ownTimer)
        startTimer (100);
}

LiltDocumentController::~LiltDocumentController()
{
    stopTimer();

    bleedResult.cancel();
    arrivalResult.cancel();
    liltsResult.cancel();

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
lilt::Settings LiltDocumentController::getSettings() const
{
    const juce::ScopedLock sl (settingsLock);
    return settings;
}

void LiltDocumentController::setSettings (const lilt::Settings& s)
{
    const juce::ScopedLock sl (settingsLock);
    keptArchive.reset();
    settings = lilt::checkedSettings (s, {}, nullptr);
    settings.attack = 120.0f;
    settings.hold = 250.0f;
    ++settingsGeneration;
}

std::vector<std::string> LiltDocumentController::getRestoreNotes() const
{
    const juce::ScopedLock sl (settingsLock);
    return restoreNotes;
}

std::set<std::string> LiltDocumentController::getLeads() const
{
    const juce::ScopedLock sl (settingsLock);
    return leads;
}

void LiltDocumentController::setLead (const std::string& laneId, bool lead)
{
    const juce::ScopedLock sl (settingsLock);
    keptArchive.reset();
    if (lead)
    {
        leads.insert (laneId);
    }
    else
    {
        leads.erase (laneId);
        // A lane marked by name (in a document from before tracks had identities) is unmarked
        // too. Other lanes of the same name were marked by that name as well and stay marked,
        // now by their own ids.
        if (currentLilts != nullptr)
            for (const auto& lane : currentLilts->lanes)
                if (lane.id == laneId && leads.erase (lane.nameId) != 0)
                    for (const auto& other : currentLilts->lanes)
                        if (other.nameId == lane.nameId && other.id != laneId)
                            leads.insert (other.id);
    }
    ++settingsGeneration;
}

LiltDocumentController::Snapshot LiltDocumentController::snapshot() const
{
    Snapshot s;
    s.lilts = currentLilts;
    s.bleed = currentBleed;
    s.hints = currentHints;
    s.trackCount = trackCount;
    s.readyTrackCount = readyTrackCount;
    s.activity = activity;

    for (const auto& slot : liltReports)
        if (const auto* key = slot.key.load (std::memory_order_acquire))
            s.gains.push_back ({ key, slot.value.load (std::memory_order_relaxed) });

    s.playhead.samplePosition = playheadReport.samplePosition.load (std::memory_order_relaxed);
    s.playhead.sampleRate = playheadReport.sampleRate.load (std::memory_order_relaxed);
    s.playhead.playing = playheadReport.playing.load (std::memory_order_relaxed);
    s.playhead.ageMs = context.clock->nowMs() - playheadReport.reportedAtMs.load (std::memory_order_relaxed);
    return s;
}

std::vector<const aramodel::AudioSource*> LiltDocumentController::unreadableSources() const
{
    std::vector<const aramodel::AudioSource*> result;
    for (auto* source : sources)
        if (source->analysis->failedReads.load() >= SourceAnalysis::maxFailedReads)
            result.push_back (source);
    return result;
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
    {
        const juce::ScopedLock sl (settingsLock);
        if (lastSettingsGeneration != settingsGeneration)
            return false;
    }
    if (! areJobsIdle() || bleedWanted || arrivalWanted)
        return false;

    for (auto* source : sources)
    {
        const auto& analysis = *source->analysis;
        const bool readable = source->isSampleAccessEnabled() && source->getSampleCount() > 0 && source->getChannelCount() > 0;
        if (analysis.reading.load() || (readable && analysis.needsRead.load()))
            return false;
    }

    return ! liltsResult.hasPending() && ! bleedResult.hasPending() && ! arrivalResult.hasPending();
}

//==============================================================================
aramodel::AudioSource* LiltDocumentController::doCreateAudioSource (aramodel::Document& doc, aramodel::AudioSource::Properties properties)
{
    auto* source = new LiltAudioSource (doc, std::move (properties));
    context.log->write ("host created an audio source");
    sources.push_back (source);
    return source;
}

void LiltDocumentController::willBeginEditing (aramodel::Document&)
{
    hostEditing = true;
    processingLock.enterWrite();
}

void LiltDocumentController::didEndEditing (aramodel::Document&)
{
    // Renderers get what the edit changed before they may render again.
    if (statesStale)
        sendStates();
    processingLock.exitWrite();
    lastEditEndMs = context.clock->nowMs();
    hostEditing = false;
}

void LiltDocumentController::readAgain (aramodel::AudioSource* source)
{
    auto& analysis = *static_cast<LiltAudioSource*> (source)->analysis;
    analysis.failedReads = 0;
    analysis.needsRead = true;
}

void LiltDocumentController::didEnableAudioSourceSamplesAccess (aramodel::AudioSource* source, bool enable)
{
    context.log->write (juce::String ("host ") + (enable ? "enabled" : "disabled") + " sample access for '" + describe (*source) + "'");
    if (enable)
        readAgain (source);
}

void LiltDocumentController::didUpdateAudioSourceProperties (aramodel::AudioSource* source)
{
    readAgain (source);
}

void LiltDocumentController::doUpdateAudioSourceContent (aramodel::AudioSource* source, aramodel::ContentUpdateScopes scopes)
{
    if (! scopes.affectSamples())
        return;
    context.log->write ("audio changed in '" + describe (*source) + "'");
    readAgain (source);
}

void LiltDocumentController::willDestroyAudioSource (aramodel::AudioSource* source)
{
    sources.erase (std::remove (sources.begin(), sources.end(), static_cast<LiltAudioSource*> (source)), sources.end());

    // Everything derived from the arrangement goes; the next tick rebuilds the pieces.
    forgetMeasurements();
    publishBleed (std::make_shared<const lilt::BleedPlan>());
    lastBleedKey = 0;
    lastArrivalKey = 0;
    bleedWanted = false;
    arrivalWanted = false;
    lastArrangementHash = 0;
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
    // The lane's own slot first: slots are freed one by one when lanes go, so an empty slot may
    // sit before the one this lane already holds, and claiming it would give the lane two.
    for (auto& slot : liltReports)
    {
        if (slot.key.load (std::memory_order_acquire) == key)
        {
            slot.value.store (value, std::memory_order_relaxed);
            return;
        }
    }

    for (auto& slot : liltReports)
    {
        const void* expected = nullptr;
        // A failed claim leaves the slot's holder in expected: another renderer of the same lane
        // may have just taken it, and then the two share it.
        if (slot.key.compare_exchange_strong (expected, key, std::memory_order_acq_rel) || expected == key)
        {
            slot.value.store (value, std::memory_order_relaxed);
            return;
        }
    }
    // 16 other lanes hold every slot: the report is dropped.
}

void LiltDocumentController::reportPlayhead (int64_t samplePosition, double sampleRate, bool playing)
{
    playheadReport.samplePosition.store (samplePosition, std::memory_order_relaxed);
    playheadReport.sampleRate.store (sampleRate, std::memory_order_relaxed);
    playheadReport.playing.store (playing, std::memory_order_relaxed);
    playheadReport.reportedAtMs.store (context.clock->nowMs(), std::memory_order_relaxed);
}

void LiltDocumentController::forgetReportsOfGoneLanes()
{
    for (auto& slot : liltReports)
    {
        const auto* key = slot.key.load (std::memory_order_acquire);
        if (key != nullptr && std::none_of (currentPieces->begin(), currentPieces->end(), [key] (const Piece& p) { return p.key == key; }))
            slot.key.store (nullptr, std::memory_order_release);
    }
}

//==============================================================================
void LiltDocumentController::addRenderer (LiltPlaybackRenderer& renderer)
{
    renderers.push_back (&renderer);
    renderer.setState (stateFor (renderer));
}

void LiltDocumentController::removeRenderer (LiltPlaybackRenderer& renderer)
{
    renderers.erase (std::remove (renderers.begin(), renderers.end(), &renderer), renderers.end());
}

void LiltDocumentController::refreshRenderer (LiltPlaybackRenderer& renderer)
{
    renderer.service();
    renderer.setState (stateFor (renderer));
}

void LiltDocumentController::sendStates()
{
    statesStale = false;
    for (auto* renderer : renderers)
    {
        renderer->service();
        renderer->setState (stateFor (*renderer));
    }
}

std::unique_ptr<RenderState> LiltDocumentController::stateFor (const LiltPlaybackRenderer& renderer) const
{
    auto state = std::make_unique<RenderState>();
    state->lilts = currentLilts;
    state->liltsSerial = currentLilts != nullptr ? liltsSerial : 0;
    state->plan = currentBleed;

    for (auto* region : renderer.getPlaybackRegions())
    {
        auto* source = static_cast<LiltAudioSource*> (&region->getAudioModification().getAudioSource());
        if (std::none_of (state->caches.begin(), state->caches.end(), [source] (const auto& e) { return e.first == source; }))
            if (auto cache = source->analysis->result().cache)
                state->caches.emplace_back (source, std::move (cache));

        const void* key = region->getRegionSequence();
        if (std::any_of (state->lanes.begin(), state->lanes.end(), [key] (const auto& e) { return e.first == key; }))
            continue;
        const lilt::Lane* lane = nullptr;
        if (currentLilts != nullptr)
            for (const auto& l : currentLilts->lanes)
                if (l.key == key && ! l.gain.empty())
                {
                    lane = &l;
                    break;
                }
        state->lanes.emplace_back (key, lane);
    }

    for (const auto& [key, lane] : state->lanes)
        state->addFeedsInto (key);
    return state;
}

void LiltDocumentController::forgetMeasurements()
{
    // Bleed paths and arrival times were measured on audio at the places it had: once it moves
    // they would be subtracted and applied at the wrong places.
    bleedResult.cancel();
    arrivalResult.cancel();
    arrivalRunning = false;
    currentHints = nullptr;
    if (currentBleed != nullptr && ! currentBleed->feeds.empty())
        publishBleed (std::make_shared<const lilt::BleedPlan>());
}

void LiltDocumentController::publishLilts (std::shared_ptr<const lilt::Lilts> lilts)
{
    currentLilts = std::move (lilts);
    ++liltsSerial;
    statesStale = true;
}

void LiltDocumentController::publishBleed (std::shared_ptr<const lilt::BleedPlan> plan)
{
    currentBleed = std::move (plan);
    statesStale = true;
}
} // namespace liltara
