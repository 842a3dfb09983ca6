/*
 * Serves an audio source's samples through a host reader that can be replaced or dropped while
 * another thread is reading. Readers register with their source, and the source calls them back
 * when its sample access changes or they must detach for good. One global mutex covers
 * registration and detaching, while a lock in each reader keeps the host reader alive during a
 * read. The global mutex is taken before a reader's own lock, and that order must be kept to avoid
 * deadlock.
 */
#include "aramodel/AudioSourceReader.h"

#include "aramodel/DocumentController.h"

#include <mutex>

namespace aramodel
{
namespace
{
// Guards every source's list of readers and every reader's source pointer. Readers may be
// destroyed on job threads while the host destroys their source on the message thread.
std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}
} // namespace

AudioSourceReader::AudioSourceReader (AudioSource* s)
    : juce::AudioFormatReader (nullptr, "ARA audio source"), source (s)
{
    // The base class passes sample buffers as int pointers; declaring 32-bit float data is what
    // makes the cast in readSamples valid.
    bitsPerSample = 32;
    usesFloatingPointData = true;
    // The format is copied once and not refreshed, which is why a change of rate, length or
    // channel count has to detach the reader.
    sampleRate = s->getSampleRate();
    numChannels = (unsigned int) juce::jmax (0, s->getChannelCount());
    lengthInSamples = s->getSampleCount();

    scratch.calloc ((size_t) numChannels * scratchLength);
    // Channels lie one after another in a single block, so channel 1 starts at float 2048.
    for (unsigned int c = 0; c < numChannels; ++c)
        scratchPointers.push_back (scratch.get() + (size_t) c * scratchLength);

    {
        const std::lock_guard<std::mutex> guard (registryLock());
        source->readers.push_back (this);
    }
    // Runs after registration and outside the mutex. With sample access off it leaves the host
    // reader null, and a later enable fills it in.
    recreateHostReader();
}

AudioSourceReader::~AudioSourceReader()
{
    const std::lock_guard<std::mutex> guard (registryLock());
    // A null source means it has already detached this reader and its list may be gone, so there
    // is nothing to unregister from.
    if (source != nullptr)
    {
        auto& list = source->readers;
        list.erase (std::remove (list.begin(), list.end(), this), list.end());
    }
}

void AudioSourceReader::recreateHostReader()
{
    // The host is asked before the write lock is taken, so concurrent reads fail only during the
    // brief swap. The result stays null when the source is gone, access is off or the host offers
    // no reader.
    std::unique_ptr<HostAudioReader> fresh;
    if (source != nullptr && source->isSampleAccessEnabled())
        if (auto* access = source->getDocument().getDocumentController().getHostAudioAccess())
            fresh = access->createAudioReaderForSource (*source);

    const juce::ScopedWriteLock writeLock (lock);
    hostReader = std::move (fresh);
}

void AudioSourceReader::invalidate (bool stillReadable)
{
    if (! stillReadable)
    {
        // Waits for a running readSamples to finish before the host reader is destroyed. After
        // this the reader cannot become valid again, because recreateHostReader needs a source.
        const juce::ScopedWriteLock writeLock (lock);
        hostReader.reset();
        source = nullptr;
        return;
    }
    recreateHostReader();
}

bool AudioSourceReader::isValid() const
{
    const juce::ScopedReadLock readLock (lock);
    return hostReader != nullptr;
}

bool AudioSourceReader::isDetached() const
{
    const juce::ScopedReadLock readLock (lock);
    return source == nullptr;
}

bool AudioSourceReader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                     juce::int64 startSampleInFile, int numSamples)
{
    auto* const* dest = reinterpret_cast<float* const*> (destSamples);
    auto clearDest = [&] (int from, int count)
    {
        for (int c = 0; c < numDestChannels; ++c)
            if (dest[c] != nullptr && count > 0)
                juce::FloatVectorOperations::clear (dest[c] + startOffsetInDestBuffer + from, count);
    };

    // Tries the lock instead of waiting, so a reading thread is not held up by an invalidation;
    // that block comes out as silence and false.
    const juce::ScopedTryReadLock readLock (lock);
    if (! readLock.isLocked() || hostReader == nullptr)
    {
        clearDest (0, numSamples);
        return false;
    }

    // Past either end of the source there is silence.
    int done = 0;
    // Starting at -100 for 512 samples clears the first 100, then reads 412 from source position
    // 0.
    if (startSampleInFile < 0)
    {
        const auto before = (int) juce::jmin ((juce::int64) numSamples, -startSampleInFile);
        clearDest (0, before);
        done = before;
    }
    // Counted from the start of the request, including any part before zero: 1000 samples read
    // from 900 for 512 gives 100 here, and the last 412 are cleared at the end.
    const auto available = juce::jlimit ((juce::int64) 0, (juce::int64) numSamples,
                                         lengthInSamples - startSampleInFile);
    const int readableEnd = (int) available;

    // The host fills all source channels at once, so direct reading needs a destination for each
    // of them. Otherwise the data goes through scratch in blocks of at most 2048 samples.
    bool allChannelsGiven = numDestChannels >= (int) numChannels;
    for (int c = 0; c < (int) numChannels && allChannelsGiven; ++c)
        allChannelsGiven = dest[c] != nullptr;

    while (done < readableEnd)
    {
        const int count = allChannelsGiven ? readableEnd - done : juce::jmin (scratchLength, readableEnd - done);
        const auto position = startSampleInFile + done;

        if (allChannelsGiven)
        {
            float* pointers[64];
            const int n = juce::jmin ((int) numChannels, 64);
            for (int c = 0; c < n; ++c)
                pointers[c] = dest[c] + startOffsetInDestBuffer + done;
            if (numChannels > 64 || ! hostReader->readAudioSamples (position, count, pointers))
            {
                // Clears the whole request, including blocks already copied, so a failed read
                // leaves no partial audio.
                clearDest (0, numSamples);
                return false;
            }
        }
        else
        {
            if (! hostReader->readAudioSamples (position, count, scratchPointers.data()))
            {
                clearDest (0, numSamples);
                return false;
            }
            for (int c = 0; c < numDestChannels; ++c)
                if (dest[c] != nullptr)
                    juce::FloatVectorOperations::copy (dest[c] + startOffsetInDestBuffer + done, scratchPointers[(size_t) c], count);
        }
        done += count;
    }

    clearDest (juce::jmax (done, readableEnd), numSamples - juce::jmax (done, readableEnd));
    return true;
}

//==============================================================================
void AudioSource::invalidateReaders (bool stillReadable)
{
    // Held over the whole loop so no reader can be destroyed while it is being called. The
    // reader's invalidate must not take this mutex again, since std::mutex is not recursive.
    const std::lock_guard<std::mutex> guard (registryLock());
    for (auto* reader : readers)
        reader->invalidate (stillReadable);
    if (! stillReadable)
        readers.clear();
}

AudioSource::~AudioSource()
{
    invalidateReaders (false);
}
} // namespace aramodel
