#pragma once

// The document controller: one per host document, shared by every instance on every mic track.
// It tracks the audio sources, holds the document's settings and lead marks, runs the scheduler
// (a 100 ms timer) that starts the analysis jobs and adopts their results, publishes immutable
// results to the renderers, and collects what the renderers report back.
//
// Threads: ARA model callbacks, the timer, publication and every processor-facing call run on the
// message thread; the ProcessingLockInterface operations run on audio threads; jobs run on the
// four one-thread pools and touch the controller only through the atomics and locks named below.
//
// Lock order: sourcesLock, then a source's resultsSpin; on the audio thread the read side of
// processingLock, then a renderer's readersLock, then a source's resultsSpin. No other nesting.

#include "analysis/Records.h"
#include "ara/LiltAudioSource.h"
#include "ara/ProcessingLockInterface.h"
#include "aramodel/AudioSourceReader.h"
#include "aramodel/DocumentController.h"

#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace liltara
{
class LiltPlaybackRenderer;

/** What the plug-in's factory tells hosts. */
const aramodel::FactoryConfig& factoryConfig();

class LiltDocumentController final : public aramodel::DocumentController,
                                     public ProcessingLockInterface,
                                     private juce::Timer
{
public:
    /** The host's way in: makes a controller for a new document. */
    static std::unique_ptr<LiltDocumentController> create (const aramodel::HostInterfaces& host);

    explicit LiltDocumentController (const aramodel::HostInterfaces& host);
    ~LiltDocumentController() override;

    //==============================================================================
    /** One placed region, with what the lanes and jobs need of it. Immutable once made. */
    struct Piece
    {
        const void* key = nullptr;     // the region's region sequence: identifies the lane
        std::string id;                // lane id: name, or "track " + order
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

    /** Reads clips without a cache for one bleed or arrival job, which owns and destroys it.
        Created and filled on the message thread, then used on one job thread. */
    class JobReaders final : public lilt::ClipReader
    {
    public:
        std::map<const void*, std::unique_ptr<aramodel::AudioSourceReader>> readers;

        bool addMono (const lilt::Clip& clip, int64_t sourcePosition, int numSamples, float* dest) override;

    private:
        std::vector<std::vector<float>> scratch;
    };

    class AnalysisJob;
    class LiltsJob;
    class BleedJob;
    class ArrivalJob;

    //==============================================================================
    // Renderer-facing operations. [audio thread]
    ScopedTryReadLock getProcessingLock() override { return ScopedTryReadLock (processingLock); }
    const lilt::Lilts* tryGetLilts() override { return publishedLilts.load (std::memory_order_acquire); }
    bool bleedRemovalWanted() override { return bleedOn.load(); }
    const lilt::BleedPlan* tryGetBleed() override { return publishedBleed.load (std::memory_order_acquire); }
    void reportLilt (const void* key, float value) override;
    void reportPlayhead (int64_t samplePosition, double sampleRate, bool playing) override;

    //==============================================================================
    // Publication. [message thread]
    void setLilts (std::shared_ptr<const lilt::Lilts> lilts);
    void setBleed (std::shared_ptr<const lilt::BleedPlan> plan);

    /** A copy of the favoured lane ids. [any thread] */
    std::set<std::string> getFavoured() const;

    /** One line describing a source for the log; the caller has opened a quote before it. */
    static juce::String describe (const aramodel::AudioSource& source);

    /** The scheduler: one tick. [message thread] Runs every 100 ms from the controller's own
        timer; a host that owns the loop (offline mixing, tests) may stop the timer with
        stopTicking() and call tick() itself. */
    void tick();
    void stopTicking() { stopTimer(); }

    /** A track name without the trailing spaces and bracketed hex identifiers hosts append. */
    static std::string cleanName (std::string name);

    /** Pieces of every live source, in source order (logging one line per new lane). */
    Pieces buildPieces (const std::vector<LiltAudioSource*>& snapshot) const;

    /** The ordered lanes of the pieces and the number of 10 ms steps. [any thread] */
    static std::vector<lilt::Lane> buildLanes (const Pieces& pieces, int& steps);

    /** Clip lists per lane of the lilts, and the readers uncached clips need. True when the audio
        is usable by bleed and arrival jobs (two or more lanes at one common rate). */
    static bool gatherAudio (const lilt::Lilts& lilts, const Pieces& pieces, std::vector<lilt::LaneAudio>& laneAudio,
                             JobReaders& readers, double& sampleRate);

    /** True while no job of any kind is queued or running (for hosts and tests that wait). */
    bool areJobsIdle() const;

    /** True when nothing is left to do: every readable source analysed, no job queued or
        running, no result waiting to be adopted and no request pending. A host that owns the
        loop checks it after a tick. [message thread] */
    bool isSettled() const;

    /** Counts started jobs and adopted results. [message thread] */
    uint32_t activity = 0;

    //==============================================================================
    // State. Settings, generations, counts and published pointers are atomics that any thread
    // may read; everything else is guarded as noted or belongs to the message thread.
    std::atomic<bool> hostEditing { false };
    std::atomic<uint32_t> lastEditEndMs { 0 };

    std::atomic<float> amount { 1.0f }, range2 { 10.0f }, idle2 { -6.0f }, threshold { 10.0f }, release2 { 700.0f };
    std::atomic<bool> bleedOn { false };
    std::atomic<int32_t> settingsGeneration { 0 };

    mutable juce::CriticalSection favouredLock;
    std::set<std::string> favoured;

    juce::CriticalSection resultsLock;
    std::shared_ptr<const lilt::Lilts> currentLilts;
    std::shared_ptr<const lilt::BleedPlan> currentBleed;
    std::atomic<const lilt::Lilts*> publishedLilts { nullptr };
    std::atomic<const lilt::BleedPlan*> publishedBleed { nullptr };
    std::vector<std::pair<std::shared_ptr<const void>, uint32_t>> retired;

    juce::CriticalSection jobResultsLock;
    std::shared_ptr<const lilt::Lilts> pendingLilts;
    int32_t pendingLiltsGeneration = -1;
    std::shared_ptr<const lilt::BleedPlan> pendingBleed;
    int32_t pendingBleedGeneration = -1;
    std::shared_ptr<const lilt::ArrivalHints> pendingArrival;
    int32_t pendingArrivalGeneration = -1;

    std::atomic<int32_t> liltsGeneration { 0 }, bleedGeneration { 0 }, arrivalGeneration { 0 };

    std::shared_ptr<const Pieces> currentPieces;
    std::shared_ptr<const Pieces> bleedPieces;
    std::shared_ptr<const lilt::ArrivalHints> currentHints;
    uint64_t lastArrangementHash = 0;
    int64_t lastSettingsGeneration = -1;
    uint64_t lastBleedKey = 0, lastArrivalKey = 0;
    bool bleedDirty = false, arrivalDirty = false;
    std::atomic<int32_t> trackCount { 0 }, readyTrackCount { 0 };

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

    juce::ReadWriteLock processingLock;

    mutable juce::CriticalSection sourcesLock;
    std::set<LiltAudioSource*> sources;

    int32_t tickCount = 0;

    std::unique_ptr<juce::ThreadPool> analysisPool, liltsPool, arrivalPool, bleedPool;

    /** Hands a finished job's result in, if its generation is still the newest. [job thread] */
    void handInLilts (std::shared_ptr<const lilt::Lilts> lilts, int32_t generation);
    void handInBleed (std::shared_ptr<const lilt::BleedPlan> plan, int32_t generation);
    void handInArrival (std::shared_ptr<const lilt::ArrivalHints> hints, int32_t generation);

protected:
    //==============================================================================
    // ARA model callbacks. [message thread]
    aramodel::AudioSource* doCreateAudioSource (aramodel::Document&, aramodel::AudioSource::Properties) override;
    void willBeginEditing (aramodel::Document&) override;
    void didEndEditing (aramodel::Document&) override;
    void didEnableAudioSourceSamplesAccess (aramodel::AudioSource*, bool enable) override;
    void doUpdateAudioSourceContent (aramodel::AudioSource*, aramodel::ContentUpdateScopes) override;
    void willDestroyAudioSource (aramodel::AudioSource*) override;
    bool doStoreObjectsToStream (aramodel::OutputStream&) override;
    bool doRestoreObjectsFromStream (aramodel::InputStream&) override;
    aramodel::PlaybackRenderer* doCreatePlaybackRenderer() override;

private:
    void timerCallback() override { tick(); }

    void startAnalyses (const std::vector<LiltAudioSource*>& snapshot);
    uint64_t fingerprint (const std::vector<LiltAudioSource*>& snapshot);
    void startLilts();
    void retireOld();
    void adoptLilts();
    void adoptArrival();
    void adoptBleed();

    JUCE_DECLARE_NON_COPYABLE (LiltDocumentController)
};
} // namespace liltara
