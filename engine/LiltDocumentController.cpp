/*
 * Turns host callbacks into state for the scheduler and hands published results to the renderers.
 * The callbacks for edits and audio changes mostly set flags, drop stale measurements and detach
 * readers, while the jobs are left to tick(), reached from timerCallback or didNotifyModelUpdates.
 * Results go out through publishLilts and publishBleed, which raise statesStale; sendStates then
 * builds one RenderState per renderer. In the other direction, renderers write gains and the
 * playhead into atomics that snapshot() reads. willBeginEditing and didEndEditing must come as a
 * pair, because the first takes the write lock that the second releases.
 */
#include "engine/LiltDocumentController.h"

#include "engine/LiltPlaybackRenderer.h"
#include "base/SettingsLimits.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace liltara
{
namespace
{
// Guards both context variables below. It is not recursive, and contextForNewDocument calls
// defaultContext while holding it, so that function must not install a default context, open a
// ScopedContext or create a document.
std::mutex contextLock;
std::function<EngineContext()> defaultContext;
EngineContext* givenContext = nullptr;

EngineContext contextForNewDocument()
{
    const std::lock_guard<std::mutex> guard (contextLock);
    // A context given by a live ScopedContext wins over the default. The document gets a copy, so
    // it keeps its context after the scope has ended.
    if (givenContext != nullptr)
        return *givenContext;
    return defaultContext != nullptr ? defaultContext() : EngineContext {};
}
} // namespace

void LiltDocumentController::setDefaultContext (std::function<EngineContext()> makeContext)
{
    const std::lock_guard<std::mutex> guard (contextLock);
    defaultContext = std::move (makeContext);
}

LiltDocumentController::ScopedContext::ScopedContext (EngineContext context)
{
    const std::lock_guard<std::mutex> guard (contextLock);
    if (givenContext != nullptr)
        previous = *givenContext;
    givenContext = new EngineContext (std::move (context));
}

LiltDocumentController::ScopedContext::~ScopedContext()
{
    const std::lock_guard<std::mutex> guard (contextLock);
    delete givenContext;
    // Puts back what was given before this scope, or nothing if there was none. Nested scopes
    // therefore have to end in the reverse order of their creation, or an outer context would come
    // back after its own scope is gone.
    givenContext = previous.has_value() ? new EngineContext (std::move (*previous)) : nullptr;
}

LiltDocumentController* LiltDocumentController::fromRef (ARA::ARADocumentControllerRef ref)
{
    if (ref == nullptr)
        return nullptr;
    return of (ARA::PlugIn::fromRef<ARA::PlugIn::DocumentController> (ref));
}

LiltDocumentController* LiltDocumentController::of (ARA::PlugIn::DocumentController* dc)
{
    if (dc == nullptr)
        return nullptr;
    return dynamic_cast<LiltDocumentController*> (getSpecialisedDocumentController<juce::ARADocumentControllerSpecialisation> (dc));
}

LiltAudioSource* LiltDocumentController::sourceOf (ARA::ARAAudioSourceRef ref)
{
    // Unlike of(), this checks only for null, not for the type: the reference has to be one of a
    // LiltAudioSource.
    return ref != nullptr ? ARA::PlugIn::fromRef<LiltAudioSource> (ref) : nullptr;
}

LiltDocumentController::LiltDocumentController (const ARA::PlugIn::PlugInEntry* entry, const ARA::ARADocumentControllerHostInstance* instance)
    : juce::ARADocumentControllerSpecialisation (entry, instance),
      context (contextForNewDocument()),
      modelThread (juce::Thread::getCurrentThreadId())
{
    // Both times start at now, so that ages measured from them count from the creation of the
    // document and not from the clock's zero.
    lastEditEndMs = context.clock->nowMs();
    lastTickMs = lastEditEndMs;
    // An empty list instead of null: forgetReportsOfGoneLanes dereferences currentPieces without a
    // check.
    currentPieces = std::make_shared<const Pieces>();

    // A worker count of 0 or less still gives one thread; 4 gives four. The other three pools have
    // one thread each, so their jobs run one after another within a kind.
    analysisPool = std::make_unique<juce::ThreadPool> (std::max (1, context.workers), 0, juce::Thread::Priority::low);
    liltsPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::low);
    arrivalPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::background);
    bleedPool = std::make_unique<juce::ThreadPool> (1, 0, juce::Thread::Priority::background);

    context.log->write ("document controller created");

    settings = lilt::checkedSettings (context.initialSettings, {}, nullptr);
    // Set after the check, so these two hold whatever the context's settings say. setSettings does
    // the same.
    settings.attack = 120.0f;
    settings.hold = 250.0f;
    // lastSettingsGeneration starts at -1, so the two differ and isSettled stays false until the
    // first settings have been taken up.
    settingsGeneration = 1;

    if (context.ownTimer)
        startTimer (100);
}

LiltDocumentController::~LiltDocumentController()
{
    // The timer goes first, so that no tick can start a job while the pools are being emptied.
    stopTimer();

    bleedResult.cancel();
    arrivalResult.cancel();
    liltsResult.cancel();

    // Running jobs are asked to stop, and each pool in turn is waited for up to 5000 ms. Jobs
    // report progress through this controller's listener and lock, so they have to be finished
    // before its members go.
    analysisPool->removeAllJobs (true, 5000);
    liltsPool->removeAllJobs (true, 5000);
    bleedPool->removeAllJobs (true, 5000);
    arrivalPool->removeAllJobs (true, 5000);

    bleedPool.reset();
    arrivalPool.reset();
    liltsPool.reset();
    analysisPool.reset();

    // The jobs let go of their readers; the host's readers are destroyed here, on the model thread.
    for (auto* source : sources)
        source->collectReaders();
}

void LiltDocumentController::timerCallback()
{
    // Only on the model thread: where JUCE's message thread is another one, the host's
    // notifyModelUpdates drives the scheduler instead.
    if (! isModelThread())
        return;
    // Set on the first timer call that arrives on the model thread and not lowered again; from
    // then on didNotifyModelUpdates leaves ticking to the timer.
    timerDrives = true;
    tick();
}

void LiltDocumentController::didNotifyModelUpdates (juce::ARADocument*)
{
    if (context.ownTimer)
    {
        // The unsigned difference stays right when the millisecond counter wraps: with lastTickMs
        // at 4294967250 and the clock at 20 it is 66, so this notification is still too early and
        // is skipped.
        if (timerDrives || (uint32_t) (context.clock->nowMs() - lastTickMs) < 100u)
            return;
    }
    tick();
}

void LiltDocumentController::setTrackIdentity (ARA::ARARegionSequenceHostRef track, std::string identity)
{
    if (identity.empty())
        trackIdentities.erase (track);
    else
        trackIdentities[track] = std::move (identity);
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
    // The kept archive would be stored back unchanged and lose this edit, so a change of settings
    // drops it. setLead does so for the same reason.
    keptArchive.reset();
    settings = lilt::checkedSettings (s, {}, nullptr);
    settings.attack = 120.0f;
    settings.hold = 250.0f;
    // Counted up even when the new values equal the old ones. The tick's side compares
    // generations, not settings.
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
    // Fetched before settingsLock is taken, because getLilts takes resultsLock and the
    // controller's locks must not nest.
    const auto lilts = getLilts();
    const juce::ScopedLock sl (settingsLock);
    keptArchive.reset();
    if (lead)
    {
        leads.insert (laneId);
    }
    else
    {
        // Example: lanes "t1" and "t2" both have the nameId "Vox", and leads holds only "Vox".
        // Unmarking "t1" erases nothing here; below, "Vox" is erased and "t2" inserted, so only
        // "t2" stays a lead. Where a lane's id equals its nameId, this line already removes the
        // mark and the second erase returns 0, so other lanes of that name are not marked again.
        // Before any lilts are published, only the id itself is removed.
        leads.erase (laneId);
        // A lane marked by name (in a document from before tracks had identities) is unmarked
        // too. Other lanes of the same name were marked by that name as well and stay marked,
        // now by their own ids.
        if (lilts != nullptr)
            for (const auto& lane : lilts->lanes)
                if (lane.id == laneId && leads.erase (lane.nameId) != 0)
                    for (const auto& other : lilts->lanes)
                        if (other.nameId == lane.nameId && other.id != laneId)
                            leads.insert (other.id);
    }
    ++settingsGeneration;
}

std::shared_ptr<const lilt::Lilts> LiltDocumentController::getLilts() const
{
    // The returned pointer shares ownership, so the caller's lilts stay valid and unchanged when
    // newer ones are published.
    const juce::ScopedLock sl (resultsLock);
    return currentLilts;
}

void LiltDocumentController::setProgressListener (ProgressListener listener)
{
    const juce::ScopedLock sl (progressListenerLock);
    progressListener = std::move (listener);
}

void LiltDocumentController::tellProgress (Job job, float fraction)
{
    const juce::ScopedLock sl (progressListenerLock);
    if (progressListener)
        progressListener (job, fraction);
}

LiltDocumentController::Snapshot LiltDocumentController::snapshot() const
{
    Snapshot s;
    {
        const juce::ScopedLock sl (resultsLock);
        s.lilts = currentLilts;
        s.bleed = currentBleed;
        s.hints = currentHints;
        s.trackCount = trackCount;
        s.readyTrackCount = readyTrackCount;
        s.activity = activity;
        s.work = work;
    }

    // A null key means a free slot, so the list holds only lanes with a report and may be empty.
    for (const auto& slot : liltReports)
        if (const auto* key = slot.key.load (std::memory_order_acquire))
            s.gains.push_back ({ key, slot.value.load (std::memory_order_relaxed) });

    s.playhead.samplePosition = playheadReport.samplePosition.load (std::memory_order_relaxed);
    s.playhead.sampleRate = playheadReport.sampleRate.load (std::memory_order_relaxed);
    s.playhead.playing = playheadReport.playing.load (std::memory_order_relaxed);
    // Before the first report reportedAtMs is 0, and the age is then just the clock's reading; a
    // sampleRate of 0 tells that case apart.
    s.playhead.ageMs = context.clock->nowMs() - playheadReport.reportedAtMs.load (std::memory_order_relaxed);
    return s;
}

std::vector<const LiltAudioSource*> LiltDocumentController::unreadableSources() const
{
    std::vector<const LiltAudioSource*> result;
    // readAgain sets the failure count back to 0, which takes a source off this list.
    for (auto* source : sources)
        if (source->analysis->failedReads.load() >= SourceAnalysis::maxFailedReads)
            result.push_back (source);
    return result;
}

juce::String LiltDocumentController::describe (const LiltAudioSource& source)
{
    return source.nameText() + "', " + juce::String (source.getSampleRate()) + " Hz, "
           + juce::String (source.getChannelCount()) + " ch, "
           + juce::String (source.getSampleCount()) + " samples, access "
           + (source.isSampleAccessEnabled() ? "on" : "off");
}

bool LiltDocumentController::areJobsIdle (Settling what) const
{
    return analysisPool->getNumJobs() == 0 && liltsPool->getNumJobs() == 0 && arrivalPool->getNumJobs() == 0
        && (what == Settling::allButBleed || bleedPool->getNumJobs() == 0);
}

bool LiltDocumentController::isSettled (Settling what) const
{
    const bool bleedToo = what == Settling::everything;
    {
        const juce::ScopedLock sl (settingsLock);
        // New settings or lead marks have not been taken up yet, so work is still to come even if
        // no job exists.
        if (lastSettingsGeneration != settingsGeneration)
            return false;
    }
    // Jobs are checked before pending results, and the order matters. A job that hands in its
    // result and ends between the two checks is then still seen as pending below; the other way
    // round it could slip through both.
    if (! areJobsIdle (what) || (bleedToo && bleedWanted) || arrivalWanted)
        return false;

    for (auto* source : sources)
    {
        const auto& analysis = *source->analysis;
        // A source that waits to be read but is not readable does not hold this up; otherwise a
        // document with such a source would never count as settled.
        if (analysis.reading.load() || (source->isReadable() && analysis.needsRead.load()))
            return false;
    }

    return ! liltsResult.hasPending() && ! (bleedToo && bleedResult.hasPending()) && ! arrivalResult.hasPending();
}

//==============================================================================
juce::ARAAudioSource* LiltDocumentController::doCreateAudioSource (juce::ARADocument* document, ARA::ARAAudioSourceHostRef hostRef)
{
    auto* source = new LiltAudioSource (document, hostRef, modelThread);
    context.log->write ("host created an audio source");
    // A plain pointer that does not own the source: the caller takes it over, and
    // willDestroyAudioSource removes it from the list.
    sources.push_back (source);
    return source;
}

void LiltDocumentController::willBeginEditing (juce::ARADocument*)
{
    hostEditing = true;
    // Waits for renderers that are reading now, then keeps them out for the whole edit. They only
    // try the lock, so they do not wait on the audio thread.
    processingLock.enterWrite();
}

void LiltDocumentController::didEndEditing (juce::ARADocument*)
{
    // Renderers get what the edit changed before they may render again.
    if (statesStale)
        sendStates();
    processingLock.exitWrite();
    lastEditEndMs = context.clock->nowMs();
    hostEditing = false;
}

void LiltDocumentController::readAgain (juce::ARAAudioSource* source)
{
    auto& analysis = *static_cast<LiltAudioSource*> (source)->analysis;
    // Clearing the count gives a source that had reached maxFailedReads a new chance. Nothing is
    // read here: needsRead only leaves a request behind.
    analysis.failedReads = 0;
    analysis.needsRead = true;
}

void LiltDocumentController::willEnableAudioSourceSamplesAccess (juce::ARAAudioSource* source, bool enable)
{
    // Readers stop before the host takes access away.
    if (! enable)
        static_cast<LiltAudioSource*> (source)->suspendReaders();
}

void LiltDocumentController::didEnableAudioSourceSamplesAccess (juce::ARAAudioSource* source, bool enable)
{
    auto* s = static_cast<LiltAudioSource*> (source);
    context.log->write (juce::String ("host ") + (enable ? "enabled" : "disabled") + " sample access for '" + describe (*s) + "'");
    if (enable)
    {
        s->invalidateReaders (true);
        readAgain (source);
    }
}

void LiltDocumentController::willUpdateAudioSourceProperties (juce::ARAAudioSource* source, juce::ARAAudioSource::PropertiesPtr properties)
{
    // Readers rely on the source's shape; one that changes leaves them detached for good.
    if (source->getSampleCount() != properties->sampleCount || source->getSampleRate() != properties->sampleRate
        || source->getChannelCount() != properties->channelCount)
        static_cast<LiltAudioSource*> (source)->invalidateReaders (false);
}

void LiltDocumentController::didUpdateAudioSourceProperties (juce::ARAAudioSource* source)
{
    // Every property update asks for a new read, a mere rename included. The shape is compared in
    // the callback before the update, while the old values can still be seen.
    readAgain (source);
}

void LiltDocumentController::doUpdateAudioSourceContent (juce::ARAAudioSource* source, juce::ARAContentUpdateScopes scopes)
{
    if (! scopes.affectSamples())
        return;
    context.log->write ("audio changed in '" + describe (*static_cast<LiltAudioSource*> (source)) + "'");
    readAgain (source);
}

void LiltDocumentController::willDestroyAudioSource (juce::ARAAudioSource* source)
{
    // Taken off the list first, so that nothing that walks the sources afterwards meets one about
    // to be destroyed.
    sources.erase (std::remove (sources.begin(), sources.end(), static_cast<LiltAudioSource*> (source)), sources.end());

    // Everything derived from the arrangement goes; the next tick rebuilds the pieces.
    forgetMeasurements();
    // forgetMeasurements publishes an empty plan only if the current one has feeds. Publishing
    // here in any case raises statesStale, so didEndEditing sends every renderer a state built
    // anew from the regions it still has.
    publishBleed (std::make_shared<const lilt::BleedPlan>());
    lastBleedKey = 0;
    lastArrivalKey = 0;
    bleedWanted = false;
    arrivalWanted = false;
    lastArrangementHash = 0;
    // Frees the slots of all lanes, not just those of this source. Lanes that still play claim one
    // again with their next report.
    for (auto& slot : liltReports)
        slot.key.store (nullptr);
}

void LiltDocumentController::willDestroyRegionSequence (juce::ARARegionSequence* sequence)
{
    // Without this, a later track whose host reference has the same value would inherit the
    // identity of the one that is gone.
    trackIdentities.erase (sequence->getHostRef());
}

void LiltDocumentController::willDestroyPlaybackRegion (juce::ARAPlaybackRegion* region)
{
    // ARA has the host take a region from every renderer before it destroys it. A host that does
    // not would leave the renderer playing a region that is gone: it is taken away here.
    for (auto* renderer : renderers)
    {
        // A reference to the renderer's own list, which the removal below changes; it must not be
        // used after that.
        const auto& regions = renderer->getPlaybackRegions();
        if (std::find (regions.begin(), regions.end(), region) == regions.end())
            continue;
        context.log->write ("the host destroyed a region it had not taken from a renderer; the renderer lets go of it");
        renderer->removePlaybackRegion (ARA::PlugIn::toRef (static_cast<ARA::PlugIn::PlaybackRegion*> (region)));
    }
}

juce::ARAPlaybackRenderer* LiltDocumentController::doCreatePlaybackRenderer()
{
    return new LiltPlaybackRenderer (getDocumentController(), *this);
}

//==============================================================================
void LiltDocumentController::reportLilt (const void* key, float value)
{
    // The lane's own slot first: slots are freed one by one when lanes go, so an empty slot may
    // sit before the one this lane already holds, and claiming it would give the lane two.
    for (auto& slot : liltReports)
    {
        // This runs on audio threads, so the slots are searched and claimed with atomics alone,
        // with no lock and no allocation.
        if (slot.key.load (std::memory_order_acquire) == key)
        {
            slot.value.store (value, std::memory_order_relaxed);
            return;
        }
    }

    for (auto& slot : liltReports)
    {
        // Has to be null again for each slot, because a failed exchange overwrites it with the key
        // it found.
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
        // With no pieces at all, none_of is true for each key and every slot is freed, leaving
        // room for new lanes among the 16.
        if (key != nullptr && std::none_of (currentPieces->begin(), currentPieces->end(), [key] (const Piece& p) { return p.key == key; }))
            slot.key.store (nullptr, std::memory_order_release);
    }
}

//==============================================================================
void LiltDocumentController::addRenderer (LiltPlaybackRenderer& renderer)
{
    renderers.push_back (&renderer);
    // A new renderer gets the current results at once; otherwise it would have none until the next
    // round of sendStates.
    renderer.setState (stateFor (renderer));
}

void LiltDocumentController::removeRenderer (LiltPlaybackRenderer& renderer)
{
    // The list holds plain pointers, so a renderer has to be removed before it is destroyed, or
    // sendStates would call into it. Removing one that is not listed does nothing.
    renderers.erase (std::remove (renderers.begin(), renderers.end(), &renderer), renderers.end());
}

void LiltDocumentController::refreshRenderer (LiltPlaybackRenderer& renderer)
{
    renderer.service();
    renderer.setState (stateFor (renderer));
}

void LiltDocumentController::sendStates()
{
    // Both publish methods raise this flag, so several results published between two rounds cost
    // the renderers only one new state.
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
    // Read without resultsLock, since these pointers are replaced only on the model thread, where
    // this runs too. The lock is for readers on other threads.
    state->lilts = currentLilts;
    state->liltsSerial = currentLilts != nullptr ? liltsSerial : 0;
    state->plan = currentBleed;

    for (auto* region : renderer.getPlaybackRegions())
    {
        auto* source = region->getAudioModification()->getAudioSource<LiltAudioSource>();
        // One cache per source, however many regions play it: three regions of two sources on one
        // lane give at most two caches and one lane entry. A source without a cache is left out.
        if (std::none_of (state->caches.begin(), state->caches.end(), [source] (const auto& e) { return e.first == source; }))
            if (auto cache = source->analysis->result().cache)
                state->caches.emplace_back (source, std::move (cache));

        const void* key = laneKeyOf (*region);
        if (std::any_of (state->lanes.begin(), state->lanes.end(), [key] (const auto& e) { return e.first == key; }))
            continue;
        const lilt::Lane* lane = nullptr;
        if (currentLilts != nullptr)
            for (const auto& l : currentLilts->lanes)
                if (l.key == key && ! l.gain.empty())
                {
                    // Points into the lilts that state->lilts holds, so it stays valid as long as
                    // the state does, even after newer lilts are published.
                    lane = &l;
                    break;
                }
        // A lane without a computed gain is listed too, with a null pointer, so that the feeds
        // into it are still added below.
        state->lanes.emplace_back (key, lane);
    }

    // Runs once the plan and the full list of lanes are in place. The loop holds references into
    // state->lanes, so addFeedsInto must not add to that list.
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
    // A cancelled job's result will not be adopted, so the running flags are lowered here instead.
    arrivalRunning = false;
    bleedRunning = false;
    {
        const juce::ScopedLock sl (resultsLock);
        currentHints = nullptr;
    }
    // Without feeds there is nothing to take back, and the renderers are spared a new state.
    if (currentBleed != nullptr && ! currentBleed->feeds.empty())
        publishBleed (std::make_shared<const lilt::BleedPlan>());
}

void LiltDocumentController::publishLilts (std::shared_ptr<const lilt::Lilts> lilts)
{
    {
        const juce::ScopedLock sl (resultsLock);
        // Swapped, not assigned: the old lilts leave with the parameter and, if this was their
        // last owner, are freed after the lock is released, so a waiting reader is not held up.
        // publishBleed does the same.
        std::swap (currentLilts, lilts);
    }
    // The first published lilts get the number 1; stateFor uses 0 for none.
    ++liltsSerial;
    statesStale = true;
}

void LiltDocumentController::publishBleed (std::shared_ptr<const lilt::BleedPlan> plan)
{
    {
        const juce::ScopedLock sl (resultsLock);
        std::swap (currentBleed, plan);
    }
    statesStale = true;
}
} // namespace liltara
