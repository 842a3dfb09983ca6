#pragma once

// The playback renderer of one mic track. It renders the track's regions from the audio sources
// itself (the plug-in's input is ignored), subtracts the bleed of the other mics when the bleed
// plan says so, applies the track's lilt, and reports its gain and the playhead back.
//
// Real-time contract of processBlock: no allocation, no blocking lock (only try-locks and the
// source's spin lock held for a pointer copy), no logging. Every buffer is sized in
// prepareToPlay for the prepared maximum block size.

#include "analysis/Records.h"
#include "ara/ProcessingLockInterface.h"
#include "aramodel/AudioSourceReader.h"
#include "aramodel/Roles.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <map>

namespace liltara
{
/** The one background thread per process that fills every renderer's buffered readers. */
class SharedTimeSliceThread final : public juce::TimeSliceThread
{
public:
    SharedTimeSliceThread();
    ~SharedTimeSliceThread() override;
};

class LiltPlaybackRenderer final : public aramodel::PlaybackRenderer,
                                   public lilt::ClipReader,
                                   public juce::AsyncUpdater
{
public:
    LiltPlaybackRenderer (aramodel::DocumentController& documentController, ProcessingLockInterface& controller);
    ~LiltPlaybackRenderer() override;

    /** A reader of one source: buffered ahead by the shared reading thread when the host may
        render in real time, else the source reader itself. */
    struct PossiblyBufferedReader
    {
        std::function<void (int)> setTimeout; // empty for a direct reader
        std::unique_ptr<juce::AudioFormatReader> reader;
        aramodel::AudioSourceReader* sourceReader = nullptr; // owned by reader
    };

    /** [message thread] */
    void prepareToPlay (double sampleRate, int maximumSamplesPerBlock, int numChannels,
                        juce::AudioProcessor::ProcessingPrecision precision,
                        aramodel::AlwaysNonRealtime alwaysNonRealtime) override;
    void releaseResources() override;

    /** [audio thread] Renders one block into buffer; false when a region failed to render. */
    bool processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                       const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept override;

    /** [audio thread, under readersLock] Adds the mono mix of a clip's source to dest. */
    bool addMono (const lilt::Clip& clip, int64_t sourcePosition, int numSamples, float* dest) override;

    /** [message thread] Makes a reader for every source the renderer needs and lacks. */
    void createMissingReaders();

    /** [message thread] One status line for the log. */
    juce::String describeLilt() const;

    /** Written by the processor before every block, on the audio thread. */
    bool bypassed = false;

    std::atomic<int32_t> blocksRendered { 0 }, segmentsWithLilt { 0 }, segmentsWithoutLane { 0 },
        segmentsWithoutLilts { 0 }, readFailures { 0 }, bleedReadFailures { 0 }, lockFailures { 0 },
        blocksWithoutLilts { 0 }, liltsReplaced { 0 };

    /** The host's play state in the last block. */
    std::atomic<bool> playing { false };

    /** The last linear gain applied. */
    float getCurrentGain() const noexcept { return currentGain.load (std::memory_order_relaxed); }

private:
    void handleAsyncUpdate() override;

    void renderSegment (juce::AudioBuffer<float>& buffer, const aramodel::PlaybackRegion& region, const lilt::Lilts* lilts,
                        const lilt::BleedPlan* plan, bool applyBleed, int timeoutMs, int64_t position, bool& failed) noexcept;
    void subtractBleed (const lilt::Feed& feed, int n, int count, int64_t from) noexcept;
    void primeReaders (int64_t position) noexcept;

    ProcessingLockInterface* controller;

    juce::AudioBuffer<float> scratch;
    std::vector<float> history;
    std::vector<float> gains;
    std::atomic<float> currentGain { 1.0f };
    const lilt::Lilts* lastLilts = nullptr;
    float rampFrom = 1.0f;
    int32_t rampRemaining = 0;
    int64_t lastStoppedPosition = -1;
    bool mayBeRealtime = true;
    int32_t numChannels = 2;
    double sampleRate = 48000.0;
    int32_t maximumBlockSize = 128;

    juce::ReadWriteLock readersLock;
    std::map<aramodel::AudioSource*, PossiblyBufferedReader> readers;
    juce::SharedResourcePointer<SharedTimeSliceThread> readingThread;
    std::atomic<bool> missingReader { false };
    bool feedRealtime = true;
    juce::AudioBuffer<float> feedScratch;

    JUCE_DECLARE_NON_COPYABLE (LiltPlaybackRenderer)
};
} // namespace liltara
