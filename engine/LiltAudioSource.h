#pragma once

#include "base/Records.h"
#include "aramodel/ModelObjects.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace liltara
{
/** What Parlo knows of one audio source's audio: its level curve and, within the memory budget,
    the decoded audio. Shared by the source and the analysis job reading it, so a job never needs
    the controller and may outlive the source (its result is then simply dropped with this). */
struct SourceAnalysis
{
    /** The audio must be (re)read and analysed. */
    std::atomic<bool> needsRead { true };

    /** True while an analysis job reads the source. */
    std::atomic<bool> reading { false };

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

/** An audio source of the document, with its latest analysis. */
class LiltAudioSource final : public aramodel::AudioSource
{
public:
    using aramodel::AudioSource::AudioSource;

    const std::shared_ptr<SourceAnalysis> analysis = std::make_shared<SourceAnalysis>();
};
} // namespace liltara
