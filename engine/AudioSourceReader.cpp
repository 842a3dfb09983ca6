/*
 * Lets a job read a source's audio through the host while the model thread may change or destroy
 * that source. The source lists its readers and each reader points back at it; one registry lock,
 * shared by all sources, guards both links. Each reader also has its own lock around its host
 * reader: readSamples only tries for it, while a change waits for a read in progress. Suspending
 * drops the host readers; invalidating either rebuilds them or detaches the readers for good. A
 * host reader let go of on another thread waits in the source's graveyard until collectReaders
 * destroys it.
 */
#include "engine/AudioSourceReader.h"

#include "engine/LiltAudioSource.h"

#include <mutex>

namespace liltara
{
namespace
{
// Guards every source's list of readers and every reader's source pointer. Readers may be
// destroyed on job threads while the host destroys their source on the model thread.
std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}
} // namespace

AudioSourceReader::AudioSourceReader (LiltAudioSource& s)
    : juce::AudioFormatReader (nullptr, "ARA audio source"), source (&s)
{
    jassert (s.isModelThread());
    bitsPerSample = 32;
    usesFloatingPointData = true;
    sampleRate = s.getSampleRate();
    numChannels = (unsigned int) juce::jmax (0, s.getChannelCount());
    lengthInSamples = s.getSampleCount();

    scratch.calloc ((size_t) numChannels * scratchLength);
    for (unsigned int c = 0; c < numChannels; ++c)
        scratchPointers.push_back (scratch.get() + (size_t) c * scratchLength);

    // Listing the reader and making its host reader happen under one hold of the lock, so no
    // suspend or invalidate can fall between them.
    const std::lock_guard<std::mutex> guard (registryLock());
    source->readers.push_back (this);
    recreateHostReader();
}

AudioSourceReader::~AudioSourceReader()
{
    const std::lock_guard<std::mutex> guard (registryLock());
    // A detached reader has no list to leave and no host reader left, as invalidate already took
    // both away.
    if (source == nullptr)
        return;

    auto& list = source->readers;
    list.erase (std::remove (list.begin(), list.end(), this), list.end());

    std::unique_ptr<ARA::PlugIn::HostAudioReader> host;
    {
        const juce::ScopedWriteLock writeLock (lock);
        host = std::move (hostReader);
    }
    // The source lives while it lists this reader (its destructor takes the registry lock), so
    // its graveyard is there to take a host reader let go of off the model thread.
    if (host != nullptr && ! source->isModelThread())
    {
        const std::lock_guard<std::mutex> g (source->graveyardLock);
        source->graveyard.push_back (std::move (host));
    }
}

void AudioSourceReader::recreateHostReader()
{
    std::unique_ptr<ARA::PlugIn::HostAudioReader> fresh;
    // Without sample access or channels fresh stays null, which replaces the old host reader too,
    // so reads fail until a later rebuild.
    if (source != nullptr && source->isSampleAccessEnabled() && numChannels > 0)
        fresh = std::make_unique<ARA::PlugIn::HostAudioReader> (source);

    // Declared before the lock, so the old host reader is destroyed after the lock is released.
    std::unique_ptr<ARA::PlugIn::HostAudioReader> old;
    const juce::ScopedWriteLock writeLock (lock);
    old = std::move (hostReader);
    hostReader = std::move (fresh);
}

// Keeps the source pointer and the place in its list, so a later invalidate (true) can bring the
// reader back.
void AudioSourceReader::suspend()
{
    std::unique_ptr<ARA::PlugIn::HostAudioReader> old;
    const juce::ScopedWriteLock writeLock (lock); // waits for a read in progress
    old = std::move (hostReader);
}

void AudioSourceReader::invalidate (bool stillReadable)
{
    if (stillReadable)
    {
        recreateHostReader();
        return;
    }
    std::unique_ptr<ARA::PlugIn::HostAudioReader> old;
    const juce::ScopedWriteLock writeLock (lock); // waits for a read in progress
    old = std::move (hostReader);
    // Written under both the registry lock and the reader's lock, so holding either one is enough
    // to read the pointer.
    source = nullptr;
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
    // The base class passes int pointers, but with usesFloatingPointData set they point to floats.
    auto* const* dest = reinterpret_cast<float* const*> (destSamples);
    auto clearDest = [&] (int from, int count)
    {
        for (int c = 0; c < numDestChannels; ++c)
            if (dest[c] != nullptr && count > 0)
                juce::FloatVectorOperations::clear (dest[c] + startOffsetInDestBuffer + from, count);
    };

    // Does not wait for a host reader being swapped: the read fails with silence instead. Once
    // held, the lock keeps the host reader alive to the end of the read.
    const juce::ScopedTryReadLock readLock (lock);
    if (! readLock.isLocked() || hostReader == nullptr)
    {
        clearDest (0, numSamples);
        return false;
    }

    // Past either end of the source there is silence.
    int done = 0;
    if (startSampleInFile < 0)
    {
        // With start -100 and 300 samples asked for, the first 100 are silence and reading goes on
        // at source position 0.
        const auto before = (int) juce::jmin ((juce::int64) numSamples, -startSampleInFile);
        clearDest (0, before);
        done = before;
    }
    // For a source of 1000 samples, a start of 900 and 300 asked for, 100 can be read and the last
    // 200 are cleared below.
    const auto available = juce::jlimit ((juce::int64) 0, (juce::int64) numSamples,
                                         lengthInSamples - startSampleInFile);
    const int readableEnd = (int) available;

    bool allChannelsGiven = numDestChannels >= (int) numChannels;
    for (int c = 0; c < (int) numChannels && allChannelsGiven; ++c)
        allChannelsGiven = dest[c] != nullptr;

    while (done < readableEnd)
    {
        // The host fills every channel of the source, so if the caller left one out, the audio
        // goes through scratch in pieces: 5000 samples as 2048, 2048 and 904.
        const int count = allChannelsGiven ? readableEnd - done : juce::jmin (scratchLength, readableEnd - done);
        const auto position = startSampleInFile + done;

        if (allChannelsGiven)
        {
            void* pointers[64];
            const int n = juce::jmin ((int) numChannels, 64);
            for (int c = 0; c < n; ++c)
                pointers[c] = dest[c] + startOffsetInDestBuffer + done;
            if (numChannels > 64 || ! hostReader->readAudioSamples (position, count, pointers))
            {
                // Clears the whole range, including pieces already read, so a failed read never
                // leaves partial audio.
                clearDest (0, numSamples);
                return false;
            }
        }
        else
        {
            if (! hostReader->readAudioSamples (position, count, reinterpret_cast<void* const*> (scratchPointers.data())))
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
LiltAudioSource::LiltAudioSource (juce::ARADocument* document, ARA::ARAAudioSourceHostRef hostRef, juce::Thread::ThreadID thread)
    : juce::ARAAudioSource (document, hostRef), modelThread (thread)
{
}

LiltAudioSource::~LiltAudioSource()
{
    // Detaching comes first: afterwards no reader can reach this source, so nothing can join the
    // graveyard once it is emptied.
    invalidateReaders (false);
    collectReaders();
}

juce::String LiltAudioSource::nameText() const
{
    const char* name = getName();
    return name != nullptr ? juce::String::fromUTF8 (name) : juce::String ("(unnamed)");
}

void LiltAudioSource::invalidateReaders (bool stillReadable)
{
    const std::lock_guard<std::mutex> guard (registryLock());
    for (auto* reader : readers)
        reader->invalidate (stillReadable);
    if (! stillReadable)
        readers.clear();
}

void LiltAudioSource::suspendReaders()
{
    const std::lock_guard<std::mutex> guard (registryLock());
    for (auto* reader : readers)
        reader->suspend();
}

void LiltAudioSource::collectReaders()
{
    // The swap keeps the lock short; the host readers are destroyed after it is released, on the
    // calling thread.
    std::vector<std::unique_ptr<ARA::PlugIn::HostAudioReader>> dead;
    {
        const std::lock_guard<std::mutex> g (graveyardLock);
        dead.swap (graveyard);
    }
}
} // namespace liltara
