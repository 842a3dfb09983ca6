#pragma once

// The temporary store: what cannot be read from the file itself, decoded once into interleaved
// 32-bit floats at the session's rate in a file no folder lists.

#include "base/FileBytes.h"
#include "host/AudioFile.h"
#include "host/AudioFileWords.h"
#include "host/Resampler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace parlohost::reading
{
class TempStore
{
public:
    static juce::String folder()
    {
        const char* dir = std::getenv ("TMPDIR");
        return dir != nullptr && *dir != 0 ? juce::String::fromUTF8 (dir) : juce::String ("/tmp");
    }

    /** Null with errno set when the file cannot be made. */
    static std::shared_ptr<TempStore> create (int channelCount)
    {
        const int fd = lilt::openUnlistedFile (folder().toStdString(), "parlo-decoded");
        if (fd < 0)
            return nullptr;
        auto store = std::make_shared<TempStore>();
        store->fd = fd;
        store->channels = channelCount;
        return store;
    }

    TempStore() = default;
    TempStore (const TempStore&) = delete;
    TempStore& operator= (const TempStore&) = delete;
    ~TempStore()
    {
        if (fd >= 0)
            ::close (fd);
    }

    /** [any thread] frames from frame on, interleaved; false when they cannot all be read. */
    bool read (int64_t frame, int64_t frames, float* interleaved) const noexcept
    {
        const auto bytes = frames * channels * (int64_t) sizeof (float);
        return lilt::readAt (fd, interleaved, bytes, frame * channels * (int64_t) sizeof (float)) == bytes;
    }

    int fd = -1;
    int channels = 0;
};

/** The samples of a store, read by any number of readers. */
class StoreSamples final : public AudioFile::Samples
{
public:
    StoreSamples (std::shared_ptr<const TempStore> s, int64_t lengthInSamples) : store (std::move (s)), length (lengthInSamples) {}

    std::unique_ptr<HostAudioReader> createReader() const override;

    std::shared_ptr<const TempStore> store;
    int64_t length;
};

/** Writing the store: audio at the file's rate goes in, one block after another; it is resampled
    to the session's rate (when they differ) and written in large blocks. Memory stays bounded. */
class StoreWriter
{
public:
    StoreWriter (const juce::File& sourceFile, int channelCount, double fileRate, double sessionRate, double estimatedSeconds)
        : maximumInput ((int64_t) (maximumHours * 3600.0 * fileRate)),
          file (sourceFile), channels (channelCount), inRate (fileRate), outRate (sessionRate), estimate (estimatedSeconds),
          blockFrames (std::max<int64_t> (1024, (1 << 20) / channelCount))
    {
    }

    bool start (juce::String& error)
    {
        store = TempStore::create (channels);
        if (store == nullptr)
        {
            error = "Parlo cannot make a temporary file in '" + TempStore::folder() + "' for the decoded audio of " + quoted (file) + " ("
                    + reading::errorText (errno) + ").";
            return false;
        }
        pending.reserve ((size_t) (blockFrames * channels));
        if (inRate != outRate)
        {
            resampler = std::make_unique<Resampler> (inRate, outRate, channels, blockFrames);
            if (resampler->failure() != nullptr)
            {
                error = "Parlo cannot convert " + quoted (file) + " from " + hertz (inRate) + " to " + hertz (outRate) + " ("
                        + juce::String (resampler->failure()) + ").";
                return false;
            }
        }
        return true;
    }

    /** Appends frames at the file's rate; false once the store cannot take them (see failed()). */
    bool push (const float* interleaved, int64_t frames)
    {
        frames = std::min (frames, maximumInput - inputFrames);
        if (frames <= 0)
            return writeError == 0;
        inputFrames += frames;
        if (resampler == nullptr)
            return write (interleaved, frames);
        return resample (interleaved, frames);
    }

    bool pushSilence (int64_t frames)
    {
        while (frames > 0 && writeError == 0 && ! full())
        {
            const auto n = std::min<int64_t> (frames, silenceFrames);
            push (zeros().data(), n);
            frames -= n;
        }
        return writeError == 0;
    }

    /** The input ends here (it may drop frames pushed last: decoder padding); flushes everything
        and makes the store exactly as long as the input at the session's rate. */
    bool finish (int64_t inputLength)
    {
        inputLength = std::clamp<int64_t> (inputLength, 0, inputFrames);
        if (resampler != nullptr && writeError == 0)
            resampler->drain (sink());
        length = resampler != nullptr ? (int64_t) std::llround ((double) inputLength * outRate / inRate) : inputLength;
        if (written < length)
        {
            // soxr may end a sample or two short of the exact length; the store holds it all.
            while (written < length && writeError == 0)
                write (zeros().data(), std::min<int64_t> (silenceFrames, length - written));
        }
        flush();
        return writeError == 0;
    }

    bool full() const { return inputFrames >= maximumInput; }
    bool failed() const { return writeError != 0; }

    juce::String failure() const
    {
        if (writeError == ENOSPC || writeError == EDQUOT || writeError == EFBIG)
            return "There is not enough free disk space in '" + TempStore::folder() + "' for the decoded audio of " + quoted (file) + " (it needs about "
                   + juce::String (std::max<int64_t> (1, (int64_t) std::ceil (std::max (estimate, (double) inputFrames / inRate) * outRate * channels * 4 / 1048576.0)))
                   + " MB).";
        return "Parlo cannot write the decoded audio of " + quoted (file) + " to '" + TempStore::folder() + "' (" + reading::errorText (writeError) + ").";
    }

    std::shared_ptr<TempStore> store;
    int64_t inputFrames = 0; // at the file's rate
    int64_t length = 0;      // at the session's rate, once finished
    const int64_t maximumInput;

private:
    const std::vector<float>& zeros()
    {
        if (silence.empty())
            silence.assign ((size_t) (silenceFrames * channels), 0.0f);
        return silence;
    }

    Resampler::Sink sink()
    {
        return [this] (const float* interleaved, int64_t frames) { return write (interleaved, frames); };
    }

    bool resample (const float* interleaved, int64_t frames)
    {
        if (writeError == 0 && ! resampler->convert (interleaved, frames, sink()))
            writeError = EINVAL;
        return writeError == 0;
    }

    bool write (const float* interleaved, int64_t frames)
    {
        while (frames > 0 && writeError == 0)
        {
            const auto n = std::min<int64_t> (frames, blockFrames - (int64_t) pending.size() / channels);
            pending.insert (pending.end(), interleaved, interleaved + n * channels);
            interleaved += n * channels;
            frames -= n;
            written += n;
            if ((int64_t) pending.size() >= blockFrames * channels)
                flush();
        }
        return writeError == 0;
    }

    void flush()
    {
        const auto bytes = (int64_t) (pending.size() * sizeof (float));
        if (writeError == 0 && ! lilt::writeAt (store->fd, pending.data(), bytes, storedBytes))
            writeError = errno;
        storedBytes += bytes;
        pending.clear();
    }

    const juce::File file;
    const int channels;
    const double inRate, outRate; // Hz
    const double estimate;        // s, how long the file may be (for the disk-space sentence)
    const int64_t blockFrames; // frames per write and per resampler call: about 4 MB of floats
    std::unique_ptr<Resampler> resampler;
    static constexpr int64_t silenceFrames = 4096;
    std::vector<float> pending, silence;
    int64_t written = 0;     // frames at the session's rate
    int64_t storedBytes = 0; // in the store so far
    int writeError = 0;
};
} // namespace parlohost::reading
