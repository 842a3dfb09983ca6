#pragma once

#include "base/Records.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace liltara
{
class AudioSourceReader;

/** What Parlo knows of one audio source's audio: its level curve and, within the memory budget,
    the decoded audio. Shared by the source and the analysis job reading it, so a job never needs
    the controller and may outlive the source (its result is then simply dropped with this). */
struct SourceAnalysis
{
    /** The audio must be (re)read and analysed. */
    std::atomic<bool> needsRead { true };

    /** True while an analysis job reads the source. */
    std::atomic<bool> reading { false };

    /** How far the running read has got, in samples from the start. */
    std::atomic<int64_t> samplesRead { 0 };

    /** Analyses in a row that ended in a failed read; reset when the audio or its sample access
        changes. After maxFailedReads the source is not read again until then. */
    std::atomic<int32_t> failedReads { 0 };
    static constexpr int32_t maxFailedReads = 3;

    /** Incremented after each new result. */
    std::atomic<int32_t> version { 0 };

    struct Result
    {
        std::shared_ptr<const Levels> levels;
        std::shared_ptr<lilt::AudioCache> cache;
    };

    /** [any thread] The newest result (either part may be null). */
    Result result() const
    {
        const juce::SpinLock::ScopedLockType sl (spin);
        return current;
    }

    /** [worker] Stores a new result; the old one is released after the lock. */
    void store (Result newResult)
    {
        {
            const juce::SpinLock::ScopedLockType sl (spin);
            std::swap (current, newResult);
        }
        ++version;
    }

private:
    mutable juce::SpinLock spin;
    Result current;
};

/** An audio source of the document, with its latest analysis and the readers made for it.

    ARA lets a plug-in create and destroy the host's audio readers only on the thread that hosts
    the document controller (the model thread), while readers are used and let go of on job
    threads: a reader let go of elsewhere leaves its host reader here, and the model thread
    destroys it at its next chance (collectReaders) and always before the source goes. */
class LiltAudioSource final : public juce::ARAAudioSource
{
public:
    LiltAudioSource (juce::ARADocument* document, ARA::ARAAudioSourceHostRef hostRef, juce::Thread::ThreadID modelThread);
    ~LiltAudioSource() override;

    const std::shared_ptr<SourceAnalysis> analysis = std::make_shared<SourceAnalysis>();

    /** The name as ARA gives it (UTF-8), or "(unnamed)". */
    juce::String nameText() const;

    /** Sample access is on and there are samples and channels to read. */
    bool isReadable() const { return isSampleAccessEnabled() && getSampleCount() > 0 && getChannelCount() > 0; }

    /** [model thread] The host changed what readers may do: unreadable readers drop their host
        reader for good (the source's audio or shape changed, or the source goes); readable ones
        make a new one (sample access came back). */
    void invalidateReaders (bool stillReadable);

    /** [model thread] Sample access is being turned off: readers drop their host readers until
        it comes back. */
    void suspendReaders();

    /** [model thread] Destroys the host readers that readers let go of on other threads. */
    void collectReaders();

    bool isModelThread() const noexcept { return juce::Thread::getCurrentThreadId() == modelThread; }

private:
    friend class AudioSourceReader;

    const juce::Thread::ThreadID modelThread;

    // Guarded by AudioSourceReader's registry lock.
    std::vector<AudioSourceReader*> readers;

    std::mutex graveyardLock;
    std::vector<std::unique_ptr<ARA::PlugIn::HostAudioReader>> graveyard;

    JUCE_DECLARE_NON_COPYABLE (LiltAudioSource)
};
} // namespace liltara
