#include "app/OutputWriter.h"

#include "app/BlockQueue.h"
#include "app/FileChecks.h"
#include "app/OutputTransaction.h"

#include "base/Numbers.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <lame/lame.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parloapp
{
// What went wrong first, shared by the writer, its stream (which the JUCE writer owns and
// deletes) and the encoding thread.
struct WriterStatus
{
    void set (const std::string& sentence)
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (! failed.load())
            text = sentence;
        failed = true;
    }

    std::string get() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return text;
    }

    std::atomic<bool> failed { false };
    mutable std::mutex mutex;
    std::string text;
};

namespace
{
std::string quoted (const juce::File& f)
{
    return (juce::String ("'") + f.getFullPathName() + "'").toStdString();
}

std::string writeFailure (const juce::File& target, int errnoValue)
{
    return "Writing " + quoted (target) + " failed: " + std::strerror (errnoValue) + ".";
}

// At most this much per system call. Linux gives a large write large pages in the file cache,
// and finding those costs far more than the copy wherever free memory is scattered or has to be
// taken from a virtual machine's host: 2 GB written 1 MiB at a time cost 3.6-4 s of the
// kernel's time on our build machine, 64 KiB at a time 0.4 s.
constexpr size_t largestWrite = 1 << 16;

bool writeAll (int fd, const char* data, size_t size, int& errnoValue)
{
    while (size > 0)
    {
        const auto done = ::write (fd, data, std::min (size, largestWrite));
        if (done < 0)
        {
            if (errno == EINTR)
                continue;
            errnoValue = errno;
            return false;
        }
        data += done;
        size -= (size_t) done;
    }
    return true;
}

// A buffered stream on a descriptor the writer owns (so the writer can fsync it after the
// JUCE writer, which owns this stream, is gone). Every failure goes to the status.
class FdStream final : public juce::OutputStream
{
public:
    FdStream (int descriptor, std::shared_ptr<WriterStatus> s, juce::File target)
        : fd (descriptor), status (std::move (s)), finalFile (std::move (target)), buffer (bufferBytes)
    {
    }

    ~FdStream() override { flush(); }

    void flush() override
    {
        if (used == 0)
            return;
        int e = 0;
        if (! status->failed && ! writeAll (fd, buffer.data(), used, e))
            status->set (writeFailure (finalFile, e));
        filePosition += (juce::int64) used;
        used = 0;
        startWriteback();
    }

    bool setPosition (juce::int64 newPosition) override
    {
        flush();
        if (status->failed)
            return false;
        if (::lseek (fd, (off_t) newPosition, SEEK_SET) < 0)
        {
            status->set (writeFailure (finalFile, errno));
            return false;
        }
        filePosition = newPosition;
        return true;
    }

    juce::int64 getPosition() override { return filePosition + (juce::int64) used; }

    bool write (const void* data, size_t numBytes) override
    {
        if (status->failed)
            return false;
        auto* bytes = static_cast<const char*> (data);
        if (used + numBytes > buffer.size() || numBytes >= directBytes)
        {
            // Large writes (a writer's whole block) go straight to the file: copying them
            // through the buffer first would cost as much as the write.
            flush();
            if (numBytes >= directBytes)
            {
                int e = 0;
                if (! writeAll (fd, bytes, numBytes, e))
                {
                    status->set (writeFailure (finalFile, e));
                    return false;
                }
                filePosition += (juce::int64) numBytes;
                startWriteback();
                return true;
            }
        }
        std::memcpy (buffer.data() + used, bytes, numBytes);
        used += numBytes;
        return ! status->failed;
    }

private:
    static constexpr size_t bufferBytes = largestWrite, directBytes = largestWrite;

    // What is written goes to the disk while the run goes on, so the sync before the files are put
    // in place waits for little (2 GB of tracks took 1.3 s to sync at the end). It only starts the
    // disk's work, never waits for it; the bytes are the same.
    static constexpr juce::int64 writebackBytes = 8 << 20;

    void startWriteback() noexcept
    {
        if (filePosition - writtenBack < writebackBytes)
            return;
        ::sync_file_range (fd, (off64_t) writtenBack, (off64_t) (filePosition - writtenBack), SYNC_FILE_RANGE_WRITE);
        writtenBack = filePosition;
    }

    int fd;
    std::shared_ptr<WriterStatus> status;
    juce::File finalFile;
    std::vector<char> buffer;
    size_t used = 0;
    juce::int64 filePosition = 0;
    juce::int64 writtenBack = 0; // bytes before this were handed to the disk
};

const int mpeg1Kbps[] = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
const int mpeg2Kbps[] = { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
const int mpeg25Kbps[] = { 8, 16, 24, 32, 40, 48, 56, 64 };

/** The bit rates of MPEG audio at mp3Rate. */
std::vector<int> standardBitratesAt (int mp3Rate)
{
    if (mp3Rate >= 32000)
        return { std::begin (mpeg1Kbps), std::end (mpeg1Kbps) };
    if (mp3Rate >= 16000)
        return { std::begin (mpeg2Kbps), std::end (mpeg2Kbps) };
    if (mp3Rate >= 8000)
        return { std::begin (mpeg25Kbps), std::end (mpeg25Kbps) };
    return {};
}

/** lame writes the info tag into a first frame of the stream's own bit rate and leaves it out
    (and with it the encoder delay and padding) when the frame cannot hold the frame header, the
    side information and the tag's 156 bytes, as at 32 to 56 kbit/s at 48 kHz. */
bool infoTagFits (int kbps, int mp3Rate, int numChannels)
{
    const bool mpeg1 = mp3Rate >= 32000;
    const int frameBytes = (mpeg1 ? 144000 : 72000) * kbps / mp3Rate;
    const int headerAndSideInfo = mpeg1 ? (numChannels == 1 ? 21 : 36) : (numChannels == 1 ? 13 : 21);
    return frameBytes >= headerAndSideInfo + 156;
}

/** The bit rates an MP3 at mp3Rate can have with its info tag. */
std::vector<int> bitratesAt (int mp3Rate, int numChannels)
{
    auto rates = standardBitratesAt (mp3Rate);
    rates.erase (std::remove_if (rates.begin(), rates.end(), [&] (int kbps) { return ! infoTagFits (kbps, mp3Rate, numChannels); }),
                 rates.end());
    return rates;
}

std::string listOf (const std::vector<int>& values)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : (i + 1 == values.size() ? " or " : ", ")) + std::to_string (values[i]);
    return text;
}
} // namespace

//==============================================================================
bool parseSampleFormat (const std::string& text, SampleFormat& format, std::string& error)
{
    if (text == "16")
        format = SampleFormat::pcm16;
    else if (text == "24")
        format = SampleFormat::pcm24;
    else if (text == "float")
        format = SampleFormat::float32;
    else if (text == "flac")
        format = SampleFormat::flac24;
    else
    {
        error = "The option --format takes 16, 24, float or flac, not '" + text + "'.";
        return false;
    }
    return true;
}

const char* fileExtension (SampleFormat format)
{
    switch (format)
    {
        case SampleFormat::flac24: return ".flac";
        case SampleFormat::mp3: return ".mp3";
        default: return ".wav";
    }
}

bool parseMp3Bitrate (const std::string& text, int& kbps, std::string& error)
{
    const auto value = lilt::parseNumber (juce::String (text));
    const auto found = value ? std::find (std::begin (mp3BitratesKbps), std::end (mp3BitratesKbps), (int) *value) : std::end (mp3BitratesKbps);
    if (found == std::end (mp3BitratesKbps) || (double) *found != *value)
    {
        error = "The option --bitrate takes an MP3 bit rate in kbit/s (" + listOf ({ std::begin (mp3BitratesKbps), std::end (mp3BitratesKbps) })
                + "), not '" + text + "'.";
        return false;
    }
    kbps = *found;
    return true;
}

int mp3SampleRateFor (double sampleRate)
{
    static const int rates[] = { 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000 };
    for (int r : rates)
        if (sampleRate >= (double) r - 0.5)
            return r;
    return 0;
}

int defaultMp3BitrateKbps (double sampleRate, int numChannels)
{
    const auto allowed = bitratesAt (mp3SampleRateFor (sampleRate), numChannels);
    const int wanted = numChannels >= 2 ? 192 : 128;
    return allowed.empty() ? wanted : std::min (wanted, allowed.back());
}

std::string mp3BitrateError (int kbps, double sampleRate, int numChannels)
{
    if (numChannels < 1 || numChannels > 2)
        return "An MP3 holds one or two channels; the mix has " + std::to_string (numChannels) + ".";
    const int rate = mp3SampleRateFor (sampleRate);
    if (rate == 0)
        return "An MP3 needs a sample rate of 8000 Hz or more; the mix is at " + juce::String (sampleRate).toStdString() + " Hz.";
    if (kbps == 0)
        return {};
    const auto allowed = bitratesAt (rate, numChannels);
    if (std::find (allowed.begin(), allowed.end(), kbps) != allowed.end())
        return {};
    const auto standard = standardBitratesAt (rate);
    const bool noRoomForTag = std::find (standard.begin(), standard.end(), kbps) != standard.end();
    return std::string (numChannels == 1 ? "A mono" : "A stereo") + " MP3 at " + std::to_string (rate) + " Hz takes " + listOf (allowed)
           + " kbit/s, not " + std::to_string (kbps)
           + (noRoomForTag ? "; below " + std::to_string (allowed.front()) + " its first frame has no room for the tag that gives players its exact length."
                           : ".");
}

//==============================================================================
struct OutputEncoder
{
    virtual ~OutputEncoder() = default;
    virtual void write (const float* const* channels, int numSamples) = 0;
    virtual void finish() = 0;
};

namespace
{
// WAV and FLAC through JUCE's writers. Integer formats are quantised here (JUCE's own float to
// integer conversion truncates and has no dither); JUCE takes them left-justified in 32 bits.
class JuceEncoder final : public OutputEncoder
{
public:
    JuceEncoder (std::unique_ptr<juce::AudioFormatWriter> w, SampleFormat f, int numChannels, std::shared_ptr<WriterStatus> s,
                 const juce::File& target)
        : writer (std::move (w)), format (f), status (std::move (s)), finalFile (target),
          scratch (f == SampleFormat::float32 ? 0 : (size_t) numChannels * chunk), pointers ((size_t) numChannels + 1, nullptr)
    {
        // The same file gets the same dither (runs can be compared byte for byte); two files
        // get different dither, so tracks summed later do not add theirs up in step.
        const auto seed = (uint32_t) target.getFileName().hashCode();
        for (uint32_t k = 0; k < 4; ++k)
            dither[k] = (seed ^ (0x9e3779b9u * (k + 1))) | 1u;
        if (! scratch.empty())
            for (int c = 0; c < numChannels; ++c)
                pointers[(size_t) c] = scratch.data() + (size_t) c * chunk;
    }

    void write (const float* const* channels, int numSamples) override
    {
        if (format == SampleFormat::float32)
        {
            if (! writer->writeFromFloatArrays (channels, (int) pointers.size() - 1, numSamples))
                failed();
            return;
        }
        for (int done = 0; done < numSamples && ! status->failed; done += chunk)
        {
            const int n = std::min (chunk, numSamples - done);
            for (size_t c = 0; c + 1 < pointers.size(); ++c)
            {
                if (format == SampleFormat::pcm16)
                    quantise16 (channels[c] + done, pointers[c], n);
                else
                    quantise24 (channels[c] + done, pointers[c], n);
            }
            if (! writer->write (const_cast<const int**> (pointers.data()), n))
                failed();
        }
    }

    void finish() override
    {
        writer.reset(); // writes the header (WAV) or the last frames and the stream info (FLAC)
    }

private:
    static constexpr int chunk = 8192;

    void failed()
    {
        // The stream has recorded why when it was the disk (the first reason stays); otherwise
        // it was the encoder.
        status->set ("Writing " + quoted (finalFile) + " failed: the encoder stopped.");
    }

    // Round to the nearest of 2^23 steps per unit, clipped; NaN becomes silence. By hand in
    // SSE2: without -ffast-math the compiler rounds one sample at a time through a call.
    static void quantise24 (const float* in, int* out, int n)
    {
        int i = 0;
#if defined(__SSE2__)
        const __m128 scale = _mm_set1_ps (8388608.0f), lo = _mm_set1_ps (-8388608.0f), hi = _mm_set1_ps (8388607.0f);
        for (; i + 4 <= n; i += 4)
        {
            __m128 v = _mm_loadu_ps (in + i);
            v = _mm_and_ps (v, _mm_cmpord_ps (v, v));
            v = _mm_min_ps (_mm_max_ps (_mm_mul_ps (v, scale), lo), hi);
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + i), _mm_slli_epi32 (_mm_cvtps_epi32 (v), 8));
        }
#endif
        for (; i < n; ++i)
        {
            float v = in[i] == in[i] ? in[i] * 8388608.0f : 0.0f;
            v = std::clamp (v, -8388608.0f, 8388607.0f);
            out[i] = (int) std::lrint (v) * 256;
        }
    }

    // TPDF dither: the sum of two independent uniform values of one step each, so the
    // quantisation error is independent of the signal (no distortion on fades to silence).
    // Four xorshift generators side by side, one per SSE lane.
    void quantise16 (const float* in, int* out, int n)
    {
        int i = 0;
#if defined(__SSE2__)
        __m128i r = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (dither));
        const __m128 scale = _mm_set1_ps (32768.0f), lo = _mm_set1_ps (-32768.0f), hi = _mm_set1_ps (32767.0f), step = _mm_set1_ps (1.0f / 65536.0f);
        const __m128i low16 = _mm_set1_epi32 (0xffff), offset = _mm_set1_epi32 (65535);
        for (; i + 4 <= n; i += 4)
        {
            r = _mm_xor_si128 (r, _mm_slli_epi32 (r, 13));
            r = _mm_xor_si128 (r, _mm_srli_epi32 (r, 17));
            r = _mm_xor_si128 (r, _mm_slli_epi32 (r, 5));
            const __m128i sum = _mm_sub_epi32 (_mm_add_epi32 (_mm_and_si128 (r, low16), _mm_srli_epi32 (r, 16)), offset);
            __m128 v = _mm_loadu_ps (in + i);
            v = _mm_and_ps (v, _mm_cmpord_ps (v, v));
            v = _mm_add_ps (_mm_mul_ps (v, scale), _mm_mul_ps (_mm_cvtepi32_ps (sum), step));
            v = _mm_min_ps (_mm_max_ps (v, lo), hi);
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + i), _mm_slli_epi32 (_mm_cvtps_epi32 (v), 16));
        }
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (dither), r);
#endif
        uint32_t& s = dither[0];
        for (; i < n; ++i)
        {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            const float d = (float) ((int) (s & 0xffffu) + (int) (s >> 16) - 65535) * (1.0f / 65536.0f);
            float v = in[i] == in[i] ? in[i] * 32768.0f + d : 0.0f;
            v = std::clamp (v, -32768.0f, 32767.0f);
            out[i] = (int) std::lrint (v) * 65536;
        }
    }

    std::unique_ptr<juce::AudioFormatWriter> writer;
    SampleFormat format;
    std::shared_ptr<WriterStatus> status;
    juce::File finalFile;
    std::vector<int> scratch;
    std::vector<int*> pointers; // one per channel, then nullptr as JUCE's writers expect
    uint32_t dither[4] = { 1, 2, 3, 4 }; // xorshift states, never 0
};

// MP3 through libmp3lame at a constant bit rate. lame reserves the first frame for the LAME
// info tag (encoder delay and padding); finish() writes the tag over it, so decoders that read
// it (ffmpeg, most players) trim both and give back the length that went in.
class Mp3Encoder final : public OutputEncoder
{
public:
    Mp3Encoder (std::unique_ptr<FdStream> out, double sampleRate, int numChannels, int kbps, std::shared_ptr<WriterStatus> s,
                const juce::File& target)
        : stream (std::move (out)), status (std::move (s)), finalFile (target), stereo (numChannels == 2)
    {
        // lame's presets scale the input down (by 0.95 at 128 kbit/s and under), which would
        // leave the MP3 0.45 LU under the mix; a second set-up asks for the inverse, so the MP3
        // has the mix's loudness (its peaks keep the --true-peak room the limiter left).
        float scale = 1.0f;
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            if (lame != nullptr)
                lame_close (lame);
            lame = lame_init();
            if (lame == nullptr)
            {
                status->set ("Writing " + quoted (finalFile) + " failed: the MP3 encoder could not be started.");
                return;
            }
            lame_set_in_samplerate (lame, (int) std::lround (sampleRate));
            lame_set_out_samplerate (lame, mp3SampleRateFor (sampleRate));
            lame_set_num_channels (lame, numChannels);
            lame_set_mode (lame, stereo ? JOINT_STEREO : MONO);
            lame_set_VBR (lame, vbr_off);
            lame_set_brate (lame, kbps);
            lame_set_quality (lame, 5); // lame's "good speed, good quality"; speech at 128 kbit/s gains nothing from slower ones
            lame_set_bWriteVbrTag (lame, 1);
            lame_set_write_id3tag_automatic (lame, 0);
            lame_set_scale (lame, 1.0f / scale);
            if (lame_init_params (lame) < 0)
            {
                status->set ("Writing " + quoted (finalFile) + " failed: the MP3 encoder refused " + std::to_string (kbps) + " kbit/s at "
                             + juce::String (sampleRate).toStdString() + " Hz.");
                return;
            }
            scale = lame_get_scale (lame);
            if (std::abs (scale - 1.0f) < 1e-4f)
                break;
        }
        bytes.resize ((size_t) (1.25 * chunk) + 7200);
    }

    ~Mp3Encoder() override
    {
        if (lame != nullptr)
            lame_close (lame);
    }

    void write (const float* const* channels, int numSamples) override
    {
        for (int done = 0; done < numSamples && ! status->failed; done += chunk)
        {
            const int n = std::min (chunk, numSamples - done);
            const int made = lame_encode_buffer_ieee_float (lame, channels[0] + done, (stereo ? channels[1] : channels[0]) + done, n,
                                                            bytes.data(), (int) bytes.size());
            put (made);
        }
    }

    void finish() override
    {
        if (! status->failed)
            put (lame_encode_flush (lame, bytes.data(), (int) bytes.size()));
        if (! status->failed)
        {
            const size_t tagBytes = lame_get_lametag_frame (lame, bytes.data(), bytes.size());
            if (tagBytes == 0 || tagBytes > bytes.size())
                status->set ("Writing " + quoted (finalFile) + " failed: the MP3 encoder gave no info tag.");
            else if (stream->setPosition (0))
                stream->write (bytes.data(), tagBytes);
        }
        stream.reset();
    }

private:
    static constexpr int chunk = 8192;

    void put (int made)
    {
        if (made < 0)
            status->set ("Writing " + quoted (finalFile) + " failed: the MP3 encoder stopped (lame error " + std::to_string (made) + ").");
        else if (made > 0)
            stream->write (bytes.data(), (size_t) made);
    }

    std::unique_ptr<FdStream> stream;
    std::shared_ptr<WriterStatus> status;
    juce::File finalFile;
    lame_t lame = nullptr;
    bool stereo;
    std::vector<unsigned char> bytes;
};
} // namespace

//==============================================================================
OutputWriter::OutputWriter (const juce::File& target, double sampleRate, int numChannels, OutputFormat format)
    : finalFile (target), channels (numChannels), status (std::make_shared<WriterStatus>())
{
    if (format.sample == SampleFormat::mp3)
    {
        const auto problem = mp3BitrateError (format.bitrateKbps, sampleRate, numChannels);
        if (! problem.empty())
        {
            status->set (problem);
            return;
        }
    }
    if (numChannels < 1 || sampleRate <= 0.0)
    {
        status->set (quoted (target) + " cannot be written: it would have no channels or no sample rate.");
        return;
    }

    // A name of our own beside the target: same folder, so the final rename stays on one file
    // system; pid and a random part, so another run writing the same target keeps its own.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt)
    {
        tempFile = temporaryBeside (target);
        registerTemporary (tempFile); // before it exists: a signal never leaves it behind
        fd = ::open (tempFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int openError = errno;
        if (fd < 0)
            forgetTemporary (tempFile);
        errno = openError;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
    {
        status->set (quoted (target) + " cannot be written: " + std::strerror (errno) + ".");
        tempFile = juce::File();
        return;
    }

    auto stream = std::make_unique<FdStream> (fd, status, finalFile);
    if (format.sample == SampleFormat::mp3)
    {
        const int kbps = format.bitrateKbps != 0 ? format.bitrateKbps : defaultMp3BitrateKbps (sampleRate, numChannels);
        encoder = std::make_unique<Mp3Encoder> (std::move (stream), sampleRate, numChannels, kbps, status, finalFile);
    }
    else
    {
        std::unique_ptr<juce::AudioFormat> container;
        int bits = 24, quality = 0;
        if (format.sample == SampleFormat::flac24)
        {
            container = std::make_unique<juce::FlacAudioFormat>();
            quality = 5;
        }
        else
        {
            container = std::make_unique<juce::WavAudioFormat>();
            bits = format.sample == SampleFormat::pcm16 ? 16 : format.sample == SampleFormat::float32 ? 32 : 24;
        }
        std::unique_ptr<juce::AudioFormatWriter> writer (container->createWriterFor (stream.get(), sampleRate, (unsigned) numChannels, bits, {}, quality));
        if (writer == nullptr)
        {
            status->set (quoted (target) + " cannot be written: " + container->getFormatName().toStdString() + " does not take "
                         + std::to_string (numChannels) + " channels at " + juce::String (sampleRate).toStdString() + " Hz.");
            return;
        }
        stream.release(); // the writer owns it now
        encoder = std::make_unique<JuceEncoder> (std::move (writer), format.sample, numChannels, status, finalFile);
    }
    if (! status->failed)
        // Every file encodes and writes on a thread of its own (the renderers keep the cores busy
        // while a file is converted and copied to the kernel); a failed write stops the encoding.
        background = std::make_unique<BlockQueue> (numChannels, 8, 16384, [this] (const float* const* data, int n)
        {
            if (! status->failed)
                encoder->write (data, n);
        });
}

OutputWriter::~OutputWriter()
{
    if (background != nullptr)
        background->stop (true);
    background.reset();
    encoder.reset();
    if (fd >= 0)
        ::close (fd);
    if (! committed && tempFile != juce::File())
    {
        ::unlink (tempFile.getFullPathName().toRawUTF8());
        forgetTemporary (tempFile);
    }
}

bool OutputWriter::ok() const
{
    return ! status->failed;
}

std::string OutputWriter::error() const
{
    return status->failed ? status->get() : std::string();
}

void OutputWriter::write (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    jassert (buffer.getNumChannels() >= channels && numSamples <= buffer.getNumSamples());
    write (buffer.getArrayOfReadPointers(), numSamples);
}

void OutputWriter::write (const float* const* data, int numSamples)
{
    jassert (! finished);
    if (finished || status->failed || encoder == nullptr || numSamples <= 0)
        return;
    written += numSamples;
    if (background != nullptr)
        background->push (data, numSamples);
    else
        encoder->write (data, numSamples);
}

bool OutputWriter::finish()
{
    if (! finished)
    {
        finished = true;
        if (background != nullptr)
            background->stop (false);
        background.reset();
        if (encoder != nullptr)
            encoder->finish();
        encoder.reset();
    }
    return ok();
}

bool OutputWriter::syncToDisk()
{
    if (! ok())
        return false;
    if (::fsync (fd) != 0)
    {
        status->set (writeFailure (finalFile, errno));
        return false;
    }
    return true;
}

void OutputWriter::handedOver()
{
    committed = true;
    forgetTemporary (tempFile);
}

bool OutputWriter::commit()
{
    OutputTransaction transaction;
    juce::String error;
    if (transaction.add (*this, error) && transaction.commit (error))
        return true;
    if (ok())
        status->set (error.toStdString());
    return false;
}
} // namespace parloapp
