#pragma once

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

class LiltPlaybackRenderer;

/** What a playback renderer asks of its document controller. */
class ProcessingLockInterface
{
public:
    virtual ~ProcessingLockInterface() = default;

    //==============================================================================
    // [audio thread] None of these blocks, allocates or logs.

    /** Try-read lock on the model; the renderer renders silence when it is not taken. */
    virtual ScopedTryReadLock getProcessingLock() = 0;

    /** The lane identified by key currently applies the linear gain value. */
    virtual void reportLilt (const void* key, float value) = 0;

    virtual void reportPlayhead (int64_t samplePosition, double sampleRate, bool playing) = 0;

    //==============================================================================
    // [message thread]

    /** A renderer starts or stops playing for the document. A registered renderer is sent what it
        needs to render (its RenderState) whenever that changes, and has its readers serviced on
        the controller's ticks. */
    virtual void addRenderer (LiltPlaybackRenderer& renderer) = 0;
    virtual void removeRenderer (LiltPlaybackRenderer& renderer) = 0;

    /** The renderer's regions changed: send it a new RenderState. */
    virtual void refreshRenderer (LiltPlaybackRenderer& renderer) = 0;
};
} // namespace liltara
