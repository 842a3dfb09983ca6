#pragma once

// Reading with libsndfile over the open file: uncompressed files and FLAC in place, by position,
// and in order into the temporary store what libsndfile reads only in order.

#include "host/AudioFile.h"
#include "host/AudioFileWords.h"
#include "host/OpenFile.h"

#include <sndfile.h>

#include <functional>
#include <limits>

namespace parlohost::reading
{
class StoreWriter;

/** libsndfile over the open file: each handle keeps its own position and reads with pread. */
struct Sndfile
{
    static std::unique_ptr<Sndfile> open (std::shared_ptr<const OpenFile> file)
    {
        static SF_VIRTUAL_IO io = {
            [] (void* user) -> sf_count_t { return static_cast<Sndfile*> (user)->file->size; },
            [] (sf_count_t offset, int whence, void* user) -> sf_count_t
            {
                auto& self = *static_cast<Sndfile*> (user);
                const sf_count_t base = whence == SEEK_CUR ? self.position : whence == SEEK_END ? self.file->size : 0;
                if (offset > std::numeric_limits<sf_count_t>::max() - std::max<sf_count_t> (base, 0) || base + offset < 0)
                    return -1;
                return self.position = base + offset;
            },
            [] (void* destination, sf_count_t bytes, void* user) -> sf_count_t
            {
                auto& self = *static_cast<Sndfile*> (user);
                const auto n = self.file->readAt (destination, bytes, self.position);
                if (n <= 0)
                    return 0;
                self.position += n;
                return n;
            },
            [] (const void*, sf_count_t, void*) -> sf_count_t { return 0; },
            [] (void* user) -> sf_count_t { return static_cast<Sndfile*> (user)->position; },
        };
        auto handle = std::unique_ptr<Sndfile> (new Sndfile());
        handle->file = std::move (file);
        handle->sf = sf_open_virtual (&io, SFM_READ, &handle->info, handle.get());
        if (handle->sf == nullptr)
            return nullptr;
        return handle;
    }

    Sndfile (const Sndfile&) = delete;
    Sndfile& operator= (const Sndfile&) = delete;
    ~Sndfile()
    {
        if (sf != nullptr)
            sf_close (sf);
    }

    int major() const { return info.format & SF_FORMAT_TYPEMASK; }

    /** Encodings whose samples libsndfile reads by position: each sample stands alone (PCM,
        float, A-law, mu-law) or, for FLAC, frames carry their own sample numbers. */
    bool exactAccess() const
    {
        switch (info.format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_16: case SF_FORMAT_PCM_24: case SF_FORMAT_PCM_32:
            case SF_FORMAT_PCM_U8: case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
                return true;
            default:
                return false;
        }
    }

    /** Bytes per sample of an encoding read by position, else 0. */
    int bytesPerSample() const
    {
        switch (info.format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: return 1;
            case SF_FORMAT_PCM_16: return 2;
            case SF_FORMAT_PCM_24: return 3;
            case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4;
            case SF_FORMAT_DOUBLE: return 8;
            default: return 0;
        }
    }

    /** Formats left to ffmpeg: their decoders know encoder delay and padding. */
    bool compressedStream() const { return major() == SF_FORMAT_OGG || major() == SF_FORMAT_MPEG; }

    /** False when the last sample the header promises cannot be decoded (a FLAC file cut short). */
    bool lastSampleReadable()
    {
        float sample[maximumChannels];
        const bool readable = sf_seek (sf, info.frames - 1, SEEK_SET) == info.frames - 1 && sf_readf_float (sf, sample, 1) == 1;
        sf_seek (sf, 0, SEEK_SET);
        return readable;
    }

    juce::String formatName() const
    {
        const auto nameOf = [] (int command, int format)
        {
            SF_FORMAT_INFO formatInfo {};
            formatInfo.format = format;
            return sf_command (nullptr, command, &formatInfo, sizeof (formatInfo)) == 0 && formatInfo.name != nullptr ? juce::String (formatInfo.name) : juce::String();
        };
        return nameOf (SFC_GET_FORMAT_MAJOR, info.format & SF_FORMAT_TYPEMASK) + ", " + nameOf (SFC_GET_FORMAT_SUBTYPE, info.format & SF_FORMAT_SUBMASK);
    }

    std::shared_ptr<const OpenFile> file;
    sf_count_t position = 0; // bytes, this handle's own
    SNDFILE* sf = nullptr;
    SF_INFO info {};

private:
    Sndfile() = default;
};

/** The samples of a file libsndfile reads in place at the session's rate. */
class InPlaceSamples final : public AudioFile::Samples
{
public:
    InPlaceSamples (std::shared_ptr<const OpenFile> f, int channelCount, int64_t lengthInSamples)
        : file (std::move (f)), channels (channelCount), length (lengthInSamples) {}

    std::unique_ptr<HostAudioReader> createReader() const override;

    std::shared_ptr<const OpenFile> file;
    int channels;
    int64_t length;
};

struct DamageLog;

/** libsndfile's frames, in order, into the store (other rates, encodings read only in order, a
    FLAC file cut short or damaged). With damage given, a stretch that does not decode is skipped
    to the next frame that does, played as silence and noted, so what follows stays in time;
    without, reading stops there. */
bool decodeWithSndfile (Sndfile& sf, int64_t frames, StoreWriter& writer, const std::function<void (double)>& progress, int64_t& framesRead,
                        DamageLog* damage = nullptr);

// A FLAC frame that does not decode (a bad checksum, lost sync) ends libsndfile's reading, and
// its decoder takes no seek after that; each check below reads on handles of its own. FLAC
// frames carry their sample numbers, so a seek past the damage is exact to the sample.

/** [any thread] Reads every frame (a stretch of the file on each core); the first that does not
    read, or -1 when all do. */
int64_t firstUnreadableFrame (const std::shared_ptr<const OpenFile>& file, int64_t frames);

/** [any thread] The first frame after from (which does not read) and before frames that a
    fresh handle seeks to and reads, or -1 when none does. Found in growing steps of at most a
    second, then narrowed to the sample. */
int64_t nextReadableFrame (const std::shared_ptr<const OpenFile>& file, int64_t from, int64_t frames);
} // namespace parlohost::reading
