#pragma once

// The newest result of one kind of background job. Every job is started with a generation
// number; starting a newer job (or cancelling) makes every older job's result stale, so only the
// newest job's result is ever adopted, however the jobs finish.
//
// Threads: begin(), cancel() and adopt() on the message thread; isCurrent() and handIn() on the
// job's worker thread.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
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

    /** [any thread] True while the newest job's result waits to be adopted. */
    bool hasPending() const
    {
        const juce::ScopedLock sl (lock);
        return pending != nullptr && pendingGeneration == generation.load();
    }

private:
    std::atomic<int32_t> generation { 0 };
    mutable juce::CriticalSection lock;
    std::shared_ptr<const T> pending;
    int32_t pendingGeneration = -1;
};
} // namespace liltara
