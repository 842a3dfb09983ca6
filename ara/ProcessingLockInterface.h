#pragma once

#include "analysis/Records.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace liltara
{
/** A try-read lock held for the life of the object; isLocked() says whether it was taken. */
class ScopedTryReadLock
{
public:
    ScopedTryReadLock() noexcept = default;
    explicit ScopedTryReadLock (const juce::ReadWriteLock& l) noexcept : lock (&l), locked (l.tryEnterRead()) {}
    ScopedTryReadLock (ScopedTryReadLock&& other) noexcept : lock (other.lock), locked (other.locked) { other.locked = false; }
    ScopedTryReadLock& operator= (ScopedTryReadLock&&) = delete;
    ~ScopedTryReadLock() { if (locked) lock->exitRead(); }

    bool isLocked() const noexcept { return locked; }

private:
    const juce::ReadWriteLock* lock = nullptr;
    bool locked = false;
};

/** What a playback renderer asks of its document controller.
    [audio thread] None of these blocks, allocates or logs. */
class ProcessingLockInterface
{
public:
    virtual ~ProcessingLockInterface() = default;

    /** Try-read lock on the model; the renderer renders silence when it is not taken. */
    virtual ScopedTryReadLock getProcessingLock() = 0;

    /** The published lilts, valid for the current block only (may be null). */
    virtual const lilt::Lilts* tryGetLilts() = 0;

    virtual bool bleedRemovalWanted() = 0;

    /** The published bleed plan, valid for the current block only (may be null). */
    virtual const lilt::BleedPlan* tryGetBleed() = 0;

    /** The lane identified by key currently applies the linear gain value. */
    virtual void reportLilt (const void* key, float value) = 0;

    virtual void reportPlayhead (int64_t samplePosition, double sampleRate, bool playing) = 0;
};
} // namespace liltara
