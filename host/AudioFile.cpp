#include "host/AudioFile.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <sndfile.h>
#include <soxr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace parlohost
{
namespace
{
// ---------------------------------------------------------------------------------------------
// Words

juce::String quoted (const juce::File& file) { return "'" + file.getFullPathName() + "'"; }

juce::String hertz (double rate)
{
    if (std::isfinite (rate) && std::abs (rate) < 1.0e15 && rate == std::floor (rate))
        return juce::String ((juce::int64) rate) + " Hz";
    return juce::String (rate, 3) + " Hz";
}

/** A time as h:mm:ss.mmm or m:ss.mmm. */
juce::String clockTime (double seconds)
{
    const auto ms = (long long) std::llround (std::max (0.0, seconds) * 1000.0);
    const auto h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    if (h > 0)
        return juce::String::formatted ("%lld:%02lld:%02lld.%03lld", h, m, s, f);
    return juce::String::formatted ("%lld:%02lld.%03lld", m, s, f);
}

juce::String duration (double seconds)
{
    return juce::String (seconds, seconds < 10.0 ? 3 : 1) + " s";
}

juce::String lengthText (int64_t samples, double rate)
{
    return clockTime ((double) samples / rate) + " (" + juce::String (samples) + " samples)";
}

bool rateIsPlayable (double rate) { return std::isfinite (rate) && rate >= minimumSampleRate && rate <= maximumSampleRate; }

juce::String unplayableRate (const juce::File& file, double rate)
{
    return quoted (file) + " has a sample rate of " + hertz (rate) + ", which Parlo cannot read (it reads "
           + hertz (minimumSampleRate) + " to " + hertz (maximumSampleRate) + ").";
}

juce::String notAudio (const juce::File& file) { return "The file " + quoted (file) + " is not an audio file Parlo can read."; }
juce::String noAudio (const juce::File& file) { return "The file " + quoted (file) + " holds no audio."; }

constexpr int maximumChannels = 256;
constexpr double maximumHours = 24.0; // a decode stops there, so a hostile file cannot fill the disk

juce::String tooManyChannels (const juce::File& file, int channels)
{
    return quoted (file) + " has " + juce::String (channels) + " channels; Parlo reads at most " + juce::String (maximumChannels) + ".";
}

/** False with one sentence when the file has more channels or another rate than Parlo reads. */
bool shapeIsReadable (const juce::File& file, int channels, double rate, juce::String& error)
{
    if (channels > maximumChannels)
        error = tooManyChannels (file, channels);
    else if (! rateIsPlayable (rate))
        error = unplayableRate (file, rate);
    else
        return true;
    return false;
}

juce::String cannotRead (const juce::File& file, int errorNumber)
{
    if (errorNumber == EACCES || errorNumber == EPERM)
        return quoted (file) + " cannot be read (permission denied).";
    return quoted (file) + " cannot be read (" + juce::String (std::strerror (errorNumber)).toLowerCase() + ").";
}

// ---------------------------------------------------------------------------------------------
// The file as opened: one descriptor, read with pread only (no shared position), never past
// the size it had when it was opened (a file still being written cannot make a read endless).

struct OpenFile
{
    OpenFile() = default;
    OpenFile (const OpenFile&) = delete;
    OpenFile& operator= (const OpenFile&) = delete;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close (fd);
    }

    /** [any thread] Up to bytes from offset; the count read, 0 at the end, -1 on an error. */
    int64_t readAt (void* destination, int64_t bytes, int64_t offset) const noexcept
    {
        if (offset < 0 || bytes < 0)
            return -1;
        bytes = std::min (bytes, std::max<int64_t> (0, size - offset));
        int64_t done = 0;
        while (done < bytes)
        {
            const auto n = ::pread (fd, static_cast<char*> (destination) + done, (size_t) (bytes - done), (off_t) (offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return done > 0 ? done : -1;
            if (n == 0)
                break;
            done += n;
        }
        return done;
    }

    int fd = -1;
    int64_t size = 0; // bytes
    juce::File file;
};

/** Opens a regular file for reading; anything else (folder, FIFO, device, socket) is refused
    before it is opened, so nothing waits for a writer or touches a device. */
std::shared_ptr<OpenFile> openRegularFile (const juce::File& file, juce::String& error)
{
    const auto path = file.getFullPathName();
    struct stat info {};
    if (::stat (path.toRawUTF8(), &info) != 0)
    {
        const int e = errno;
        error = (e == ENOENT || e == ENOTDIR || path.isEmpty()) ? "The file " + quoted (file) + " does not exist." : cannotRead (file, e);
        return nullptr;
    }
    const auto refuse = [&] (const struct stat& s)
    {
        if (S_ISDIR (s.st_mode))
            error = quoted (file) + " is a folder, not an audio file.";
        else if (! S_ISREG (s.st_mode))
            error = quoted (file) + " is not a regular file (it is a device, a pipe or a socket), so it is not read.";
        return ! S_ISREG (s.st_mode);
    };
    if (refuse (info))
        return nullptr;

    // O_NONBLOCK: should the path turn into a FIFO after the check, opening it does not wait.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        const int e = errno;
        error = e == ENOENT ? "The file " + quoted (file) + " does not exist." : cannotRead (file, e);
        return nullptr;
    }
    auto opened = std::make_shared<OpenFile>();
    opened->fd = fd;
    opened->file = file;
    if (::fstat (fd, &info) != 0)
    {
        error = cannotRead (file, errno);
        return nullptr;
    }
    if (refuse (info))
        return nullptr;
    opened->size = (int64_t) info.st_size;
    if (opened->size == 0)
    {
        error = "The file " + quoted (file) + " is empty, not an audio file.";
        return nullptr;
    }
    return opened;
}

// ---------------------------------------------------------------------------------------------
// Where the header of a RIFF (WAV, RF64, BW64), Wave64 or AIFF file says its audio lies. libsndfile
// clamps a length that runs past the file silently; this tells the user.

struct HeaderClaim
{
    int64_t dataOffset = -1; // bytes
    int64_t dataBytes = -1;
};

HeaderClaim claimedAudioData (const OpenFile& file)
{
    const auto le16 = [] (const uint8_t* p) { return (uint32_t) p[0] | (uint32_t) p[1] << 8; };
    const auto le32 = [&] (const uint8_t* p) { return le16 (p) | le16 (p + 2) << 16; };
    const auto be32 = [] (const uint8_t* p) { return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3]; };
    const auto le64 = [&] (const uint8_t* p) { return (uint64_t) le32 (p) | (uint64_t) le32 (p + 4) << 32; };
    const auto is = [] (const uint8_t* p, const char* id) { return std::memcmp (p, id, 4) == 0; };
    constexpr int maximumChunks = 4096;

    uint8_t head[40] {};
    if (file.readAt (head, 40, 0) < 12)
        return {};

    if ((is (head, "RIFF") || is (head, "RIFX") || is (head, "RF64") || is (head, "BW64")) && is (head + 8, "WAVE"))
    {
        const bool bigEndian = is (head, "RIFX");
        const bool sizesInDs64 = is (head, "RF64") || is (head, "BW64");
        int64_t ds64Data = -1;
        int64_t pos = 12;
        for (int i = 0; i < maximumChunks && pos + 8 <= file.size; ++i)
        {
            uint8_t chunk[24] {};
            if (file.readAt (chunk, 8, pos) != 8)
                break;
            const uint32_t size = bigEndian ? be32 (chunk + 4) : le32 (chunk + 4);
            if (is (chunk, "ds64") && file.readAt (chunk + 8, 16, pos + 8) == 16)
                ds64Data = (int64_t) std::min<uint64_t> (le64 (chunk + 16), (uint64_t) std::numeric_limits<int64_t>::max() / 2);
            if (is (chunk, "data"))
                return { pos + 8, sizesInDs64 && size == 0xffffffffu && ds64Data >= 0 ? ds64Data : (int64_t) size };
            pos += 8 + (int64_t) size + (size & 1);
        }
        return {};
    }

    static const uint8_t w64Riff[16] = { 'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00 };
    if (std::memcmp (head, w64Riff, 16) == 0 && is (head + 24, "wave"))
    {
        int64_t pos = 40;
        for (int i = 0; i < maximumChunks && pos + 24 <= file.size; ++i)
        {
            uint8_t chunk[24] {};
            if (file.readAt (chunk, 24, pos) != 24)
                break;
            const auto size = (int64_t) std::min<uint64_t> (le64 (chunk + 16), (uint64_t) std::numeric_limits<int64_t>::max() / 2);
            if (size < 24)
                break;
            if (is (chunk, "data"))
                return { pos + 24, size - 24 };
            pos += (size + 7) & ~int64_t (7);
        }
        return {};
    }

    if (is (head, "FORM") && (is (head + 8, "AIFF") || is (head + 8, "AIFC")))
    {
        int64_t pos = 12;
        for (int i = 0; i < maximumChunks && pos + 8 <= file.size; ++i)
        {
            uint8_t chunk[12] {};
            if (file.readAt (chunk, 8, pos) != 8)
                break;
            const uint32_t size = be32 (chunk + 4);
            if (is (chunk, "SSND"))
            {
                if (size < 8 || file.readAt (chunk + 8, 4, pos + 8) != 4)
                    break;
                const uint32_t offset = be32 (chunk + 8);
                return { pos + 16 + offset, (int64_t) size - 8 - offset };
            }
            pos += 8 + (int64_t) size + (size & 1);
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// libsndfile over the open file: each handle keeps its own position and reads with pread.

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

// ---------------------------------------------------------------------------------------------
// Readers

/** Splits interleaved frames into the channel buffers from offset on. */
void deinterleave (const float* interleaved, int channels, int64_t frames, float* const* buffers, int64_t offset) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        float* out = buffers[c] + offset;
        const float* in = interleaved + c;
        for (int64_t i = 0; i < frames; ++i, in += channels)
            out[i] = *in;
    }
}

void fillSilence (int channels, float* const* buffers, int64_t from, int64_t to) noexcept
{
    if (to > from)
        for (int c = 0; c < channels; ++c)
            std::fill (buffers[c] + from, buffers[c] + to, 0.0f);
}

/** Reads in blocks of a bounded size; fills silence outside 0..length. */
class BlockReader : public HostAudioReader
{
public:
    BlockReader (int channelCount, int64_t lengthInSamples)
        : channels (channelCount), length (lengthInSamples), scratch ((size_t) (blockFrames * channelCount)) {}

    bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept override
    {
        if (count < 0 || buffers == nullptr)
            return false;
        if (position > std::numeric_limits<int64_t>::max() - count)
            return false;
        const auto first = std::clamp<int64_t> (-position, 0, count);
        const auto last = std::clamp<int64_t> (length - position, first, count);
        fillSilence (channels, buffers, 0, first);
        for (int64_t done = first; done < last;)
        {
            const auto n = std::min<int64_t> (blockFrames, last - done);
            if (! readBlock (position + done, n, done, buffers))
            {
                fillSilence (channels, buffers, done, count);
                return false;
            }
            done += n;
        }
        fillSilence (channels, buffers, last, count);
        return true;
    }

protected:
    /** Reads frames (within the audio) from position into buffers at offset. */
    virtual bool readBlock (int64_t position, int64_t frames, int64_t offset, float* const* buffers) noexcept = 0;

    static constexpr int64_t blockFrames = 8192;
    const int channels;
    const int64_t length;
    std::vector<float> scratch; // interleaved, blockFrames frames
};

class InPlaceReader final : public BlockReader
{
public:
    InPlaceReader (std::unique_ptr<Sndfile> sndfile, int64_t lengthInSamples)
        : BlockReader (sndfile->info.channels, lengthInSamples), handle (std::move (sndfile)) {}

private:
    bool readBlock (int64_t position, int64_t frames, int64_t offset, float* const* buffers) noexcept override
    {
        // A seek only when the reads are not consecutive: libsndfile's FLAC seek decodes again.
        if (position != cursor)
        {
            cursor = -1;
            if (sf_seek (handle->sf, position, SEEK_SET) != position)
                return false;
            cursor = position;
        }
        float* target = channels == 1 ? buffers[0] + offset : scratch.data();
        const auto got = sf_readf_float (handle->sf, target, frames);
        if (got != frames)
        {
            cursor = -1;
            return false;
        }
        if (channels > 1)
            deinterleave (scratch.data(), channels, frames, buffers, offset);
        cursor += frames;
        return true;
    }

    std::unique_ptr<Sndfile> handle;
    int64_t cursor = -1; // the frame libsndfile reads next, -1 when unknown
};

class InPlaceSamples final : public AudioFile::Samples
{
public:
    InPlaceSamples (std::shared_ptr<const OpenFile> f, int channelCount, int64_t lengthInSamples)
        : file (std::move (f)), channels (channelCount), length (lengthInSamples) {}

    std::unique_ptr<HostAudioReader> createReader() const override
    {
        auto handle = Sndfile::open (file);
        if (handle == nullptr || handle->info.channels != channels)
            return nullptr;
        return std::make_unique<InPlaceReader> (std::move (handle), length);
    }

    std::shared_ptr<const OpenFile> file;
    int channels;
    int64_t length;
};

/** The temporary store: interleaved 32-bit floats at the session's rate in an unlinked file. */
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
        auto path = (folder().trimCharactersAtEnd ("/") + "/parlo-decoded-XXXXXX").toStdString();
        const int fd = ::mkostemp (path.data(), O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        ::unlink (path.c_str()); // nameless from now on: nothing is left behind, even after a crash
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
        auto offset = frame * channels * (int64_t) sizeof (float);
        auto* out = reinterpret_cast<char*> (interleaved);
        for (int64_t done = 0; done < bytes;)
        {
            const auto n = ::pread (fd, out + done, (size_t) (bytes - done), (off_t) (offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    int fd = -1;
    int channels = 0;
};

class StoreReader final : public BlockReader
{
public:
    StoreReader (std::shared_ptr<const TempStore> s, int64_t lengthInSamples)
        : BlockReader (s->channels, lengthInSamples), store (std::move (s)) {}

private:
    bool readBlock (int64_t position, int64_t frames, int64_t offset, float* const* buffers) noexcept override
    {
        if (channels == 1)
            return store->read (position, frames, buffers[0] + offset);
        if (! store->read (position, frames, scratch.data()))
            return false;
        deinterleave (scratch.data(), channels, frames, buffers, offset);
        return true;
    }

    std::shared_ptr<const TempStore> store;
};

class StoreSamples final : public AudioFile::Samples
{
public:
    StoreSamples (std::shared_ptr<const TempStore> s, int64_t lengthInSamples) : store (std::move (s)), length (lengthInSamples) {}

    std::unique_ptr<HostAudioReader> createReader() const override { return std::make_unique<StoreReader> (store, length); }

    std::shared_ptr<const TempStore> store;
    int64_t length;
};

// ---------------------------------------------------------------------------------------------
// Writing the store: audio at the file's rate goes in, one block after another; it is resampled
// to the session's rate (when they differ) and written in large blocks. Memory stays bounded.

class StoreWriter
{
public:
    StoreWriter (const juce::File& sourceFile, int channelCount, double fileRate, double sessionRate, double estimatedSeconds)
        : maximumInput ((int64_t) (maximumHours * 3600.0 * fileRate)),
          file (sourceFile), channels (channelCount), inRate (fileRate), outRate (sessionRate), estimate (estimatedSeconds),
          blockFrames (std::max<int64_t> (1024, (1 << 20) / channelCount))
    {
    }

    ~StoreWriter()
    {
        if (resampler != nullptr)
            soxr_delete (resampler);
    }

    bool start (juce::String& error)
    {
        store = TempStore::create (channels);
        if (store == nullptr)
        {
            error = "Parlo cannot make a temporary file in '" + TempStore::folder() + "' for the decoded audio of " + quoted (file) + " ("
                    + juce::String (std::strerror (errno)).toLowerCase() + ").";
            return false;
        }
        pending.reserve ((size_t) (blockFrames * channels));
        if (inRate != outRate)
        {
            // soxr's defaults: interleaved 32-bit floats in and out, its high quality (20 bits,
            // flat to about 91% of the lower rate's Nyquist frequency).
            soxr_error_t failure = nullptr;
            resampler = soxr_create (inRate, outRate, (unsigned) channels, &failure, nullptr, nullptr, nullptr);
            if (resampler == nullptr || failure != nullptr)
            {
                error = "Parlo cannot convert " + quoted (file) + " from " + hertz (inRate) + " to " + hertz (outRate) + " ("
                        + juce::String (failure != nullptr ? failure : "the resampler refused") + ").";
                return false;
            }
            converted.resize ((size_t) (blockFrames * channels));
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
        if (resampler != nullptr)
        {
            for (int i = 0; i < 1 << 20 && writeError == 0; ++i)
            {
                size_t produced = 0;
                if (soxr_process (resampler, nullptr, 0, nullptr, converted.data(), (size_t) blockFrames, &produced) != nullptr || produced == 0)
                    break;
                write (converted.data(), (int64_t) produced);
            }
        }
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
        return "Parlo cannot write the decoded audio of " + quoted (file) + " to '" + TempStore::folder() + "' (" + juce::String (std::strerror (writeError)).toLowerCase() + ").";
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

    bool resample (const float* interleaved, int64_t frames)
    {
        while (frames > 0 && writeError == 0)
        {
            size_t used = 0, produced = 0;
            if (soxr_process (resampler, interleaved, (size_t) frames, &used, converted.data(), (size_t) blockFrames, &produced) != nullptr)
            {
                writeError = EINVAL;
                return false;
            }
            write (converted.data(), (int64_t) produced);
            interleaved += used * (size_t) channels;
            frames -= (int64_t) used;
            if (used == 0 && produced == 0)
                break; // cannot happen with room for output; never loops forever
        }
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
        const auto* bytes = reinterpret_cast<const char*> (pending.data());
        const auto total = (int64_t) (pending.size() * sizeof (float));
        for (int64_t done = 0; done < total && writeError == 0;)
        {
            const auto n = ::write (store->fd, bytes + done, (size_t) (total - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                writeError = n < 0 ? errno : ENOSPC;
            else
                done += n;
        }
        pending.clear();
    }

    const juce::File file;
    const int channels;
    const double inRate, outRate; // Hz
    const double estimate;        // s, how long the file may be (for the disk-space sentence)
    const int64_t blockFrames; // frames per write and per resampler call: about 4 MB of floats
    soxr_t resampler = nullptr;
    static constexpr int64_t silenceFrames = 4096;
    std::vector<float> pending, converted, silence;
    int64_t written = 0; // frames at the session's rate
    int writeError = 0;
};

// ---------------------------------------------------------------------------------------------
// Damage found while decoding, told the user as a few sentences.

struct DamageLog
{
    struct Stretch
    {
        int64_t start = 0, length = 0; // samples at the file's rate; length -1: to the end
    };

    void add (int64_t start, int64_t length)
    {
        // Stretches close together are one place to the user.
        if (! stretches.empty() && stretches.back().length >= 0 && start - (stretches.back().start + stretches.back().length) < (int64_t) rate)
        {
            auto& last = stretches.back();
            last.length = length < 0 ? -1 : start + length - last.start;
            return;
        }
        stretches.push_back ({ start, length });
    }

    void tell (const juce::File& file, std::vector<juce::String>& warnings) const
    {
        constexpr size_t told = 5;
        for (size_t i = 0; i < std::min (told, stretches.size()); ++i)
        {
            const auto& s = stretches[i];
            const auto at = clockTime ((double) s.start / rate);
            if (s.length < 0)
                warnings.push_back (quoted (file) + " is damaged at " + at + ": what follows could not be decoded.");
            else
                warnings.push_back (quoted (file) + " is damaged at " + at + ": " + duration ((double) s.length / rate) + " could not be decoded and play as silence.");
        }
        if (stretches.size() > told)
            warnings.push_back (quoted (file) + " is damaged in " + juce::String ((int) (stretches.size() - told)) + " more places after "
                                + clockTime ((double) stretches[told - 1].start / rate) + "; each plays as silence.");
    }

    double rate = 48000.0; // Hz, the file's
    std::vector<Stretch> stretches;
};

// ---------------------------------------------------------------------------------------------
// ffmpeg: every other format. The input reads the open file through pread; opening anything else
// (a playlist's entries, a concat list's files) is refused.

void quietFfmpeg()
{
    static std::once_flag once;
    std::call_once (once, [] { av_log_set_level (AV_LOG_QUIET); }); // damage is told as sentences
}

struct AvInput
{
    AvInput() = default;
    AvInput (const AvInput&) = delete;
    AvInput& operator= (const AvInput&) = delete;
    ~AvInput()
    {
        if (decoder != nullptr)
            avcodec_free_context (&decoder);
        if (format != nullptr)
            avformat_close_input (&format);
        if (io != nullptr)
        {
            av_freep (&io->buffer);
            avio_context_free (&io);
        }
    }

    /** Null and one sentence when the file holds no audio ffmpeg can decode. */
    static std::unique_ptr<AvInput> open (std::shared_ptr<const OpenFile> file, juce::String& error)
    {
        quietFfmpeg();
        auto in = std::make_unique<AvInput>();
        in->file = std::move (file);
        const auto& source = in->file->file;
        constexpr int bufferBytes = 65536;
        auto* buffer = static_cast<unsigned char*> (av_malloc (bufferBytes));
        in->io = buffer != nullptr ? avio_alloc_context (buffer, bufferBytes, 0, in.get(), &AvInput::read, nullptr, &AvInput::seek) : nullptr;
        in->format = avformat_alloc_context();
        if (in->io == nullptr || in->format == nullptr)
        {
            if (in->io == nullptr)
                av_free (buffer);
            error = "Parlo ran out of memory opening " + quoted (source) + ".";
            return nullptr;
        }
        in->format->pb = in->io;
        in->format->flags |= AVFMT_FLAG_CUSTOM_IO;
        in->format->io_open = [] (AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR (EPERM); };
        if (avformat_open_input (&in->format, source.getFullPathName().toRawUTF8(), nullptr, nullptr) < 0)
        {
            in->format = nullptr; // freed by avformat_open_input
            error = notAudio (source);
            return nullptr;
        }
        avformat_find_stream_info (in->format, nullptr);
        const AVCodec* codec = nullptr;
        in->streamIndex = av_find_best_stream (in->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (in->streamIndex == AVERROR_DECODER_NOT_FOUND)
        {
            const auto* anyAudio = [&]() -> AVStream*
            {
                for (unsigned i = 0; i < in->format->nb_streams; ++i)
                    if (in->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                        return in->format->streams[i];
                return nullptr;
            }();
            error = "The file " + quoted (source) + " holds audio in a format Parlo cannot decode ("
                    + juce::String (anyAudio != nullptr ? avcodec_get_name (anyAudio->codecpar->codec_id) : "unknown") + ").";
            return nullptr;
        }
        if (in->streamIndex < 0 || codec == nullptr)
        {
            error = notAudio (source);
            return nullptr;
        }
        for (unsigned i = 0; i < in->format->nb_streams; ++i)
            if ((int) i != in->streamIndex)
                in->format->streams[i]->discard = AVDISCARD_ALL;
        in->stream = in->format->streams[in->streamIndex];

        in->decoder = avcodec_alloc_context3 (codec);
        if (in->decoder == nullptr || avcodec_parameters_to_context (in->decoder, in->stream->codecpar) < 0)
        {
            error = "Parlo ran out of memory opening " + quoted (source) + ".";
            return nullptr;
        }
        in->decoder->pkt_timebase = in->stream->time_base; // lets the decoder drop encoder delay and padding
        in->decoder->thread_count = 1;
        if (avcodec_open2 (in->decoder, codec, nullptr) < 0)
        {
            error = "The file " + quoted (source) + " holds audio in a format Parlo cannot decode (" + juce::String (codec->name) + ").";
            return nullptr;
        }
        in->rate = in->decoder->sample_rate > 0 ? in->decoder->sample_rate : in->stream->codecpar->sample_rate;
        in->channels = in->decoder->ch_layout.nb_channels > 0 ? in->decoder->ch_layout.nb_channels : in->stream->codecpar->ch_layout.nb_channels;
        if (in->rate <= 0 || in->channels <= 0)
        {
            error = noAudio (source);
            return nullptr;
        }
        return in;
    }

    /** The length the container states (samples at the file's rate from its start), or -1. */
    int64_t statedLength() const
    {
        if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
            return -1; // a guess from the bit rate, wrong for variable rates
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            return av_rescale_q (stream->duration, stream->time_base, { 1, rate });
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            return av_rescale (format->duration, rate, AV_TIME_BASE);
        return -1;
    }

    /** What probing tells: the stated length, else a guess from the bit rate. */
    int64_t estimatedLength() const
    {
        if (const auto stated = statedLength(); stated > 0)
            return stated;
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            return av_rescale (format->duration, rate, AV_TIME_BASE);
        return 0;
    }

    juce::String formatName() const
    {
        const auto container = juce::String (format->iformat->long_name != nullptr ? format->iformat->long_name : format->iformat->name);
        const auto* descriptor = avcodec_descriptor_get (stream->codecpar->codec_id);
        return container + ", " + juce::String (descriptor != nullptr && descriptor->long_name != nullptr ? descriptor->long_name : avcodec_get_name (stream->codecpar->codec_id));
    }

    /** Elementary streams whose timestamps the demuxer counts from frames, so they say nothing
        about frames that were lost; their damage is measured in bytes instead. */
    bool rawStream() const
    {
        static const char* const names[] = { "mp3", "aac", "ac3", "eac3", "dts", "truehd", "mlp", "flac", "mpc", "mpc8", "amr", "gsm" };
        return std::any_of (std::begin (names), std::end (names), [&] (const char* n) { return std::strcmp (format->iformat->name, n) == 0; });
    }

    static int read (void* opaque, uint8_t* buffer, int bytes)
    {
        auto& in = *static_cast<AvInput*> (opaque);
        const auto n = in.file->readAt (buffer, bytes, in.position);
        if (n < 0)
        {
            in.readFailed = true;
            return AVERROR (EIO);
        }
        if (n == 0)
            return AVERROR_EOF;
        in.position += n;
        return (int) n;
    }

    static int64_t seek (void* opaque, int64_t offset, int whence)
    {
        auto& in = *static_cast<AvInput*> (opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE)
            return in.file->size;
        const int64_t base = whence == SEEK_CUR ? in.position : whence == SEEK_END ? in.file->size : 0;
        if (base + offset < 0)
            return AVERROR (EINVAL);
        return in.position = base + offset;
    }

    std::shared_ptr<const OpenFile> file;
    int64_t position = 0; // bytes
    bool readFailed = false;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVStream* stream = nullptr;
    int streamIndex = -1;
    int rate = 0; // Hz
    int channels = 0;
};

/** Converts a decoded frame to interleaved floats with channels channels (extra channels of the
    frame are dropped, missing ones are silent). */
void toInterleaved (const AVFrame& frame, int channels, std::vector<float>& out)
{
    const int n = frame.nb_samples;
    const int have = frame.ch_layout.nb_channels;
    const auto format = (AVSampleFormat) frame.format;
    const bool planar = av_sample_fmt_is_planar (format) != 0;
    out.assign ((size_t) n * (size_t) channels, 0.0f);
    const auto convert = [&] (auto scale, auto tag)
    {
        using T = decltype (tag);
        for (int c = 0; c < std::min (have, channels); ++c)
        {
            const auto* data = reinterpret_cast<const T*> (frame.extended_data[planar ? c : 0]);
            const int step = planar ? 1 : have;
            const int first = planar ? 0 : c;
            for (int i = 0; i < n; ++i)
                out[(size_t) i * (size_t) channels + (size_t) c] = scale (data[first + i * step]);
        }
    };
    switch (av_get_packed_sample_fmt (format))
    {
        case AV_SAMPLE_FMT_U8: convert ([] (uint8_t x) { return (float) ((int) x - 128) * (1.0f / 128.0f); }, uint8_t {}); break;
        case AV_SAMPLE_FMT_S16: convert ([] (int16_t x) { return (float) x * (1.0f / 32768.0f); }, int16_t {}); break;
        case AV_SAMPLE_FMT_S32: convert ([] (int32_t x) { return (float) x * (1.0f / 2147483648.0f); }, int32_t {}); break;
        case AV_SAMPLE_FMT_S64: convert ([] (int64_t x) { return (float) ((double) x * (1.0 / 9223372036854775808.0)); }, int64_t {}); break;
        case AV_SAMPLE_FMT_FLT: convert ([] (float x) { return x; }, float {}); break;
        case AV_SAMPLE_FMT_DBL: convert ([] (double x) { return (float) x; }, double {}); break;
        default: break; // unknown layouts play as silence
    }
}

/** Decodes the whole stream into writer, placing every frame where its timestamp says so the
    mic stays in time with the others when frames are lost. */
class AvDecode
{
public:
    AvDecode (AvInput& input, StoreWriter& store, DamageLog& damageLog, const std::function<void (double)>& progressCallback)
        : in (input), writer (store), damage (damageLog), progress (progressCallback), raw (input.rawStream())
    {
        damage.rate = in.rate;
        // Timestamps are rounded to the time base: a frame within that (and two samples) of
        // where the previous one ended follows on directly.
        tolerance = 2 + av_rescale_q_rnd (1, in.stream->time_base, { 1, in.rate }, AV_ROUND_UP);
        stated = in.statedLength();
        // MPEG audio decoders start late by their filter bank's delay. ffmpeg drops it (with the
        // encoder's delay) only when a LAME or Xing tag tells it to, which moves the stream's start.
        const auto codec = in.stream->codecpar->codec_id;
        if (std::strcmp (in.format->iformat->name, "mp3") == 0 && (in.stream->start_time == AV_NOPTS_VALUE || in.stream->start_time <= 0))
            delayLeft = codec == AV_CODEC_ID_MP3 ? 529 : codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP1 ? 481 : 0;
    }

    /** False when the store cannot take the audio (the writer tells why). */
    bool run()
    {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
        {
            av_packet_free (&packet);
            av_frame_free (&frame);
            return false;
        }
        int errorsInARow = 0, errors = 0;
        while (! writer.failed() && ! writer.full())
        {
            const int result = av_read_frame (in.format, packet);
            if (result == AVERROR_EOF)
                break;
            if (result < 0)
            {
                // A damaged container may resynchronise; but never try endlessly.
                if (in.readFailed || avio_feof (in.io) || ++errorsInARow > 64 || ++errors > 100000)
                {
                    failedAfterLastFrame = true;
                    break;
                }
                continue;
            }
            errorsInARow = 0;
            if (packet->stream_index == in.streamIndex)
            {
                int sent = avcodec_send_packet (in.decoder, packet);
                if (sent == AVERROR (EAGAIN))
                {
                    // The decoder holds output still: take it, then the packet is accepted.
                    receive (*frame);
                    sent = avcodec_send_packet (in.decoder, packet);
                }
                if (sent < 0 && sent != AVERROR (EAGAIN))
                    packetFailed (*packet);
                else
                {
                    goodBytes += packet->size;
                    ++goodPackets;
                    receive (*frame);
                }
            }
            av_packet_unref (packet);
            report();
        }
        avcodec_send_packet (in.decoder, nullptr);
        receive (*frame);
        av_packet_free (&packet);
        av_frame_free (&frame);
        return ! writer.failed();
    }

    /** How many samples (at the file's rate) the store keeps: decoder padding at the end is
        dropped where the container says where the audio ends. */
    int64_t finalLength() const
    {
        const auto length = writer.inputFrames;
        if (containerEnd > 0 && length > containerEnd && length - containerEnd <= std::max<int64_t> (2 * frameSamples, in.rate / 10))
            return containerEnd;
        return length;
    }

    /** Tells what went wrong: damaged stretches, an early end, broken timing. */
    void tell (std::vector<juce::String>& warnings, int64_t length) const
    {
        const auto& file = in.file->file;
        damage.tell (file, warnings);
        if (brokenTimingAt >= 0)
            warnings.push_back (quoted (file) + " has broken timing at " + clockTime ((double) brokenTimingAt / in.rate) + "; the audio after it follows on directly.");
        if (writer.full())
            warnings.push_back (quoted (file) + " is longer than " + juce::String ((int) maximumHours) + " hours; Parlo reads its first " + juce::String ((int) maximumHours) + " hours.");
        else if (stated > 0 && containerEnd > 0 && length < containerEnd - in.rate / 2)
            warnings.push_back ("The file " + quoted (file) + " ends at " + clockTime ((double) length / in.rate) + ", earlier than its header says ("
                                + clockTime ((double) containerEnd / in.rate) + "); it was probably cut short.");
    }

private:
    void receive (AVFrame& frame)
    {
        while (! writer.failed() && avcodec_receive_frame (in.decoder, &frame) >= 0)
        {
            place (frame);
            av_frame_unref (&frame);
        }
    }

    void packetFailed (const AVPacket& packet)
    {
        if (raw)
        {
            failedBytes += packet.size;
            return;
        }
        failedAfterLastFrame = true;
        if (! haveOrigin && packet.pts != AV_NOPTS_VALUE && (firstFailedPts == AV_NOPTS_VALUE || packet.pts < firstFailedPts))
            firstFailedPts = packet.pts;
    }

    void place (const AVFrame& frame)
    {
        const int64_t n = frame.nb_samples;
        if (n <= 0)
            return;
        frameSamples = std::max (frameSamples, in.decoder->frame_size > 0 ? (int64_t) in.decoder->frame_size : n);
        const auto ts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;

        if (! haveOrigin)
        {
            haveOrigin = true;
            // The first decoded sample is time zero, unless frames before it were lost.
            origin = firstFailedPts != AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE && firstFailedPts < ts ? firstFailedPts : ts;
            if (origin != AV_NOPTS_VALUE && stated > 0 && in.stream->start_time != AV_NOPTS_VALUE)
                containerEnd = av_rescale_q (in.stream->start_time - origin, in.stream->time_base, { 1, in.rate }) + stated;
            else if (stated > 0)
                containerEnd = stated;
        }
        const bool timed = ! raw && ts != AV_NOPTS_VALUE && origin != AV_NOPTS_VALUE;
        const auto at = timed ? av_rescale_q (ts - origin, in.stream->time_base, { 1, in.rate }) : unknown;

        settle (at);
        if (failedBytes > 0 && ! timed)
        {
            // Bytes that did not decode stand for about as many frames as good bytes do.
            const double bytesPerFrame = goodPackets > 0 ? (double) goodBytes / (double) goodPackets : (double) failedBytes;
            const auto lost = std::max<int64_t> (1, std::llround ((double) failedBytes / bytesPerFrame)) * frameSamples;
            failedBytes = 0;
            damage.add (writer.inputFrames, lost);
            writer.pushSilence (lost);
        }
        failedAfterLastFrame = false;
        toInterleaved (frame, in.channels, held);
        const auto late = std::min (delayLeft, n);
        delayLeft -= late;
        held.erase (held.begin(), held.begin() + late * in.channels);
        heldFrames = n - late;
        heldAt = at == unknown ? unknown : at + late;
    }

    /** Places the frame held back. A frame whose timestamp says it lies elsewhere than right
        after the last one is moved only when the next frame agrees: some demuxers (Ogg Vorbis)
        estimate timestamps within a page, off by part of a block and back again. */
    void settle (int64_t nextAt)
    {
        if (heldFrames == 0)
            return;
        const auto n = heldFrames;
        heldFrames = 0;
        const auto written = writer.inputFrames;
        const auto drift = heldAt == unknown ? 0 : heldAt + shift - written;
        const bool confirmed = nextAt != unknown && std::abs ((nextAt + shift - (written + n)) - drift) <= tolerance;
        int64_t skip = 0;
        if (std::abs (drift) > tolerance && confirmed)
        {
            if (drift > 0)
            {
                const bool believable = containerEnd > 0 ? heldAt + shift <= containerEnd + in.rate : drift <= 60 * (int64_t) in.rate;
                if (believable)
                {
                    damage.add (written, drift);
                    writer.pushSilence (drift);
                }
                else
                    brokenTiming (written, drift);
            }
            else if (-drift < n)
                skip = -drift; // a repeat of what is already placed
            else if (-drift > (int64_t) in.rate)
                brokenTiming (written, drift);
            else
                return; // wholly before the end: a duplicate
        }
        writer.push (held.data() + skip * in.channels, n - skip);
    }

    void brokenTiming (int64_t written, int64_t drift)
    {
        shift -= drift;
        containerEnd = 0;
        if (brokenTimingAt < 0)
            brokenTimingAt = written;
    }

    void report()
    {
        if (! progress || in.file->size <= 0)
            return;
        const double done = std::clamp ((double) in.position / (double) in.file->size, 0.0, 1.0);
        if (done >= reported + 0.01)
        {
            reported = done;
            progress (done);
        }
    }

public:
    /** After the last frame: places the one held back, notes damage at the end. */
    void finish()
    {
        settle (unknown);
        if (failedBytes > 0 || failedAfterLastFrame)
            damage.add (writer.inputFrames, -1);
    }

private:
    AvInput& in;
    StoreWriter& writer;
    DamageLog& damage;
    const std::function<void (double)>& progress;
    const bool raw;
    static constexpr int64_t unknown = std::numeric_limits<int64_t>::min();
    std::vector<float> held;    // the last frame decoded, interleaved, placed once the next one is seen
    int64_t heldFrames = 0, heldAt = unknown; // samples; heldAt from the timestamp
    int64_t tolerance = 2;      // samples
    int64_t stated = -1;        // samples the container states, -1 when it does not
    int64_t containerEnd = 0;   // where the container says the audio ends, 0 when unknown
    bool haveOrigin = false;
    int64_t origin = AV_NOPTS_VALUE, firstFailedPts = AV_NOPTS_VALUE; // time base units
    int64_t shift = 0;          // samples, after broken timestamps
    int64_t brokenTimingAt = -1;
    int64_t frameSamples = 0;
    int64_t delayLeft = 0;      // samples of decoder delay still to drop
    int64_t failedBytes = 0, goodBytes = 0, goodPackets = 0;
    bool failedAfterLastFrame = false;
    double reported = 0.0;
};

// ---------------------------------------------------------------------------------------------

struct Opened
{
    std::shared_ptr<OpenFile> file;
    std::unique_ptr<Sndfile> sndfile;                // set when libsndfile reads the file itself
    bool inPlace = false;                            // libsndfile reads it exactly by position
    bool cutShort = false;                           // a FLAC file whose last promised sample is missing
    bool unfinishedHeader = false;                   // a header saying "no audio" before audio (a recording never closed)
    HeaderClaim claim;
    int64_t frames = 0;                              // what libsndfile reads, within the header's data size
};

/** Opens the file and decides which library reads it. */
bool openAny (const juce::File& file, Opened& opened, juce::String& error)
{
    opened.file = openRegularFile (file, error);
    if (opened.file == nullptr)
        return false;
    auto sf = Sndfile::open (opened.file);
    if (sf != nullptr && ! sf->compressedStream() && sf->info.frames <= 0)
    {
        const auto claim = claimedAudioData (*opened.file);
        opened.unfinishedHeader = claim.dataBytes == 0 && claim.dataOffset < opened.file->size;
        if (! opened.unfinishedHeader)
        {
            error = noAudio (file);
            return false;
        }
    }
    if (sf != nullptr && ! sf->compressedStream() && sf->info.frames > 0)
    {
        if (! shapeIsReadable (file, sf->info.channels, sf->info.samplerate, error))
            return false;
        opened.inPlace = sf->exactAccess();
        if (sf->major() == SF_FORMAT_FLAC)
        {
            // On a handle of its own: a failed FLAC seek leaves libsndfile's decoder unusable.
            auto check = Sndfile::open (opened.file);
            if (check == nullptr || ! check->lastSampleReadable())
            {
                opened.cutShort = true;
                opened.inPlace = false;
            }
        }
        opened.claim = claimedAudioData (*opened.file);
        opened.frames = sf->info.frames;
        // libsndfile clamps the header's length to the end of the file; and never more than the
        // header's data chunk holds is audio (what follows it is another chunk or padding).
        if (const auto bytes = sf->bytesPerSample() * sf->info.channels; bytes > 0 && opened.claim.dataBytes >= 0)
            opened.frames = std::min<int64_t> (opened.frames, opened.claim.dataBytes / bytes);
        if (opened.frames <= 0)
        {
            error = noAudio (file);
            return false;
        }
        opened.sndfile = std::move (sf);
    }
    return true;
}

void tellClamped (const Opened& opened, std::vector<juce::String>& warnings)
{
    const auto& claim = opened.claim;
    if (claim.dataOffset < 0 || claim.dataBytes < 0 || claim.dataOffset + claim.dataBytes <= opened.file->size + 1)
        return;
    warnings.push_back ("The header of " + quoted (opened.file->file) + " says it holds more audio than the file does (it was probably cut short); Parlo reads the "
                        + lengthText (opened.frames, opened.sndfile->info.samplerate) + " it holds.");
}

/** libsndfile's frames, in order, into the store (other rates, encodings read only in order, a
    FLAC file cut short). */
bool decodeWithSndfile (Sndfile& sf, int64_t frames, StoreWriter& writer, const std::function<void (double)>& progress, int64_t& framesRead)
{
    const int channels = sf.info.channels;
    const int64_t blockFrames = std::max (1024, (1 << 20) / channels);
    std::vector<float> block ((size_t) (blockFrames * channels));
    double reported = 0.0;
    framesRead = 0;
    while (! writer.failed() && ! writer.full())
    {
        const auto n = sf_readf_float (sf.sf, block.data(), std::min (blockFrames, frames - framesRead));
        if (n <= 0)
            break;
        framesRead += n;
        writer.push (block.data(), n);
        if (progress)
            if (const double done = std::min (1.0, (double) framesRead / (double) frames); done >= reported + 0.01)
                progress (reported = done);
    }
    return ! writer.failed();
}

std::shared_ptr<AudioFile> makeAudio (const juce::File& file, std::shared_ptr<const AudioFile::Samples> samples, double sessionRate, int channels, int64_t length,
                                      double fileRate, const juce::String& formatName, bool inPlace)
{
    auto audio = std::make_shared<AudioFile> (file, std::move (samples));
    audio->sampleRate = sessionRate;
    audio->numChannels = channels;
    audio->numSamples = length;
    audio->fileSampleRate = fileRate;
    audio->resampled = fileRate != sessionRate;
    audio->readInPlace = inPlace;
    audio->formatName = formatName;
    return audio;
}
} // namespace

// ---------------------------------------------------------------------------------------------

AudioFile::AudioFile (juce::File sourceFile, std::shared_ptr<const Samples> samplesToRead)
    : file (std::move (sourceFile)), samples (std::move (samplesToRead))
{
    name = file.getFileName().toStdString();
}

std::unique_ptr<HostAudioReader> AudioFile::createReader() const
{
    return samples != nullptr ? samples->createReader() : nullptr;
}

bool probeAudioFile (const juce::File& file, AudioFileInfo& info, juce::String& error)
{
    Opened opened;
    if (! openAny (file, opened, error))
        return false;
    if (opened.sndfile != nullptr)
    {
        info.sampleRate = opened.sndfile->info.samplerate;
        info.numChannels = opened.sndfile->info.channels;
        info.numSamples = opened.frames;
        info.formatName = opened.sndfile->formatName();
        info.readInPlace = opened.inPlace;
        return true;
    }
    auto in = AvInput::open (opened.file, error);
    if (in == nullptr)
        return false;
    if (! shapeIsReadable (file, in->channels, in->rate, error))
        return false;
    info.sampleRate = in->rate;
    info.numChannels = in->channels;
    info.numSamples = in->estimatedLength();
    info.formatName = in->formatName();
    info.readInPlace = false;
    return true;
}

std::shared_ptr<AudioFile> openAudioFile (const juce::File& file, double sessionRate, std::vector<juce::String>& warnings, juce::String& error,
                                          const std::function<void (double)>& progress)
{
    if (! rateIsPlayable (sessionRate))
    {
        error = "Parlo cannot read " + quoted (file) + " at " + hertz (sessionRate) + ": a session's sample rate must lie between " + hertz (minimumSampleRate)
                + " and " + hertz (maximumSampleRate) + ".";
        return nullptr;
    }
    Opened opened;
    if (! openAny (file, opened, error))
        return nullptr;
    std::vector<juce::String> notes; // handed over only when the file opens

    if (opened.sndfile != nullptr && opened.inPlace && (double) opened.sndfile->info.samplerate == sessionRate)
    {
        tellClamped (opened, notes);
        const auto& info = opened.sndfile->info;
        auto samples = std::make_shared<InPlaceSamples> (opened.file, info.channels, opened.frames);
        auto audio = makeAudio (file, samples, sessionRate, info.channels, opened.frames, info.samplerate, opened.sndfile->formatName(), true);
        warnings.insert (warnings.end(), notes.begin(), notes.end());
        return audio;
    }

    // Encodings libsndfile reads only in order (ADPCM, GSM, ...) go to ffmpeg first, whose
    // decoders mark damage by timestamps; libsndfile remains for what ffmpeg cannot open.
    std::unique_ptr<AvInput> av;
    if (opened.sndfile == nullptr || (! opened.inPlace && ! opened.cutShort))
    {
        juce::String avError;
        av = AvInput::open (opened.file, avError);
        if (av == nullptr && opened.sndfile == nullptr)
        {
            error = opened.unfinishedHeader ? noAudio (file) : avError;
            return nullptr;
        }
    }

    if (av == nullptr)
    {
        auto& sf = *opened.sndfile;
        const double fileRate = sf.info.samplerate;
        const int channels = sf.info.channels;
        StoreWriter writer (file, channels, fileRate, sessionRate, (double) opened.frames / fileRate);
        if (! writer.start (error))
            return nullptr;
        int64_t framesRead = 0;
        if (! decodeWithSndfile (sf, opened.frames, writer, progress, framesRead) || ! writer.finish (writer.inputFrames))
        {
            error = writer.failure();
            return nullptr;
        }
        if (framesRead == 0)
        {
            error = noAudio (file);
            return nullptr;
        }
        tellClamped (opened, notes);
        if (framesRead < opened.frames && ! writer.full())
            notes.push_back ("The file " + quoted (file) + " ends at " + clockTime ((double) framesRead / fileRate) + ", earlier than its header says ("
                             + clockTime ((double) opened.frames / fileRate) + "); it was probably cut short.");
        if (writer.full())
            notes.push_back (quoted (file) + " is longer than " + juce::String ((int) maximumHours) + " hours; Parlo reads its first " + juce::String ((int) maximumHours) + " hours.");
        auto samples = std::make_shared<StoreSamples> (writer.store, writer.length);
        auto audio = makeAudio (file, samples, sessionRate, channels, writer.length, fileRate, sf.formatName(), false);
        warnings.insert (warnings.end(), notes.begin(), notes.end());
        return audio;
    }

    if (! shapeIsReadable (file, av->channels, av->rate, error))
        return nullptr;
    StoreWriter writer (file, av->channels, av->rate, sessionRate, (double) av->estimatedLength() / av->rate);
    if (! writer.start (error))
        return nullptr;
    DamageLog damage;
    AvDecode decode (*av, writer, damage, progress);
    const bool decoded = decode.run();
    decode.finish();
    const auto length = decode.finalLength();
    if (! decoded || ! writer.finish (length))
    {
        error = writer.failure();
        return nullptr;
    }
    if (av->readFailed && length == 0)
    {
        error = cannotRead (file, EIO);
        return nullptr;
    }
    if (length == 0)
    {
        error = damage.stretches.empty() ? noAudio (file) : "The file " + quoted (file) + " is damaged: none of its audio can be decoded.";
        return nullptr;
    }
    if (opened.unfinishedHeader)
        notes.push_back ("The header of " + quoted (file) + " was never finished (the recording may have been interrupted); Parlo reads the "
                         + lengthText (length, av->rate) + " it holds.");
    decode.tell (notes, length);
    auto samples = std::make_shared<StoreSamples> (writer.store, writer.length);
    auto audio = makeAudio (file, samples, sessionRate, av->channels, writer.length, av->rate, av->formatName(), false);
    warnings.insert (warnings.end(), notes.begin(), notes.end());
    return audio;
}
} // namespace parlohost
