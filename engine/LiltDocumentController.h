#pragma once

// The document controller: one per host document, shared by every instance on every mic track.
// It is JUCE's ARA document controller specialised with Parlo's engine: it tracks the audio
// sources, holds the document's settings and lead marks, runs the scheduler (a 100 ms tick) that
// starts the analysis jobs and adopts their results, hands renderers what they need to play
// (RenderState), and collects what the renderers report back.
//
// Its face is small: a settings value, lead marks, a read-only snapshot of what it has computed,
// and the renderer-facing operations. Everything else is its own.
//
// Threads: ARA calls all arrive on the host's model thread (the thread the document was created
// on). The scheduler's tick runs there too: from the controller's own timer where JUCE's message
// thread is the model thread (workstations on macOS and Windows), else from the host's periodic
// notifyModelUpdates (a Linux host whose plug-ins get a message thread of their own, or a host
// that owns its loop, as parlo does). The editor's calls (settings, lead marks, snapshot) may come
// from JUCE's message thread; what they share with the tick is guarded. Jobs run on four
// one-thread pools and never touch the controller: each is given its inputs and a LatestResult
// to hand its result to.
//
// Locks: the processing lock (written for a host's whole editing bracket, try-read by renderers),
// a lock for the settings and lead marks, one for the published results and one for the progress
// listener, held while it is told; no lock of the controller is held on an audio thread except
// the processing lock's read side, and none nests with another.
#include "base/Records.h"
#include "engine/EngineContext.h"
#include "engine/LatestResult.h"
#include "engine/LiltAudioSource.h"
#include "engine/LiltsJob.h"
#include "engine/Pieces.h"
#include "engine/ProcessingLockInterface.h"
#include "engine/RenderState.h"

#include <juce_events/juce_events.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace liltara
{
class LiltPlaybackRenderer;

class LiltDocumentController final : public juce::ARADocumentControllerSpecialisation,
                                     public ProcessingLockInterface,
                                     private juce::Timer
{
public:
    /** Made by the ARA factory when a host creates a document. [model thread] */
    LiltDocumentController (const ARA::PlugIn::PlugInEntry* entry, const ARA::ARADocumentControllerHostInstance* instance);
    ~LiltDocumentController() override;

    //==============================================================================
    // The factory and the context a new document starts with.

    /** The ARA factory (plug-in name, archive IDs, content types, playback transformations) hosts
        create documents through; built once on first use. */
    static const ARA::ARAFactory* factory();

    /** The context of documents made while no host in this process gave one (ScopedContext): the
        plug-in installs its own (the user's log file, defaults and memory budget). Without one a
        document logs nowhere and starts with the factory settings. [message thread] */
    static void setDefaultContext (std::function<EngineContext()> makeContext);

    /** A host in this process (the parlo command, the tests) gives the documents it creates while
        this lives their context: its clock, log, budget and first settings. [model thread] */
    class ScopedContext
    {
    public:
        explicit ScopedContext (EngineContext context);
        ~ScopedContext();

    private:
        std::optional<EngineContext> previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedContext)
    };

    /** The controller behind a reference the factory handed a host (null for another plug-in's). */
    static LiltDocumentController* fromRef (ARA::ARADocumentControllerRef ref);

    /** The controller of a renderer, editor renderer or view's document. */
    static LiltDocumentController* of (ARA::PlugIn::DocumentController* dc);

    /** The audio source behind a reference the controller handed a host in this process. */
    static LiltAudioSource* sourceOf (ARA::ARAAudioSourceRef ref);

    //==============================================================================
    // Settings and lead marks. [message thread]

    /** The document's settings (attack and hold are always 120 and 250 ms). */
    lilt::Settings getSettings() const;

    /** Replaces the settings; new lilts follow on the next tick. Values outside what the controls
        allow take their factory setting. */
    void setSettings (const lilt::Settings& settings);

    /** What the last restore of an archive had to correct (a sentence each), for hosts that show
        it. */
    std::vector<std::string> getRestoreNotes() const;

    /** The ids of the lanes marked as leads. [any thread] */
    std::set<std::string> getLeads() const;

    /** Marks or unmarks a lane as a lead; new lilts follow on the next tick. */
    void setLead (const std::string& laneId, bool lead);

    //==============================================================================
    // What the controller has computed. [message thread]

    struct LaneGain
    {
        const void* key = nullptr;
        float gain = 1.0f;           // linear, as last reported by a renderer
    };

    struct Playhead
    {
        int64_t samplePosition = 0;
        double sampleRate = 0.0;     // 0: no renderer has reported yet
        bool playing = false;
        uint32_t ageMs = 0;          // since the report, on the controller's clock
    };

    /** Jobs started and results adopted, by kind, since the controller was made. */
    struct Activity
    {
        uint32_t analyses = 0, lilts = 0, bleed = 0, arrival = 0;   // jobs started
        uint32_t liltsAdopted = 0, bleedAdopted = 0, arrivalAdopted = 0;
        uint32_t total() const { return analyses + lilts + bleed + arrival + liltsAdopted + bleedAdopted + arrivalAdopted; }
    };

    /** How far the document's work has got, each from 0 to 1, as of the last tick. */
    struct Work
    {
        double reading = 1.0;   // the audio of the sources read or waiting to be read, by samples (1: none)
        double arrival = 1.0;   // the arrival times waited for: 0 until their job starts (1: none)
        double bleed = 1.0;     // the bleed measurement waited for, likewise
    };

    struct Snapshot
    {
        std::shared_ptr<const lilt::Lilts> lilts;
        std::shared_ptr<const lilt::BleedPlan> bleed;
        std::shared_ptr<const lilt::ArrivalHints> hints;
        int32_t trackCount = 0;        // tracks with regions
        int32_t readyTrackCount = 0;   // of them, tracks with analysed audio
        std::vector<LaneGain> gains;   // lanes whose renderers reported a gain
        Playhead playhead;
        Activity activity;
        Work work;
    };

    Snapshot snapshot() const;

    /** The jobs whose progress a listener is told of. */
    enum class Job { arrival, bleed };

    /** Told of every word the arrival and bleed jobs say of how far they have got, as it is said:
        a snapshot has only where they were at the last tick, and a short job may run from its
        start to its end between two ticks. It is told on the job's thread, one word at a time,
        and each job's words in their order (they only go forward, up to 1); it must not call the
        controller. */
    using ProgressListener = std::function<void (Job job, float fraction)>;

    /** Replaces the progress listener (empty: none). Once this returns, the one before is not
        being told and is never told again. [any thread] */
    void setProgressListener (ProgressListener listener);

    /** The published lilts (null before any), cheaper than a whole snapshot. */
    std::shared_ptr<const lilt::Lilts> getLilts() const;

    /** Sources the controller has stopped reading after repeated read failures, until their
        audio or sample access changes. [model thread] */
    std::vector<const LiltAudioSource*> unreadableSources() const;

    //==============================================================================
    // What ARA does not tell. [model thread]

    /** A host that knows a lasting identity of its tracks (ARA gives region sequences none) tells
        it here, by its own reference of the track: lead marks then follow the track through
        renames. Tracks without one are known by their names. */
    void setTrackIdentity (ARA::ARARegionSequenceHostRef track, std::string identity);

    /** The clock the controller measures ages and time-outs with. [any thread] */
    const lilt::Clock& clock() const noexcept { return *context.clock; }

    /** Where the controller's log lines go. */
    lilt::LogSink& log() const noexcept { return *context.log; }

    //==============================================================================
    // The scheduler. [model thread]

    /** One tick: every 100 ms, from the controller's timer or the host's notifyModelUpdates (see
        above); with a context that has no timer, on every notifyModelUpdates. */
    void tick();

    /** What isSettled and areJobsIdle wait for: everything, or everything but the bleed
        measurement (whose paths only the subtraction plays; lilts never wait for them). */
    enum class Settling { everything, allButBleed };

    /** True while no job of the kinds waited for is queued or running. */
    bool areJobsIdle (Settling what = Settling::everything) const;

    /** True when nothing is left to do: every readable source analysed (or given up on), no job
        queued or running, no result waiting to be adopted and no request pending. */
    bool isSettled (Settling what = Settling::everything) const;

    //==============================================================================
    /** One line describing a source for the log; the caller has opened a quote before it. */
    static juce::String describe (const LiltAudioSource& source);

    //==============================================================================
    // Renderer-facing operations. [audio thread]
    ScopedTryReadLock getProcessingLock() override { return ScopedTryReadLock (processingLock); }
    void reportLilt (const void* key, float value) override;
    void reportPlayhead (int64_t samplePosition, double sampleRate, bool playing) override;

    // [model thread]
    void addRenderer (LiltPlaybackRenderer& renderer) override;
    void removeRenderer (LiltPlaybackRenderer& renderer) override;
    void refreshRenderer (LiltPlaybackRenderer& renderer) override;

protected:
    //==============================================================================
    // ARA model callbacks. [model thread]
    juce::ARAAudioSource* doCreateAudioSource (juce::ARADocument* document, ARA::ARAAudioSourceHostRef hostRef) override;
    void willBeginEditing (juce::ARADocument*) override;
    void didEndEditing (juce::ARADocument*) override;
    void didNotifyModelUpdates (juce::ARADocument*) override;
    void willEnableAudioSourceSamplesAccess (juce::ARAAudioSource*, bool enable) override;
    void didEnableAudioSourceSamplesAccess (juce::ARAAudioSource*, bool enable) override;
    void willUpdateAudioSourceProperties (juce::ARAAudioSource*, juce::ARAAudioSource::PropertiesPtr newProperties) override;
    void didUpdateAudioSourceProperties (juce::ARAAudioSource*) override;
    void doUpdateAudioSourceContent (juce::ARAAudioSource*, juce::ARAContentUpdateScopes) override;
    void willDestroyAudioSource (juce::ARAAudioSource*) override;
    void willDestroyRegionSequence (juce::ARARegionSequence*) override;
    void willDestroyPlaybackRegion (juce::ARAPlaybackRegion*) override;
    bool doStoreObjectsToStream (juce::ARAOutputStream&, const juce::ARAStoreObjectsFilter*) override;
    bool doRestoreObjectsFromStream (juce::ARAInputStream&, const juce::ARARestoreObjectsFilter*) override;
    juce::ARAPlaybackRenderer* doCreatePlaybackRenderer() override;

private:
    void timerCallback() override;
    bool isModelThread() const noexcept { return juce::Thread::getCurrentThreadId() == modelThread; }

    void readAgain (juce::ARAAudioSource* source);
    void count (uint32_t Activity::* counter);
    std::vector<LiltAudioSource*> liveSources() const;
    void startAnalyses (const std::vector<LiltAudioSource*>& sources);
    uint64_t fingerprint (const std::vector<LiltAudioSource*>& sources, uint64_t& names);
    void startLilts();
    void adoptLilts();
    void adoptArrival();
    void adoptBleed();
    void startBleed (const std::shared_ptr<const lilt::Lilts>& lilts, const Pieces& pieces);
    void startArrival (const std::shared_ptr<const lilt::Lilts>& lilts, const Pieces& pieces);
    void publishLilts (std::shared_ptr<const lilt::Lilts> lilts);
    void publishBleed (std::shared_ptr<const lilt::BleedPlan> plan);
    void forgetReportsOfGoneLanes();
    void forgetMeasurements();
    void measureWork();
    void tellProgress (Job job, float fraction);
    void sendStates();
    std::unique_ptr<RenderState> stateFor (const LiltPlaybackRenderer& renderer) const;

    EngineContext context;
    const juce::Thread::ThreadID modelThread;
    bool timerDrives = false;        // the timer ticks on the model thread; notifyModelUpdates need not
    uint32_t lastTickMs = 0;
    std::map<ARA::ARARegionSequenceHostRef, std::string> trackIdentities;

    // Settings and lead marks: written on the message thread, read by any.
    mutable juce::CriticalSection settingsLock;
    lilt::Settings settings;
    std::set<std::string> leads;
    int64_t settingsGeneration = 0;
    juce::MemoryBlock keptArchive; // an archive this version does not read, stored back unchanged
    std::vector<std::string> restoreNotes;

    // The host's model. [model thread]
    juce::ReadWriteLock processingLock;
    bool hostEditing = false;
    uint32_t lastEditEndMs = 0;
    std::vector<LiltAudioSource*> sources;
    std::vector<LiltPlaybackRenderer*> renderers;

    // The scheduler's memory. [model thread]
    int32_t tickCount = 0;
    std::shared_ptr<const Pieces> currentPieces;
    uint64_t lastArrangementHash = 0, lastAudioHash = 0;
    int64_t lastSettingsGeneration = -1;
    uint64_t lastBleedKey = 0, lastArrivalKey = 0;
    bool bleedWanted = false, arrivalWanted = false;
    bool arrivalRunning = false; // an arrival job was started and its hints are not adopted yet
    bool bleedRunning = false;   // likewise a bleed job and its plan
    bool statesStale = false;
    int32_t trackCount = 0, readyTrackCount = 0;
    Activity activity;
    Work work;

    // Published results: written by the tick, read by the editor's snapshot. [model thread, any
    // thread under resultsLock]
    mutable juce::CriticalSection resultsLock;
    std::shared_ptr<const lilt::Lilts> currentLilts;
    uint64_t liltsSerial = 0;
    std::shared_ptr<const lilt::BleedPlan> currentBleed;
    std::shared_ptr<const lilt::ArrivalHints> currentHints;

    // Who is told of the jobs' progress. [any thread under progressListenerLock]
    juce::CriticalSection progressListenerLock;
    ProgressListener progressListener;

    // Results handed in by jobs. [any thread]
    LatestResult<ComputedLilts> liltsResult;
    LatestResult<lilt::BleedPlan> bleedResult { [this] (float f) { tellProgress (Job::bleed, f); } };
    LatestResult<lilt::ArrivalHints> arrivalResult { [this] (float f) { tellProgress (Job::arrival, f); } };

    // What renderers report. [written on audio threads, read on the message thread]
    struct ReportSlot
    {
        std::atomic<const void*> key { nullptr };
        std::atomic<float> value { 1.0f };
    };
    std::array<ReportSlot, 16> liltReports;

    struct PlayheadReport
    {
        std::atomic<int64_t> samplePosition { 0 };
        std::atomic<double> sampleRate { 0.0 };
        std::atomic<bool> playing { false };
        std::atomic<uint32_t> reportedAtMs { 0 };
    } playheadReport;

    std::unique_ptr<juce::ThreadPool> analysisPool, liltsPool, arrivalPool, bleedPool;

    JUCE_DECLARE_NON_COPYABLE (LiltDocumentController)
};
} // namespace liltara
