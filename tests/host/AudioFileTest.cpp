/*
 * Checks how audio files are probed, opened and read back, using files the tests make themselves
 * with JUCE, with ffmpeg or byte by byte. A fixture gives each test its own temporary folder, and
 * its helpers write files there and open them, keeping the audio, warnings and error together.
 * Most tests then read samples through a reader and compare them with a test signal computed from
 * time alone: exactly where a file is read in place, by lag and signal-to-noise ratio where it was
 * decoded from a lossy codec. Damage is made by cutting or overwriting bytes of good files. The
 * last two tests run part of their work in a child process, because they need it to die or to live
 * under a file size limit.
 */
#include "host/AudioFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace
{
bool haveFfmpeg()
{
    // The shell runs once per process; later calls reuse the stored answer.
    static const bool have = std::system ("command -v ffmpeg >/dev/null 2>&1") == 0;
    return have;
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in: inside
// a helper it would leave the helper and the test would run on.
#define SKIP_WITHOUT_FFMPEG()                           \
    if (! haveFfmpeg())                                 \
    GTEST_SKIP() << "ffmpeg is not on PATH"

// A quote inside the path closes the quoted string, adds an escaped quote and opens the string
// again, so it's.wav becomes 'it'\''s.wav' and reaches the shell as one word.
juce::String shellQuoted (const juce::File& f) { return "'" + f.getFullPathName().replace ("'", "'\\''") + "'"; }

/** The test signal at any rate, so a file at one rate can be checked against the signal at
    another: two tones per channel and a windowed chirp every 0.37 s, whose sharp correlation
    peak shows how a decode lines up. Band-limited below 6 kHz; peaks stay under 0.8. */
float signalAt (int channel, double t)
{
    // The value depends on the channel and the time alone, so a signal made at 44.1 kHz and one
    // made at 48 kHz are samples of the same curve and need no resampler to be compared.
    const double pi = juce::MathConstants<double>::pi;
    const double f1 = channel == 0 ? 440.0 : 554.37, f2 = channel == 0 ? 1234.5 : 987.77;
    double x = 0.25 * std::sin (2 * pi * f1 * t) + 0.15 * std::sin (2 * pi * f2 * t);
    const double period = 0.37, burst = 0.04;
    // Channel 1 runs 0.11 s ahead in the burst cycle, so its chirps fall at other times than
    // channel 0's and the two channels cannot be taken for each other.
    const double u = std::fmod (t + 0.11 * channel, period);
    if (u < burst)
    {
        // The window is zero at both ends of the 40 ms burst, so the chirp starts and stops
        // without a click that would widen the spectrum. The phase below sweeps from 300 Hz at u =
        // 0 to 5000 Hz at u = 0.04. The tones add up to at most 0.25 + 0.15 and the chirp to 0.4,
        // which bounds the sum at 0.8.
        const double window = 0.5 - 0.5 * std::cos (2 * pi * u / burst);
        x += 0.4 * window * std::sin (2 * pi * (300.0 * u + 0.5 * (5000.0 - 300.0) / burst * u * u));
    }
    return (float) x;
}

/** Interleaved samples of the test signal. */
std::vector<float> testSignal (int channels, int64_t frames, double rate)
{
    std::vector<float> x ((size_t) (frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            x[(size_t) (i * channels + c)] = signalAt (c, (double) i / rate);
    return x;
}

class AudioFileTest : public ::testing::Test
{
protected:
    // A new folder for each test lets tests reuse names such as a.wav without meeting each other's
    // files.
    void SetUp() override
    {
        folder = parlotest::newTempFolder ("parlo-audiofile");
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File at (const juce::String& name) const { return folder.getChildFile (name); }

    static bool ffmpeg (const juce::String& arguments)
    {
        // The string goes through the shell, so paths in the arguments must have passed
        // shellQuoted. -nostdin keeps ffmpeg from reading the test's input, and -y overwrites an
        // existing output instead of asking.
        return std::system (("ffmpeg -nostdin -v error -y " + arguments).toRawUTF8()) == 0;
    }

    /** Raw bytes, written as they are. */
    juce::File writeBytes (const juce::String& name, const void* data, size_t size) const
    {
        auto f = at (name);
        f.replaceWithData (data, size);
        return f;
    }

    /** Encodes interleaved floats with ffmpeg (output arguments and a file name). */
    juce::File encode (const std::vector<float>& x, int channels, double rate, const juce::String& name, const juce::String& codec) const
    {
        // Each call overwrites the same raw file. That works because ffmpeg has finished before
        // encode returns, but the raw source of an earlier call is gone.
        const auto raw = writeBytes ("source.f32", x.data(), x.size() * sizeof (float));
        const auto out = at (name);
        // A failed encode is recorded without stopping, since a function that returns a value
        // cannot use ASSERT. The caller's own checks on the opened file then end the test.
        EXPECT_TRUE (ffmpeg ("-f f32le -ar " + juce::String ((int) rate) + " -ac " + juce::String (channels) + " -i " + shellQuoted (raw) + " " + codec + " "
                             + shellQuoted (out)));
        return out;
    }

    /** An 8-bit PCM WAV of ten frames with any number of channels, written byte by byte (no
        writer takes 65535 channels). */
    juce::File writeWideWav (const juce::String& name, int channels) const
    {
        juce::MemoryOutputStream out;
        // One byte per sample, so ten frames take 10 * channels bytes: 3000 for 300 channels.
        const auto dataBytes = (uint32_t) (10 * channels);
        out.write ("RIFF", 4);
        // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the fmt chunk with its
        // header, 8 of the data chunk's header, and the samples. For 300 channels that is 3036.
        out.writeInt ((int) (4 + 24 + 8 + dataBytes));
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        out.writeShort (1); // PCM
        // Going through uint16_t keeps the bit pattern: 65535 is written as FF FF, although a
        // signed short cannot hold that value.
        out.writeShort ((short) (uint16_t) channels);
        out.writeInt (48000);
        // 48000 * 65535 is 3145680000, past the largest signed int but within 32 unsigned bits,
        // hence the unsigned multiplication before the cast.
        out.writeInt ((int) (48000u * (uint32_t) channels)); // bytes per second, a 32-bit field that 65535 channels fill
        out.writeShort ((short) (uint16_t) channels); // bytes per frame
        out.writeShort (8);
        out.write ("data", 4);
        out.writeInt ((int) dataBytes);
        // 8-bit WAV samples are unsigned, so 0x80 is the zero level and the file holds silence.
        for (uint32_t i = 0; i < dataBytes; ++i)
            out.writeByte ((char) 0x80);
        return writeBytes (name, out.getData(), out.getDataSize());
    }

    /** A float WAV written by JUCE. */
    juce::File writeWav (const juce::String& name, const std::vector<float>& x, int channels, double rate, int bits = 32) const
    {
        // The vector's length sets the frame count, so an empty vector gives a WAV with a header
        // and no samples, which the refusal test uses.
        const auto frames = (int) (x.size() / (size_t) channels);
        juce::AudioBuffer<float> buffer (channels, frames);
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                buffer.setSample (c, i, x[(size_t) (i * channels + c)]);
        // The name must be new in the folder: a JUCE FileOutputStream on an existing file writes
        // after its present contents.
        auto f = at (name);
        juce::WavAudioFormat wav;
        // The writer takes ownership of the stream and completes the header when it is destroyed,
        // which happens as this function returns. The caller therefore gets a finished file. 32
        // bits give float samples; the 16 and 24 that some tests pass give integer PCM.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (f), rate, (unsigned) channels, bits, {}, 0));
        EXPECT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (buffer, 0, frames);
        return f;
    }

    // What one opening gave. Audio can come together with warnings, as for a file cut short; a
    // refused file leaves audio null and one sentence in error.
    struct Opened
    {
        std::shared_ptr<parlohost::AudioFile> audio;
        std::vector<juce::String> warnings;
        juce::String error;
        juce::String allWarnings() const { return juce::StringArray (warnings.data(), (int) warnings.size()).joinIntoString (" | "); }
    };

    // The rate is the session's, not the file's: a file at another rate comes back converted to
    // it.
    static Opened open (const juce::File& f, double rate = 48000.0)
    {
        Opened o;
        o.audio = parlohost::openAudioFile (f, rate, o.warnings, o.error);
        return o;
    }

    juce::File folder;
};

/** Reads a source through reader from position, count samples, interleaved. */
std::vector<float> readRange (parlohost::HostAudioReader& reader, int channels, int64_t position, int64_t count, bool* ok = nullptr)
{
    // The planes start at 123, a value the test signal never reaches, so a sample the reader
    // leaves unwritten shows up as a mismatch instead of passing for silence.
    std::vector<std::vector<float>> planes ((size_t) channels, std::vector<float> ((size_t) count, 123.0f));
    std::vector<float*> pointers;
    for (auto& p : planes)
        pointers.push_back (p.data());
    const bool read = reader.readAudioSamples (position, count, pointers.data());
    if (ok != nullptr)
        *ok = read;
    std::vector<float> x ((size_t) (count * channels));
    for (int64_t i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
            x[(size_t) (i * channels + c)] = planes[(size_t) c][(size_t) i];
    return x;
}

// Reads in blocks with one reader, the last block shortened to what is left: 96018 samples in
// blocks of 1000 end with a read of 18. A null reader gives an empty vector, which then fails the
// comparison with any expected samples.
std::vector<float> readAll (const parlohost::SessionAudio& audio, int64_t block = 4096)
{
    auto reader = audio.createReader();
    std::vector<float> x;
    if (reader == nullptr)
        return x;
    for (int64_t p = 0; p < audio.numSamples; p += block)
    {
        const auto part = readRange (*reader, audio.numChannels, p, std::min (block, audio.numSamples - p));
        x.insert (x.end(), part.begin(), part.end());
    }
    return x;
}

/** The lag (samples) at which decoded best matches source over [from, from + length) of
    channel 0, searched within maxLag. */
int64_t bestLag (const std::vector<float>& decoded, const std::vector<float>& source, int channels, int64_t from, int64_t length, int64_t maxLag)
{
    const auto frames = [&] (const std::vector<float>& v) { return (int64_t) v.size() / channels; };
    double best = -1.0e30;
    int64_t lag = 0;
    // Tries each lag and keeps the one with the largest sum of products. A positive result means
    // decoded is late: if it began with 100 extra samples, source[i] would meet decoded[i + 100]
    // and the result would be 100. On a tie the smaller lag stays, as only a larger sum replaces
    // it.
    for (int64_t l = -maxLag; l <= maxLag; ++l)
    {
        double sum = 0.0;
        // Pairs that fall outside either vector are left out, so a window close to an end is
        // allowed but rests on fewer products.
        for (int64_t i = from; i < from + length; ++i)
            if (i + l >= 0 && i + l < frames (decoded) && i < frames (source))
                sum += (double) decoded[(size_t) ((i + l) * channels)] * source[(size_t) (i * channels)];
        if (sum > best)
            best = sum, lag = l;
    }
    return lag;
}

/** Signal to error, in dB, over [from, from + length) of every channel. */
double snrDb (const std::vector<float>& decoded, const std::vector<float>& source, int channels, int64_t from, int64_t length)
{
    // There is no bounds check: both vectors must hold at least from + length frames. A ratio of
    // 15 dB means the error has about 3 % of the signal's power.
    double signal = 0.0, error = 0.0;
    for (int64_t i = from * channels; i < (from + length) * channels; ++i)
    {
        signal += (double) source[(size_t) i] * source[(size_t) i];
        const double e = (double) decoded[(size_t) i] - source[(size_t) i];
        error += e * e;
    }
    // The floor keeps the division finite when the two are identical.
    return 10.0 * std::log10 (signal / std::max (error, 1.0e-30));
}

/** Where marker first occurs in bytes, or -1. */
int64_t find (const juce::MemoryBlock& bytes, const char* marker)
{
    // Searches the raw bytes without walking the chunks, so it finds the first occurrence wherever
    // it lies. The result is the offset of the marker itself; callers add the length of the marker
    // and of the fields behind it.
    const auto* b = static_cast<const char*> (bytes.getData());
    const auto* end = b + bytes.getSize();
    const auto* hit = std::search (b, end, marker, marker + std::strlen (marker));
    return hit == end ? -1 : hit - b;
}

// Compares for exact equality with no tolerance. Vectors of different length give the longer
// length, which is never 0, so a test for 0 mismatches checks the length too.
int64_t mismatches (const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return (int64_t) std::max (a.size(), b.size());
    int64_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i] ? 1 : 0;
    return n;
}

/** Whether this process holds a descriptor of a file whose path starts with prefix. */
bool holdsFileIn (const juce::File& dir)
{
    // Linux lists the open descriptors here as links to their files. The link of a file that was
    // already unlinked still begins with its old path, so a store without a name in its folder is
    // found as well.
    for (const auto& entry : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false))
    {
        char target[4096] {};
        // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
        const auto n = ::readlink (entry.getFullPathName().toRawUTF8(), target, sizeof (target) - 1);
        // The added slash keeps a folder /tmp/a from matching files in /tmp/ab.
        if (n > 0 && juce::String (target).startsWith (dir.getFullPathName() + "/"))
            return true;
    }
    return false;
}
} // namespace

// -------------------------------------------------------------------------------------------------

TEST_F (AudioFileTest, UncompressedAndFlacFilesAreReadInPlaceSampleExact)
{
    SKIP_WITHOUT_FFMPEG();
    struct Case
    {
        const char* name;
        const char* raw;   // ffmpeg's raw input format for the integers (or floats) written
        int bits;          // 0: floats
        const char* codec; // ffmpeg output arguments
        const char* file;
    };
    const Case cases[] = {
        { "8-bit WAV", "u8", 8, "-c:a pcm_u8", "a.wav" },
        { "16-bit WAV", "s16le", 16, "-c:a pcm_s16le", "a.wav" },
        { "24-bit WAV", "s24le", 24, "-c:a pcm_s24le", "a.wav" },
        { "32-bit WAV", "s32le", 32, "-c:a pcm_s32le", "a.wav" },
        { "32-bit float WAV", "f32le", 0, "-c:a pcm_f32le", "a.wav" },
        { "64-bit float WAV", "f32le", 0, "-c:a pcm_f64le", "a.wav" },
        { "24-bit RF64", "s24le", 24, "-c:a pcm_s24le -rf64 always", "a.wav" },
        { "16-bit Wave64", "s16le", 16, "-c:a pcm_s16le", "a.w64" },
        { "24-bit AIFF", "s24le", 24, "-c:a pcm_s24be", "a.aiff" },
        { "16-bit FLAC", "s16le", 16, "-c:a flac", "a.flac" },
        { "24-bit FLAC", "s24le", 24, "-c:a flac", "a.flac" },
    };
    const int channels = 2;
    const int64_t frames = 96000 + 18; // not round; even, as ffmpeg pads a Wave64 data chunk to 8 bytes and counts the padding
    const auto signal = testSignal (channels, frames, 48000.0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The integers in the file, and the floats they must read as.
        std::vector<float> expected (signal.size());
        std::vector<uint8_t> raw;
        for (size_t i = 0; i < signal.size(); ++i)
        {
            // Floats go into the raw file bit for bit. The 64-bit WAV must give them back
            // unchanged too, since a double holds each float exactly.
            if (c.bits == 0)
            {
                expected[i] = signal[i];
                const auto* b = reinterpret_cast<const uint8_t*> (&signal[i]);
                raw.insert (raw.end(), b, b + 4);
                continue;
            }
            const double full = std::ldexp (1.0, c.bits - 1);
            // Full scale is 2^(bits - 1), so at 16 bits a sample of 0.25 becomes 8192 and must
            // read as 8192 / 32768 = 0.25. The clamp is needed because positive full scale is one
            // step short: 32767 against -32768.
            const auto q = (int32_t) std::clamp (std::lround (signal[i] * full), (long) -full, (long) full - 1);
            // Integers up to 24 bits fit a float exactly. A 32-bit one is rounded to the float's
            // 24 significant bits, so the exact comparison below also fixes how the reader rounds.
            expected[i] = c.bits == 32 ? (float) q * (1.0f / 2147483648.0f) : (float) ((double) q / full);
            // 8-bit samples are stored unsigned, so -128..127 moves to 0..255. The others are
            // little-endian, and the insert below takes just the low bits / 8 bytes.
            const uint8_t bytes[4] = { (uint8_t) (c.bits == 8 ? q + 128 : q), (uint8_t) (q >> 8), (uint8_t) (q >> 16), (uint8_t) (q >> 24) };
            raw.insert (raw.end(), bytes, bytes + c.bits / 8);
        }
        const auto rawFile = writeBytes ("ints.raw", raw.data(), raw.size());
        const auto file = at (c.file);
        ASSERT_TRUE (ffmpeg ("-f " + juce::String (c.raw) + " -ar 48000 -ac 2 -i " + shellQuoted (rawFile) + " " + c.codec + " " + shellQuoted (file)));

        parlohost::AudioFileInfo info;
        juce::String error;
        ASSERT_TRUE (parlohost::probeAudioFile (file, info, error)) << error;
        EXPECT_TRUE (info.readInPlace);
        EXPECT_EQ (info.numSamples, frames);
        EXPECT_EQ (info.numChannels, channels);
        EXPECT_EQ (info.sampleRate, 48000.0);

        const auto o = open (file);
        ASSERT_NE (o.audio, nullptr) << o.error;
        EXPECT_TRUE (o.audio->readInPlace);
        EXPECT_FALSE (o.audio->resampled);
        EXPECT_TRUE (o.warnings.empty()) << o.allWarnings();
        EXPECT_EQ (o.audio->name, c.file);
        EXPECT_EQ (o.audio->numSamples, frames);
        EXPECT_EQ (mismatches (readAll (*o.audio, 1000), expected), 0);
        // Cases share file names, so a file left behind could stand in for one that the next case
        // failed to write.
        file.deleteFile();
    }
}

TEST_F (AudioFileTest, CompressedFilesAreDecodedInTimeWithTheSource)
{
    SKIP_WITHOUT_FFMPEG();
    struct Case
    {
        const char* name;
        const char* codec;
        const char* file;
        double fileRate;        // Hz; the session is at 48 kHz
        double lengthTolerance; // samples
    };
    const Case cases[] = {
        { "MP3", "-c:a libmp3lame -b:a 192k", "a.mp3", 48000.0, 2.0 },
        { "AAC in M4A", "-c:a aac -b:a 192k", "a.m4a", 48000.0, 2.0 },
        { "Ogg Vorbis", "-c:a libvorbis -q:a 6", "a.ogg", 48000.0, 2.0 },
        { "Ogg Opus", "-c:a libopus -b:a 160k", "a.opus", 48000.0, 2.0 },
        { "MP3 at 44.1 kHz", "-c:a libmp3lame -b:a 192k", "b.mp3", 44100.0, 2.0 },
        { "AAC in M4A at 44.1 kHz", "-c:a aac -b:a 192k", "b.m4a", 44100.0, 2.0 },
        // No tag tells the delay: the decoder's own is dropped; the padding of the last frame stays.
        { "MP2", "-c:a mp2 -b:a 256k", "a.mp2", 48000.0, 1152.0 },
    };
    const int channels = 2;
    const double seconds = 6.0;
    // The expected result is computed at the session rate, while each file is encoded from the
    // same signal at its own rate. A 44.1 kHz case thus encodes 264600 frames and is compared with
    // 288000.
    const auto reference = testSignal (channels, (int64_t) (seconds * 48000.0), 48000.0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto sourceFrames = (int64_t) (seconds * c.fileRate);
        const auto file = encode (testSignal (channels, sourceFrames, c.fileRate), channels, c.fileRate, c.file, c.codec);

        parlohost::AudioFileInfo info;
        juce::String error;
        ASSERT_TRUE (parlohost::probeAudioFile (file, info, error)) << error;
        EXPECT_FALSE (info.readInPlace);
        EXPECT_EQ (info.sampleRate, c.fileRate);
        // The probed length is held to 1 %, 2880 frames at 48 kHz; the opened audio below must be
        // within the case's much closer tolerance.
        EXPECT_NEAR ((double) info.numSamples, (double) sourceFrames, 0.01 * (double) sourceFrames);

        double lastProgress = 0.0;
        int progressCalls = 0;
        Opened o;
        o.audio = parlohost::openAudioFile (file, 48000.0, o.warnings, o.error, [&] (double p)
                                            {
                                                // Progress may repeat a value but must not go back
                                                // or pass 1.
                                                EXPECT_GE (p, lastProgress);
                                                EXPECT_LE (p, 1.0);
                                                lastProgress = p;
                                                ++progressCalls;
                                            });
        ASSERT_NE (o.audio, nullptr) << o.error;
        EXPECT_GT (progressCalls, 0);
        EXPECT_FALSE (o.audio->readInPlace);
        EXPECT_EQ (o.audio->resampled, c.fileRate != 48000.0);
        EXPECT_EQ (o.audio->fileSampleRate, c.fileRate);
        EXPECT_TRUE (o.warnings.empty()) << "a conversion is no warning: " << o.allWarnings();
        // Encoder delay and padding are gone: as long as the source, lined up with it.
        EXPECT_NEAR ((double) o.audio->numSamples, (double) reference.size() / channels, c.lengthTolerance);
        const auto decoded = readAll (*o.audio);
        // Checked at 0.5 s and again at 5 s: a fixed offset would show in both, a drift from a
        // wrong rate in the second. Each half-second window holds at least one chirp, as they come
        // every 0.37 s, and that gives the correlation one clear peak.
        EXPECT_NEAR ((double) bestLag (decoded, reference, channels, 24000, 24000, 2500), 0.0, 2.0);
        EXPECT_NEAR ((double) bestLag (decoded, reference, channels, 240000, 24000, 2500), 0.0, 2.0);
        EXPECT_GT (snrDb (decoded, reference, channels, 4800, 260000), 15.0);
    }
}

TEST_F (AudioFileTest, OtherRatesAreConvertedInTimeAndInTune)
{
    // A click at 1 s and a 1 kHz tone from 2 s to 9 s, written at 44.1 kHz and at 48 kHz.
    const auto make = [&] (double rate, const char* name)
    {
        // The click's index equals the rate, so it lies at exactly 1 s in both files; all else
        // before the tone is zero.
        std::vector<float> x ((size_t) (10.0 * rate), 0.0f);
        x[(size_t) rate] = 0.9f;
        for (auto i = (size_t) (2.0 * rate); i < (size_t) (9.0 * rate); ++i)
            x[i] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) i / rate);
        return writeWav (name, x, 1, rate);
    };
    const auto at48 = open (make (48000.0, "48k.wav"));
    const auto at44 = open (make (44100.0, "44k.wav"));
    ASSERT_NE (at48.audio, nullptr) << at48.error;
    ASSERT_NE (at44.audio, nullptr) << at44.error;
    const auto& audio = *at44.audio;
    EXPECT_TRUE (audio.resampled);
    EXPECT_FALSE (audio.readInPlace);
    EXPECT_EQ (audio.fileSampleRate, 44100.0);
    EXPECT_EQ (audio.sampleRate, 48000.0);
    // 441000 frames at 44.1 kHz last 10 s, which is 480000 at 48 kHz.
    EXPECT_EQ (audio.numSamples, 480000);
    EXPECT_TRUE (at44.warnings.empty()) << "the summary names converted files; a conversion is no warning";

    const auto converted = readAll (audio);
    const auto original = readAll (*at48.audio);
    // The search stays between samples 40000 and 56000, around the click at 48000 and well before
    // the tone starts at 96000. It takes absolute values, so ringing of either sign counts.
    const auto peak = [] (const std::vector<float>& x)
    { return std::max_element (x.begin() + 40000, x.begin() + 56000, [] (float a, float b) { return std::abs (a) < std::abs (b); }) - x.begin(); };
    EXPECT_EQ (peak (original), 48000);
    EXPECT_NEAR ((double) peak (converted), (double) peak (original), 1.0);

    // Counts rising zero crossings from 3 s to 8 s: 5 s at 1 kHz gives 5000, give or take one at
    // the edges. The range keeps a second away from both ends of the tone, so the converter's
    // response to its start and stop does not count.
    int crossings = 0;
    double power = 0.0;
    for (size_t i = 3 * 48000; i < 8 * 48000; ++i)
    {
        crossings += converted[i - 1] < 0.0f && converted[i] >= 0.0f ? 1 : 0;
        power += (double) converted[i] * converted[i];
    }
    EXPECT_NEAR (crossings, 5000, 1);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt (2), about 0.354, so this catches a change
    // of level that the crossings would miss.
    EXPECT_NEAR (std::sqrt (power / (5 * 48000)), 0.5 / std::sqrt (2.0), 0.005);
}

TEST_F (AudioFileTest, ReadsAreTheSameHoweverAndByWhicheverThreadTheyAreAsked)
{
    SKIP_WITHOUT_FFMPEG();
    const int channels = 2;
    const auto signal = testSignal (channels, 300000, 48000.0);
    const auto wav = writeWav ("a.wav", signal, channels, 48000.0, 24);
    const auto flac = at ("a.flac");
    ASSERT_TRUE (ffmpeg ("-i " + shellQuoted (wav) + " -c:a flac " + shellQuoted (flac)));
    const auto mp3 = encode (signal, channels, 48000.0, "a.mp3", "-c:a libmp3lame -b:a 128k");
    const auto wav44 = writeWav ("b.wav", testSignal (channels, 300000, 44100.0), channels, 44100.0, 16);

    for (const auto& [file, inPlace] : { std::pair (wav, true), std::pair (flac, true), std::pair (mp3, false), std::pair (wav44, false) })
    {
        SCOPED_TRACE (file.getFileName());
        const auto o = open (file);
        ASSERT_NE (o.audio, nullptr) << o.error;
        EXPECT_EQ (o.audio->readInPlace, inPlace);
        // One read of the whole length is the reference; the scattered reads must match it to the
        // last bit, also for the MP3 and the resampled file.
        const auto whole = readAll (*o.audio, o.audio->numSamples);
        const auto n = o.audio->numSamples;

        // Both threads add to these, hence the atomics. Counting also gives one result per file
        // instead of a failure per sample.
        std::atomic<int64_t> wrong { 0 }, failed { 0 };
        // Each thread makes its own reader from the shared audio. The fixed seeds make the ranges
        // repeatable.
        const auto reads = [&] (unsigned seed)
        {
            auto reader = o.audio->createReader();
            ASSERT_NE (reader, nullptr);
            std::mt19937 random (seed);
            for (int i = 0; i < 200; ++i)
            {
                // Ranges may hang over either end or miss the audio altogether. Position -5000
                // with count 6000 must succeed and give 5000 zeros, then samples 0 to 999.
                const auto position = std::uniform_int_distribution<int64_t> (-5000, n + 5000) (random);
                const auto count = std::uniform_int_distribution<int64_t> (1, 20000) (random);
                bool ok = false;
                const auto got = readRange (*reader, channels, position, count, &ok);
                failed += ok ? 0 : 1;
                for (int64_t k = 0; k < count; ++k)
                    for (int c = 0; c < channels; ++c)
                    {
                        const auto p = position + k;
                        const float want = p >= 0 && p < n ? whole[(size_t) (p * channels + c)] : 0.0f;
                        wrong += got[(size_t) (k * channels + c)] != want ? 1 : 0;
                    }
            }
        };
        std::thread a (reads, 1u), b (reads, 2u);
        a.join();
        b.join();
        EXPECT_EQ (wrong.load(), 0);
        EXPECT_EQ (failed.load(), 0);
    }
}

TEST_F (AudioFileTest, FilesCutShortReadWhatTheyHoldAndSaySo)
{
    SKIP_WITHOUT_FFMPEG();
    const int channels = 2;
    const int64_t frames = 240000;
    const auto signal = testSignal (channels, frames, 48000.0);
    struct Case
    {
        const char* name;
        const char* codec;
        const char* file;
        const char* marker; // where the samples start: after this marker and markerBytes more
        int markerBytes;
        int bytesPerFrame;  // 0: compressed
    };
    // The marker bytes cover the marker and what stands between it and the samples. In WAV and
    // RF64 that is a 4-byte id and a 4-byte size; in Wave64 a 16-byte id, whose first four bytes
    // are the marker, and an 8-byte size; in AIFF id, size, offset and block size of 4 bytes each.
    // A frame is two channels of 2 or 3 bytes.
    const Case cases[] = {
        { "WAV", "-c:a pcm_s16le", "a.wav", "data", 8, 4 },
        { "RF64", "-c:a pcm_s24le -rf64 always", "b.wav", "data", 8, 6 },
        { "Wave64", "-c:a pcm_s16le", "a.w64", "data", 24, 4 },
        { "AIFF", "-c:a pcm_s16be", "a.aiff", "SSND", 16, 4 },
        { "FLAC", "-c:a flac", "a.flac", nullptr, 0, 0 },
        { "MP3", "-c:a libmp3lame -b:a 128k", "a.mp3", nullptr, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto whole = encode (signal, channels, 48000.0, juce::String ("whole-") + c.file, c.codec);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (whole.loadFileAsData (bytes));
        const auto cut = bytes.getSize() * 3 / 5;
        const auto file = writeBytes (c.file, bytes.getData(), cut);

        const auto full = open (whole);
        const auto o = open (file);
        ASSERT_NE (full.audio, nullptr) << full.error;
        ASSERT_NE (o.audio, nullptr) << o.error;
        ASSERT_EQ (o.warnings.size(), 1u) << o.allWarnings();
        EXPECT_TRUE (o.warnings[0].contains (file.getFullPathName())) << o.warnings[0];
        EXPECT_TRUE (o.warnings[0].contains ("cut short")) << o.warnings[0];
        if (c.bytesPerFrame > 0)
        {
            const auto start = find (bytes, c.marker) + c.markerBytes;
            // The division drops a frame that was cut in the middle. With samples starting at byte
            // 44, a 960044-byte WAV is cut to 576026 bytes, which hold 143995 whole frames and two
            // bytes more.
            const auto held = ((int64_t) cut - start) / c.bytesPerFrame;
            EXPECT_TRUE (o.audio->readInPlace);
            EXPECT_EQ (o.audio->numSamples, held);
            EXPECT_TRUE (o.warnings[0].contains ("(" + juce::String (held) + " samples)")) << o.warnings[0];
        }
        else
        {
            // A compressed file's bytes do not map to exact samples, so the length is only
            // bracketed: more than 120000 frames and less than 148800, around the 144000 that
            // three fifths would give.
            EXPECT_GT (o.audio->numSamples, frames / 2);
            EXPECT_LT (o.audio->numSamples, frames * 3 / 5 + 4800);
        }
        // What is there reads exactly as in the whole file.
        auto prefix = readAll (*full.audio);
        // For compressed files the last 2 * 1152 frames, two MP3 frames' worth, are left out,
        // since the decode next to the cut may differ from that of the whole file.
        prefix.resize ((size_t) (o.audio->numSamples * channels) - (c.bytesPerFrame > 0 ? 0 : 2 * 1152 * channels));
        auto got = readAll (*o.audio);
        got.resize (prefix.size());
        EXPECT_EQ (mismatches (got, prefix), 0);
    }
}

TEST_F (AudioFileTest, ReadersFailOnlyWhenTheFileCanNoLongerBeRead)
{
    const auto file = writeWav ("a.wav", testSignal (1, 96000, 48000.0), 1, 48000.0, 24);
    const auto o = open (file);
    ASSERT_NE (o.audio, nullptr) << o.error;
    auto reader = o.audio->createReader();
    const auto before = readRange (*reader, 1, 0, 96000);

    // Half of the 24-bit file remains, about 48000 of 96000 frames, while the reader made before
    // still expects them all. Samples 1000 to 2999 are still there; those from 90000 on are gone.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) (file.getSize() / 2)), 0); // cut short after opening
    bool ok = false;
    EXPECT_EQ (mismatches (readRange (*reader, 1, 1000, 2000, &ok), { before.begin() + 1000, before.begin() + 3000 }), 0);
    EXPECT_TRUE (ok);
    const auto lost = readRange (*reader, 1, 90000, 1000, &ok);
    EXPECT_FALSE (ok);
    EXPECT_TRUE (std::all_of (lost.begin(), lost.end(), [] (float x) { return x == 0.0f; })); // silence, not stale samples
    // This range starts at the end of the audio, so no lost byte is needed to answer it and the
    // read succeeds where the one before it failed.
    readRange (*reader, 1, 96000, 500, &ok);
    EXPECT_TRUE (ok); // past the end is silence, as always
}

TEST_F (AudioFileTest, HeadersThatDisagreeWithTheFileAreReadToItsRealEnd)
{
    // 1 MB of 16-bit mono audio whose header says 4 GB, and one whose header says nothing was
    // recorded (a recorder that never closed its file).
    const int64_t frames = 524288;
    const auto signal = testSignal (1, frames, 48000.0);
    const auto original = writeWav ("original.wav", signal, 1, 48000.0, 16);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (original.loadFileAsData (bytes));
    const auto data = find (bytes, "data");
    ASSERT_GT (data, 0);
    // Writes a new little-endian size into the four bytes behind the data marker of a copy. The
    // samples stay untouched, so both patched files must read like the original.
    const auto patched = [&] (uint32_t size, const char* name)
    {
        auto b = bytes;
        auto* p = static_cast<uint8_t*> (b.getData()) + data + 4;
        for (int i = 0; i < 4; ++i)
            p[i] = (uint8_t) (size >> (8 * i));
        return writeBytes (name, b.getData(), b.getSize());
    };
    const auto reference = readAll (*open (original).audio);

    const auto big = open (patched (0xfffffff0u, "big.wav"));
    ASSERT_NE (big.audio, nullptr) << big.error;
    EXPECT_EQ (big.audio->numSamples, frames);
    EXPECT_TRUE (big.audio->readInPlace);
    ASSERT_EQ (big.warnings.size(), 1u) << big.allWarnings();
    EXPECT_TRUE (big.warnings[0].contains (at ("big.wav").getFullPathName())) << big.warnings[0];
    // 524288 frames / 48000 Hz is 10.9227 s, shown rounded to milliseconds.
    EXPECT_TRUE (big.warnings[0].contains ("0:10.923 (524288 samples)")) << big.warnings[0];
    EXPECT_EQ (mismatches (readAll (*big.audio), reference), 0);

    // The zero-length header is tried only where ffmpeg is present; the oversized one above is
    // checked without it.
    if (haveFfmpeg())
    {
        const auto unfinished = open (patched (0, "unfinished.wav"));
        ASSERT_NE (unfinished.audio, nullptr) << unfinished.error;
        EXPECT_EQ (unfinished.audio->numSamples, frames);
        ASSERT_EQ (unfinished.warnings.size(), 1u) << unfinished.allWarnings();
        EXPECT_TRUE (unfinished.warnings[0].contains ("never finished")) << unfinished.warnings[0];
        EXPECT_EQ (mismatches (readAll (*unfinished.audio), reference), 0);
    }
}

TEST_F (AudioFileTest, DamagedFramesPlayAsSilenceAndTheRestStaysInTime)
{
    SKIP_WITHOUT_FFMPEG();
    const int channels = 1;
    const auto signal = testSignal (channels, 20 * 48000, 48000.0);
    struct Case
    {
        const char* name;
        const char* codec;
        const char* file;
        bool randomBytes;
    };
    const Case cases[] = {
        { "MP3, zeroed", "-c:a libmp3lame -b:a 128k", "a.mp3", false },
        { "MP3, random bytes", "-c:a libmp3lame -b:a 128k", "b.mp3", true },
        { "AAC in M4A, random bytes", "-c:a aac -b:a 128k", "a.m4a", true },
        // libsndfile stops at a FLAC frame that does not decode; the frames after it are found
        // by their sample numbers.
        { "FLAC, random bytes", "-c:a flac", "a.flac", true },
        { "FLAC, zeroed", "-c:a flac", "b.flac", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = encode (signal, channels, 48000.0, c.file, c.codec);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        // Seeded anew for each case, so the damage does not depend on the cases before it.
        std::mt19937 random (7);
        auto* p = static_cast<uint8_t*> (bytes.getData());
        // Overwrites 2000 bytes from the middle of the file on. At 128 kbit/s that is 0.125 s of
        // sound near the 10 s mark, so the warning may name a time in second 9 or 10. Several
        // frames are hit, yet one warning is expected.
        for (size_t i = bytes.getSize() / 2; i < bytes.getSize() / 2 + 2000; ++i)
            p[i] = c.randomBytes ? (uint8_t) random() : 0;
        const auto damaged = writeBytes (juce::String ("damaged-") + c.file, bytes.getData(), bytes.getSize());

        const auto healthy = open (file);
        const auto o = open (damaged);
        ASSERT_NE (healthy.audio, nullptr) << healthy.error;
        ASSERT_NE (o.audio, nullptr) << o.error;
        ASSERT_EQ (o.warnings.size(), 1u) << o.allWarnings();
        EXPECT_TRUE (o.warnings[0].contains (damaged.getFullPathName() + "' is damaged at 0:09.") || o.warnings[0].contains ("' is damaged at 0:10."))
            << o.warnings[0];
        // Lost frames are made up by silence: the length holds, up to the decoder's padding.
        EXPECT_NEAR ((double) o.audio->numSamples, (double) healthy.audio->numSamples, 1152.0);
        const auto decoded = readAll (*o.audio);
        // Half a second is compared at 4 s, before the damage, and at 14 s, after it. The lag must
        // be exactly 0 in both: a lost frame that was skipped instead of filled with silence would
        // shift the second.
        EXPECT_EQ (bestLag (decoded, signal, channels, 4 * 48000, 24000, 2500), 0);
        EXPECT_EQ (bestLag (decoded, signal, channels, 14 * 48000, 24000, 2500), 0);
        EXPECT_GT (snrDb (decoded, signal, channels, 12 * 48000, 6 * 48000), 15.0);
    }
}

TEST_F (AudioFileTest, FilesThatAreNotAudioAreRefusedWithOneSentence)
{
    at ("folder.wav").createDirectory();
    at ("empty.wav").create();
    at ("notes.wav").replaceWithText ("These are notes about the interview, not audio.\n");
    // Opening a FIFO for reading blocks until someone writes to it, so a loader that opened this
    // file before looking at its type would hang the test.
    ASSERT_EQ (::mkfifo (at ("pipe.wav").getFullPathName().toRawUTF8(), 0600), 0);
    writeWav ("locked.wav", testSignal (1, 4800, 48000.0), 1, 48000.0);
    ::chmod (at ("locked.wav").getFullPathName().toRawUTF8(), 0);
    writeWav ("silent.wav", {}, 1, 48000.0);
    writeWideWav ("300 channels.wav", 300);     // libsndfile reads the header
    writeWideWav ("65535 channels.wav", 65535); // past libsndfile's limit: ffmpeg reads it
    const bool root = ::geteuid() == 0; // root reads whatever the permissions say

    const std::pair<const char*, const char*> cases[] = {
        { "missing.wav", "does not exist" },
        { "folder.wav", "is a folder, not an audio file" },
        { "pipe.wav", "is not a regular file" },
        { "empty.wav", "is empty" },
        { "notes.wav", "is not an audio file Parlo can read" },
        { "locked.wav", "cannot be read (permission denied)" },
        { "silent.wav", "holds no audio" },
        { "300 channels.wav", "has 300 channels; Parlo reads at most 256" },
        { "65535 channels.wav", "has 65535 channels; Parlo reads at most 256" },
    };
    for (const auto& [name, words] : cases)
    {
        if (root && juce::String (name) == "locked.wav")
            continue;
        SCOPED_TRACE (name);
        const auto file = at (name);
        const auto o = open (file);
        EXPECT_EQ (o.audio, nullptr);
        EXPECT_TRUE (o.error.contains ("'" + file.getFullPathName() + "'")) << o.error;
        EXPECT_TRUE (o.error.contains (words)) << o.error;
        EXPECT_TRUE (o.error.endsWith (".")) << o.error;
        EXPECT_FALSE (o.error.containsChar ('\n')) << o.error;
        EXPECT_TRUE (o.warnings.empty());
        parlohost::AudioFileInfo info;
        juce::String probeError;
        EXPECT_FALSE (parlohost::probeAudioFile (file, info, probeError));
        // Probing and opening must refuse a file with the same sentence, so a caller may use
        // either one to report it.
        EXPECT_EQ (probeError, o.error);
    }
}

TEST_F (AudioFileTest, RatesNoResamplerTakesAreRefusedWithOneSentence)
{
    const auto wav = writeWav ("a.wav", testSignal (1, 4800, 48000.0), 1, 48000.0);
    // The refused rates include NaN, for which every ordered comparison is false, so a plain check
    // against a lower and an upper limit written as "too low or too high" would let it through.
    for (const double rate : { 0.0, -48000.0, 1.0e7, std::nan (""), std::numeric_limits<double>::infinity() })
    {
        SCOPED_TRACE (rate);
        const auto o = open (wav, rate);
        EXPECT_EQ (o.audio, nullptr);
        EXPECT_TRUE (o.error.contains (wav.getFullPathName()) && o.error.contains (" Hz") && o.error.endsWith (".")) << o.error;
    }

    // A header claiming 10 MHz.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (wav.loadFileAsData (bytes));
    // The rate field lies 12 bytes behind the start of the fmt marker: 4 of id, 4 of size, 2 of
    // format tag and 2 of channel count.
    auto* p = static_cast<uint8_t*> (bytes.getData()) + find (bytes, "fmt ") + 12;
    const uint32_t absurd = 10000000;
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t) (absurd >> (8 * i));
    const auto file = writeBytes ("absurd.wav", bytes.getData(), bytes.getSize());
    parlohost::AudioFileInfo info;
    juce::String error;
    EXPECT_FALSE (parlohost::probeAudioFile (file, info, error));
    EXPECT_TRUE (error.contains ("10000000 Hz")) << error;
    EXPECT_EQ (open (file, 48000.0).audio, nullptr);
}

TEST_F (AudioFileTest, TheTemporaryStoreHasNoNameAndGoesWithItsLastHolder)
{
    SKIP_WITHOUT_FFMPEG();
    const auto mp3 = encode (testSignal (1, 48000, 48000.0), 1, 48000.0, "a.mp3", "-c:a libmp3lame");
    // A death test's child runs this test again from the start and must use the same folder: the
    // parent names it in the environment the child is started with.
    static constexpr const char* storeFolder = "PARLO_TEST_STORE_FOLDER";
    // Set in the child alone: the parent puts the variable into the environment below, and the
    // child finds it here and takes the parent's folder instead of making one.
    const char* given = std::getenv (storeFolder);
    const auto tmp = given != nullptr ? juce::File (given) : parlotest::newTempFolder ("parlo-store-test");
    ::setenv (storeFolder, tmp.getFullPathName().toRawUTF8(), 1);
    const auto files = [&] { return tmp.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles); };
    // Copied into a String because the pointer from getenv may not outlive the setenv below. An
    // empty value counts as unset when it is put back.
    const juce::String previous = std::getenv ("TMPDIR") != nullptr ? std::getenv ("TMPDIR") : "";
    const auto restore = [&]
    {
        if (previous.isEmpty())
            ::unsetenv ("TMPDIR");
        else
            ::setenv ("TMPDIR", previous.toRawUTF8(), 1);
    };

    ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
    auto o = open (mp3);
    // TMPDIR is changed just for the opening and put back before an assertion can leave the test.
    restore();
    ASSERT_NE (o.audio, nullptr) << o.error;
    auto reader = o.audio->createReader();
    // The folder looks empty while the process still has a file open in it: the store lives
    // through its descriptor alone.
    EXPECT_EQ (files(), 0);
    EXPECT_TRUE (holdsFileIn (tmp));
    // The audio goes first and the reader second, to show that a reader keeps the store alive by
    // itself and that the last of the two releases it.
    o.audio.reset();
    EXPECT_TRUE (holdsFileIn (tmp)); // the reader still reads it
    reader.reset();
    EXPECT_FALSE (holdsFileIn (tmp));

    // A process that dies holding the store leaves nothing either.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto openAndDie = [&]
    {
        ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
        const auto held = open (mp3);
        folder.deleteRecursively(); // this process's own fixture folder: TearDown never runs here
        // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up. SIGTERM
        // stands for a store that was not held at that moment, and makes the expectation below
        // fail instead of passing for the wrong reason.
        std::raise (held.audio != nullptr && holdsFileIn (tmp) ? SIGKILL : SIGTERM);
    };
    EXPECT_EXIT (openAndDie(), ::testing::KilledBySignal (SIGKILL), "");
    // Checked in the parent after the child is dead. The child never gets this far, so it does not
    // delete the folder the parent still needs.
    EXPECT_EQ (files(), 0);
    ::unsetenv (storeFolder);
    tmp.deleteRecursively();
}

TEST_F (AudioFileTest, AFullDiskIsToldInOneSentence)
{
    SKIP_WITHOUT_FFMPEG();
    // 60 s of stereo needs 23 MB decoded; the process may write 1 MB.
    const auto mp3 = encode (testSignal (2, 60 * 48000, 48000.0), 2, 48000.0, "a.mp3", "-c:a libmp3lame -b:a 64k");
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto openWithLittleRoom = [&]
    {
        // By default a write past the size limit kills the process with this signal. Ignored, the
        // write fails with an error that the code under test can report.
        std::signal (SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 1048576 bytes. They are set after the MP3 has been encoded
        // and bind the child alone.
        const rlimit limit { 1 << 20, 1 << 20 };
        ::setrlimit (RLIMIT_FSIZE, &limit);
        const auto o = open (mp3);
        folder.deleteRecursively(); // this process's own fixture folder: TearDown never runs here
        // The death test matches its pattern against stderr, so the error has to be printed there.
        std::fprintf (stderr, "%s\n", o.error.toRawUTF8());
        std::_Exit (o.audio == nullptr ? 0 : 1);
    };
    // 60 s * 48000 frames * 2 channels * 4 bytes is 23040000 bytes; the pattern accepts 20 to 29
    // MB.
    EXPECT_EXIT (openWithLittleRoom(), ::testing::ExitedWithCode (0), "There is not enough free disk space in '.*' for the decoded audio of '.*a\\.mp3' \\(it needs about 2[0-9] MB\\)\\.");
}
