#pragma once

// The newest result of one kind of background job. Every job is started with a generation
// number; starting a newer job (or cancelling) makes every older job's result stale, so only the
// newest job's result is ever adopted, however the jobs finish.
//
// Threads: begin(), cancel() and adopt() on the message thread; isCurrent(), handIn() and
// reportProgress() on the job's worker thread; progress() on any.
//
// A job that several threads work on counts its steps with a ProgressSteps, which reports each
// step as it is counted, so that the word goes forward step by step whichever thread takes them.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace liltara
{
template <typename T>
class LatestResult
{
public:
    /** Told of how far the newest job has got, on the job's thread, as each word is kept (see
        reportProgress): a reader of progress() sees only the last word, and a short job may say
        all of its words between two reads. */
    using Told = std::function<void (float fraction)>;

    explicit LatestResult (Told toldOfProgress = {}) : told (std::move (toldOfProgress)) {}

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

    /** [worker] How far a job has got, from 0 to 1; a stale job's word is dropped. The word kept
        is told, before this returns, to the function the result was made with. */
    void reportProgress (float fraction, int32_t jobGeneration)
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
        if (told)
            told (fraction);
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
    const Told told;
    std::atomic<int32_t> generation { 0 };
    std::atomic<uint64_t> progressWord { 0 }; // generation << 32 | the fraction's bits
    mutable juce::CriticalSection lock;
    std::shared_ptr<const T> pending;
    int32_t pendingGeneration = -1;
};

/** The steps of one job, counted whichever of its threads takes them, each reported to the job's
    result as it is counted. Counting and reporting go together under one lock, so the words go
    forward one step at a time, in order: threads that each take a step at once still say 1 of
    n, 2 of n, ... and never n of n before the rest. [worker] */
template <typename T>
class ProgressSteps
{
public:
    ProgressSteps (LatestResult<T>& r, int32_t g, int64_t steps) : result (r), generation (g), total ((double) std::max<int64_t> (1, steps)) {}

    /** One more step; past the last, the job stays at 1 and says nothing more. */
    void step()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if ((double) ++done <= total)
            result.reportProgress ((float) ((double) done / total), generation);
    }

    /** The job is through: it is at 1, said once. */
    void finish()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if ((double) done < total)
        {
            done = (int64_t) total;
            result.reportProgress (1.0f, generation);
        }
    }

private:
    LatestResult<T>& result;
    const int32_t generation;
    const double total;
    std::mutex mutex;
    int64_t done = 0;
};
} // namespace liltara
