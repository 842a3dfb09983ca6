#pragma once

// The playback renderer of one mic track. It renders the track's regions from the audio sources
// itself (the plug-in's input is ignored), subtracts the bleed of the other mics when the bleed
// plan says so, applies the track's lilt, and reports its gain and the playhead back. Three
// parts do the work for each stretch of a region: RegionReader, BleedSubtraction, GainPlayer.
//
// Real-time contract of processBlock: no allocation, no blocking lock (only try-locks), no
// logging, no freeing. What the document has computed arrives as a RenderState built on the
// message thread; readers are created on the message thread. Every buffer is sized in
// prepareToPlay for the prepared maximum block size.

#include "base/Records.h"
#include "engine/BleedSubtraction.h"
#include "engine/GainPlayer.h"
#include "engine/HandOver.h"
#include "engine/ProcessingLockInterface.h"
#include "engine/RegionReader.h"
#include "engine/RenderState.h"
#include "engine/SourceReaders.h"
#include "engine/LiltAudioSource.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <map>

namespace liltara
{
class LiltPlaybackRenderer final : public juce::ARAPlaybackRenderer,
                                   public lilt::ClipReader
{
public:
    /** [model thread] Made by the document controller when a host binds an instance. */
    LiltPlaybackRenderer (ARA::PlugIn::DocumentController* documentController, ProcessingLockInterface& controller);
    ~LiltPlaybackRenderer() override;

    /** [model thread] */
    void prepareToPlay (double sampleRate, int maximumSamplesPerBlock, int numChannels,
                        juce::AudioProcessor::ProcessingPrecision precision,
                        AlwaysNonRealtime alwaysNonRealtime) override;
    void releaseResources() override;

    /** [audio thread] Renders one block into buffer; false when a region failed to render. */
    bool processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                       const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept override;

    /** [audio thread, under readersLock] Adds the mono mix of a clip's source to dest. */
    bool addMono (const lilt::Clip& clip, int64_t sourcePosition, int numSamples, float* dest) override;

    /** [model thread] What the document's results are for this renderer now (from the
        controller). The previous state is freed once the audio thread has let go of it. */
    void setState (std::unique_ptr<RenderState> state);

    /** [model thread] Called on the controller's ticks: frees states the audio thread handed
        back, makes the readers the audio thread found missing or dead, and makes buffered
        readers when a renderer prepared for offline rendering was asked for real-time blocks. */
    void service();

    /** [model thread] Makes a reader for every source the renderer needs and lacks, and
        replaces readers whose source is gone or changed shape (ARA lets readers be made on the
        model thread only). */
    void createMissingReaders();

    /** [model thread] The sources a state needs readers for: the renderer's own, and those of
        the bleed feeds into its lanes that have no decoded audio. */
    std::vector<LiltAudioSource*> neededSources() const;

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

protected:
    /** [model thread] The host assigned or took away a region: a new state follows. */
    void didAddPlaybackRegion (ARA::PlugIn::PlaybackRegion*) noexcept override;
    void didRemovePlaybackRegion (ARA::PlugIn::PlaybackRegion*) noexcept override;

private:
    void renderSegment (juce::AudioBuffer<float>& buffer, const juce::ARAPlaybackRegion& region, RenderState* state,
                        bool withLilts, int timeoutMs, int64_t position, bool& failed) noexcept;
    /** Reads a little at a stopped playhead so buffered readers fill from there; false when a
        reader was missing or not yet fit for the real-time thread. */
    bool primeReaders (const RenderState* state, int64_t position) noexcept;
    PossiblyBufferedReader* readerFor (const LiltAudioSource* source) noexcept;

    ProcessingLockInterface* controller;

    HandOver<RenderState> states;
    std::shared_ptr<const lilt::BleedPlan> planForReaders; // message thread: the last state's plan

    RegionReader regionReader;
    BleedSubtraction bleedSubtraction;
    GainPlayer gainPlayer;

    std::atomic<float> currentGain { 1.0f };
    uint64_t lastSerial = 0;
    int64_t lastStoppedPosition = -1;
    bool mayBeRealtime = true;
    bool feedRealtime = true;
    int32_t numChannels = 2;
    double sampleRate = 48000.0;
    int32_t maximumBlockSize = 128;

    juce::ReadWriteLock readersLock;
    std::map<const LiltAudioSource*, std::unique_ptr<PossiblyBufferedReader>> readers;
    juce::SharedResourcePointer<SharedTimeSliceThread> readingThread;
    std::atomic<bool> readersWanted { false };
    std::atomic<bool> realtimeReadersWanted { false };
    juce::AudioBuffer<float> feedScratch;

    JUCE_DECLARE_NON_COPYABLE (LiltPlaybackRenderer)
};
} // namespace liltara
