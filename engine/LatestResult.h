#pragma once

// The newest result of one kind of background job. Every job is started with a generation
// number; starting a newer job (or cancelling) makes every older job's result stale, so only the
// newest job's result is ever adopted, however the jobs finish.
//
// Threads: begin(), cancel() and adopt() on the message thread; isCurrent(), handIn() and
// reportProgress() on the job's worker thread; progress() on any.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace liltara
{
template <typename T>
class LatestResult
{
public:
    /** [message thread] A new job: its generation. Older jobs' results are stale from now on. */
    int32_t begin() noexcept { return ++generation; }

    /** [message thread] Makes every running job stale and drops a result not yet adopted. */
    void cancel()
    {
        ++generation;
        const juce::ScopedLock sl (lock);
        pending = nullptr;
    }

    /** [any thread] False once a newer job was started: the job may stop early. */
    bool isCurrent (int32_t jobGeneration) const noexcept { return generation.load() == jobGeneration; }

    /** [worker] Offers a finished job's result; a stale one is dropped. */
    void handIn (std::shared_ptr<const T> result, int32_t jobGeneration)
    {
        const juce::ScopedLock sl (lock);
        if (! isCurrent (jobGeneration))
            return;
        pending = std::move (result);
        pendingGeneration = jobGeneration;
    }

    /** [message thread] The newest job's result, once: null when it has not handed one in. */
    std::shared_ptr<const T> adopt()
    {
        const juce::ScopedLock sl (lock);
        if (pending == nullptr || pendingGeneration != generation.load())
            return nullptr;
        return std::move (pending);
    }

    /** [worker] How far a job has got, from 0 to 1; a stale job's word is dropped. */
    void reportProgress (float fraction, int32_t jobGeneration) noexcept
    {
        uint32_t bits;
        std::memcpy (&bits, &fraction, sizeof bits);
        const uint64_t mine = ((uint64_t) (uint32_t) jobGeneration << 32) | bits;
        // A job that turns stale between its check and its store must not overwrite the word of
        // the job that replaced it.
        auto word = progressWord.load();
        do
        {
            const auto said = (uint32_t) (word >> 32);
            if (! isCurrent (jobGeneration) || (int32_t) (said - (uint32_t) jobGeneration) > 0)
                return;
        } while (! progressWord.compare_exchange_weak (word, mine));
    }

    /** [any thread] How far the newest job has got, from 0 to 1: 0 until it says. The word
        carries the generation it was said for, so an older job's word never reads as the
        newest's. */
    float progress() const noexcept
    {
        const auto word = progressWord.load();
        if ((int32_t) (uint32_t) (word >> 32) != generation.load())
            return 0.0f;
        const auto bits = (uint32_t) word;
        float fraction;
        std::memcpy (&fraction, &bits, sizeof fraction);
        return fraction;
    }

    /** [any thread] True while the newest job's result waits to be adopted. */
    bool hasPending() const
    {
        const juce::ScopedLock sl (lock);
        return pending != nullptr && pendingGeneration == generation.load();
    }

private:
    std::atomic<int32_t> generation { 0 };
    std::atomic<uint64_t> progressWord { 0 }; // generation << 32 | the fraction's bits
    mutable juce::CriticalSection lock;
    std::shared_ptr<const T> pending;
    int32_t pendingGeneration = -1;
};
} // namespace liltara
