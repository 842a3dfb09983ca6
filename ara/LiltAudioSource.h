#pragma once

#include "analysis/Records.h"
#include "aramodel/ModelObjects.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace liltara
{
/** An audio source of the document, with its latest analysis. */
class LiltAudioSource final : public aramodel::AudioSource
{
public:
    using aramodel::AudioSource::AudioSource;

    /** The audio must be (re)read and analysed. */
    std::atomic<bool> needsRead { true };

    /** Shared with the AnalysisJob reading this source; true while one runs. */
    std::shared_ptr<std::atomic<bool>> reading = std::make_shared<std::atomic<bool>> (false);

    /** Guards levels, cache and previousCache; held only for pointer swaps. */
    juce::SpinLock resultsSpin;
    std::shared_ptr<const Levels> levels;
    std::shared_ptr<lilt::AudioCache> cache;
    std::shared_ptr<lilt::AudioCache> previousCache;

    /** Incremented after each new analysis result. */
    std::atomic<int32_t> levelsVersion { 0 };

    /** Analyses that ended in a failed read (each one is retried). */
    std::atomic<int32_t> failedReads { 0 };
};
} // namespace liltara
