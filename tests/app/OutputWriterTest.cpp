// The writer of every output file: formats read back as written, temporaries that never show
// under the target's name before a commit and never stay behind, failures that are reported,
// commits of several files at once, and MP3s that decode (with ffmpeg) to the length and
// loudness that went in.

#include "app/OutputTransaction.h"
#include "app/OutputWriter.h"
#include "dsp/LoudnessMeter.h"
#include "support/TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

namespace
{
using parloapp::OutputFormat;
using parloapp::OutputWriter;
using parloapp::SampleFormat;

class OutputWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = parlotest::newTempFolder ("parlo-writer");
    }

    void TearDown() override { folder.deleteRecursively(); }

    // Everything in the folder, so a test sees any temporary left behind.
    juce::StringArray names() const
    {
        juce::StringArray found;
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            found.add (f.getFileName());
        found.sort (false);
        return found;
    }

    static juce::AudioBuffer<float> readBack (const juce::File& file, double* rate = nullptr)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::make_unique<juce::FileInputStream> (file)));
        juce::AudioBuffer<float> audio;
        if (reader != nullptr)
        {
            audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
            if (rate != nullptr)
                *rate = reader->sampleRate;
        }
        return audio;
    }

    // Writes in uneven blocks, as the renderer's chunks and the last short one come.
    static void writeInBlocks (OutputWriter& w, const juce::AudioBuffer<float>& audio)
    {
        for (int at = 0, block = 1000; at < audio.getNumSamples(); at += block, block = block * 7 % 9000 + 1)
        {
            const int n = std::min (block, audio.getNumSamples() - at);
            std::vector<const float*> p;
            for (int c = 0; c < audio.getNumChannels(); ++c)
                p.push_back (audio.getReadPointer (c, at));
            w.write (p.data(), n);
        }
    }

    static juce::AudioBuffer<float> speechLike (int channels, double seconds, double rate = 48000.0)
    {
        // Bursts of a buzzy carrier at a syllable rate, with pauses: crest and spectrum of speech.
        juce::AudioBuffer<float> b (channels, (int) (seconds * rate));
        juce::Random random (7);
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const double t = i / rate;
            const double syllable = std::max (0.0, std::sin (2.0 * M_PI * 4.3 * t)) * (std::fmod (t, 3.0) < 2.4 ? 1.0 : 0.0);
            const double voice = 0.5 * std::sin (2.0 * M_PI * 140.0 * t) + 0.3 * std::sin (2.0 * M_PI * 420.0 * t + 1.0)
                                 + 0.15 * std::sin (2.0 * M_PI * 2100.0 * t) + 0.05 * (random.nextFloat() - 0.5);
            for (int c = 0; c < channels; ++c)
                b.setSample (c, i, (float) (0.4 * syllable * voice * (c == 0 ? 1.0 : 0.8)));
        }
        return b;
    }

    juce::File folder;
};

// The samples parlo writes are exact in float, within half a step at 24 bits, and within the
// dither's step and a half at 16 bits; the header has the rate and length.
TEST_F (OutputWriterTest, EveryFormatReadsBackAsWritten)
{
    struct Case
    {
        SampleFormat format;
        const char* name;
        float tolerance;
    };
    const Case cases[] = {
        { SampleFormat::float32, "float.wav", 0.0f },
        { SampleFormat::pcm24, "24.wav", 0.5f / 8388608.0f + 1e-9f },
        { SampleFormat::flac24, "24.flac", 0.5f / 8388608.0f + 1e-9f },
        { SampleFormat::pcm16, "16.wav", 1.5f / 32768.0f + 1e-9f },
    };
    auto audio = speechLike (2, 3.0, 44100.0);
    audio.setSample (0, 10, 1.5f);   // over full scale: clipped, not wrapped
    audio.setSample (1, 11, -1.0f);
    for (const auto& c : cases)
    {
        OutputWriter w (folder.getChildFile (c.name), 44100.0, 2, { c.format });
        writeInBlocks (w, audio);
        ASSERT_TRUE (w.commit()) << w.error();
        double rate = 0.0;
        const auto back = readBack (folder.getChildFile (c.name), &rate);
        EXPECT_EQ (rate, 44100.0);
        ASSERT_EQ (back.getNumSamples(), audio.getNumSamples()) << c.name;
        ASSERT_EQ (back.getNumChannels(), 2);
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (! (ch == 0 && i == 10))
                    worst = std::max (worst, std::abs (back.getSample (ch, i) - audio.getSample (ch, i)));
        EXPECT_LE (worst, c.tolerance) << c.name;
        EXPECT_GT (back.getSample (0, 10), c.format == SampleFormat::float32 ? 1.49f : 0.99f) << c.name;
    }
}

// A level of a quarter of a 16-bit step: plain rounding would write silence; with TPDF dither
// the written samples average to the level, and the error does not follow the signal.
TEST_F (OutputWriterTest, SixteenBitsAreDitheredWithoutBias)
{
    const int n = 200000;
    juce::AudioBuffer<float> quiet (1, n);
    for (int i = 0; i < n; ++i)
        quiet.setSample (0, i, (i / 1000) % 2 == 0 ? 0.25f / 32768.0f : -0.25f / 32768.0f);
    OutputWriter w (folder.getChildFile ("quiet.wav"), 48000.0, 1, { SampleFormat::pcm16 });
    w.write (quiet, n);
    ASSERT_TRUE (w.commit());
    const auto back = readBack (folder.getChildFile ("quiet.wav"));
    ASSERT_EQ (back.getNumSamples(), n);
    double up = 0.0, down = 0.0;
    std::set<int> levels;
    for (int i = 0; i < n; ++i)
    {
        const double steps = back.getSample (0, i) * 32768.0;
        ((i / 1000) % 2 == 0 ? up : down) += steps;
        levels.insert ((int) std::lround (steps));
    }
    EXPECT_NEAR (up / (n / 2), 0.25, 0.02);
    EXPECT_NEAR (down / (n / 2), -0.25, 0.02);
    EXPECT_EQ (levels, (std::set<int> { -1, 0, 1 })) << "triangular dither of one step either way";

    // The same file name gives the same bytes: runs can be compared.
    folder.getChildFile ("again").createDirectory();
    OutputWriter second (folder.getChildFile ("again").getChildFile ("quiet.wav"), 48000.0, 1, { SampleFormat::pcm16 });
    second.write (quiet, n);
    ASSERT_TRUE (second.commit());
    EXPECT_TRUE (folder.getChildFile ("again").getChildFile ("quiet.wav").hasIdenticalContentTo (folder.getChildFile ("quiet.wav")));
}

// Before the commit only a temporary exists, named after the target, this process and a random
// part; committing moves it into place, destroying a writer without committing removes it.
TEST_F (OutputWriterTest, TemporariesStayApartUntilCommittedAndNeverStayBehind)
{
    const auto target = folder.getChildFile ("mix.wav");
    target.replaceWithText ("the previous run");
    const auto audio = speechLike (1, 0.5);
    {
        OutputWriter first (target, 48000.0, 1), second (target, 48000.0, 1);
        EXPECT_NE (first.temporary(), second.temporary()) << "two writers of one target never share a temporary";
        EXPECT_EQ (first.temporary().getParentDirectory(), folder);
        EXPECT_TRUE (first.temporary().getFileName().startsWith (".mix.wav." + juce::String (::getpid()) + "-"));
        first.write (audio, audio.getNumSamples());
        ASSERT_TRUE (first.finish());
        EXPECT_TRUE (readBack (first.temporary()).getNumSamples() == audio.getNumSamples()) << "a finished temporary can be read";
        EXPECT_EQ (target.loadFileAsString(), "the previous run");
        ASSERT_TRUE (first.commit());
        EXPECT_FALSE (first.temporary().exists());
        second.write (audio, 100);
    }
    EXPECT_EQ (names(), juce::StringArray ("mix.wav")) << "the uncommitted one left nothing";
    EXPECT_EQ (readBack (target).getNumSamples(), audio.getNumSamples());

    OutputWriter nowhere (folder.getChildFile ("missing").getChildFile ("mix.wav"), 48000.0, 1);
    EXPECT_FALSE (nowhere.ok());
    EXPECT_NE (nowhere.error().find ("missing/mix.wav' cannot be written"), std::string::npos) << nowhere.error();
    EXPECT_FALSE (nowhere.commit());
}

// A full disk, as a file size limit shows it: every format reports the failure (MP3 and FLAC
// from their encoding thread), refuses to commit, and leaves no file.
TEST_F (OutputWriterTest, AWriteFailureIsReportedAndCommitsNothing)
{
    struct rlimit saved;
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

    const auto audio = speechLike (2, 20.0);
    for (auto format : { SampleFormat::pcm24, SampleFormat::float32, SampleFormat::flac24, SampleFormat::mp3 })
    {
        const auto target = folder.getChildFile (juce::String ("full") + parloapp::fileExtension (format));
        {
            OutputWriter w (target, 48000.0, 2, { format, 320 });
            ASSERT_TRUE (w.ok());
            writeInBlocks (w, audio);
            EXPECT_FALSE (w.finish());
            EXPECT_FALSE (w.ok());
            EXPECT_NE (w.error().find ("Writing '" + target.getFullPathName().toStdString() + "' failed: File too large"), std::string::npos)
                << w.error();
            EXPECT_FALSE (w.commit());
            EXPECT_FALSE (target.exists());
        }
        EXPECT_TRUE (names().isEmpty()) << names().joinIntoString (", ").toStdString();
    }
    setrlimit (RLIMIT_FSIZE, &saved);
    std::signal (SIGXFSZ, previousHandler);
}

// Several files go in place as one transaction: all are placed, or none when one cannot be
// finished or one place cannot take a file.
TEST_F (OutputWriterTest, ATransactionPlacesAllFilesOrNone)
{
    const auto audio = speechLike (1, 0.3);
    auto quieter = audio;
    quieter.applyGain (0.5f); // what the failed sets write: a file they replaced would show it
    auto commitFiles = [&] (const juce::StringArray& names, juce::String& error, const juce::AudioBuffer<float>& samples)
    {
        std::vector<std::unique_ptr<OutputWriter>> writers;
        parloapp::OutputTransaction transaction;
        for (const auto& name : names)
        {
            writers.push_back (std::make_unique<OutputWriter> (folder.getChildFile (name), 48000.0, 1));
            writers.back()->write (samples, samples.getNumSamples());
            if (! transaction.add (*writers.back(), error))
                return false;
        }
        return transaction.commit (error);
    };

    juce::String error;
    ASSERT_TRUE (commitFiles ({ "a.wav", "b.wav", "mix.wav" }, error, audio)) << error;
    EXPECT_EQ (names(), juce::StringArray ({ "a.wav", "b.wav", "mix.wav" }));
    juce::MemoryBlock a;
    ASSERT_TRUE (folder.getChildFile ("a.wav").loadFileAsData (a));

    EXPECT_FALSE (commitFiles ({ "a.wav", "nowhere/c.wav" }, error, quieter));
    EXPECT_NE (error.indexOf ("nowhere/c.wav' cannot be written"), -1) << error;

    folder.getChildFile ("b.wav").deleteFile();
    ASSERT_TRUE (folder.getChildFile ("b.wav").createDirectory());
    ASSERT_TRUE (folder.getChildFile ("b.wav").getChildFile ("keep").replaceWithText ("a folder where b.wav should go"));
    EXPECT_FALSE (commitFiles ({ "a.wav", "b.wav" }, error, quieter));
    EXPECT_NE (error.indexOf ("is a folder"), -1) << error;

    juce::MemoryBlock after;
    ASSERT_TRUE (folder.getChildFile ("a.wav").loadFileAsData (after));
    EXPECT_EQ (after, a) << "nothing was replaced by either failed set";
    EXPECT_EQ (names(), juce::StringArray ({ "a.wav", "b.wav", "mix.wav" })) << "no temporary or journal stays behind";
}

//==============================================================================
TEST (Mp3Options, BitRatesAreCheckedAgainstWhatLameTakes)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    for (const Case& c : { Case { "128", true }, Case { "320", true }, Case { "8", true }, Case { "144", true }, Case { "100", false },
                           Case { "128.5", false }, Case { "fast", false }, Case { "", false } })
    {
        int kbps = 0;
        std::string error;
        EXPECT_EQ (parloapp::parseMp3Bitrate (c.text, kbps, error), c.accepted) << c.text;
        if (! c.accepted)
        {
            EXPECT_EQ (error.rfind ("The option --bitrate takes an MP3 bit rate in kbit/s (8, 16, ", 0), 0u) << error;
        }
    }

    struct RateCase
    {
        int kbps;
        double rate;
        int channels;
        const char* refusal; // the start of it; nullptr when accepted
    };
    const RateCase rates[] = {
        { 128, 48000.0, 1, nullptr },
        { 0, 44100.0, 2, nullptr },
        { 8, 48000.0, 1, "A mono MP3 at 48000 Hz takes 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320 kbit/s, not 8." },
        { 192, 22050.0, 2, "A stereo MP3 at 22050 Hz takes 56, 64, 80, 96, 112, 128, 144 or 160 kbit/s, not 192." },
        // MPEG has these, but their first frame is too small for lame's info tag.
        { 32, 48000.0, 2, "A stereo MP3 at 48000 Hz takes 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320 kbit/s, not 32; below 64 its first"
                          " frame has no room for the tag that gives players its exact length." },
        { 56, 48000.0, 1, "A mono MP3 at 48000 Hz takes 64, " },
        { 48, 44100.0, 1, "A mono MP3 at 44100 Hz takes 56, " },
        { 40, 32000.0, 1, nullptr },
        { 40, 32000.0, 2, "A stereo MP3 at 32000 Hz takes 48, " },
        { 16, 8000.0, 1, "A mono MP3 at 8000 Hz takes 24, 32, 40, 48, 56 or 64 kbit/s, not 16; below 24 " },
        { 128, 96000.0, 2, nullptr }, // encoded at 48 kHz
        { 128, 48000.0, 3, "An MP3 holds one or two channels; the mix has 3." },
        { 32, 4000.0, 1, "An MP3 needs a sample rate of 8000 Hz or more" },
    };
    for (const auto& r : rates)
    {
        const auto error = parloapp::mp3BitrateError (r.kbps, r.rate, r.channels);
        if (r.refusal == nullptr)
            EXPECT_EQ (error, "") << r.kbps << " at " << r.rate;
        else
            EXPECT_EQ (error.rfind (r.refusal, 0), 0u) << error;
    }
    EXPECT_EQ (parloapp::defaultMp3BitrateKbps (48000.0, 1), 128);
    EXPECT_EQ (parloapp::defaultMp3BitrateKbps (48000.0, 2), 192);
    EXPECT_EQ (parloapp::defaultMp3BitrateKbps (24000.0, 2), 160) << "the highest MPEG-2 takes";
}

// Every rate the mix can have, at every bit rate its MP3 is allowed, gets its info tag: the
// allowed ones are what lame writes, not only what MPEG has.
TEST_F (OutputWriterTest, EveryAllowedMp3IsWrittenWithItsInfoTag)
{
    const auto silence = [] (int channels, double rate)
    {
        juce::AudioBuffer<float> b (channels, (int) (rate / 20));
        b.clear();
        return b;
    };
    for (const double rate : { 8000.0, 11025.0, 12000.0, 16000.0, 22050.0, 24000.0, 32000.0, 37800.0, 44100.0, 48000.0, 96000.0, 384000.0 })
        for (const int channels : { 1, 2 })
            for (const int kbps : parloapp::mp3BitratesKbps)
            {
                if (! parloapp::mp3BitrateError (kbps, rate, channels).empty())
                    continue;
                const auto mp3 = folder.getChildFile ("e.mp3");
                OutputWriter w (mp3, rate, channels, { SampleFormat::mp3, kbps });
                writeInBlocks (w, silence (channels, rate));
                EXPECT_TRUE (w.commit()) << kbps << " kbit/s at " << rate << " Hz, " << channels << " channels: " << w.error();
            }
}

// lame's info tag carries the encoder delay and padding; a decoder that reads it (ffmpeg)
// gives back exactly the samples that went in, at the loudness they had.
TEST_F (OutputWriterTest, Mp3DecodesToTheSameLengthAndLoudness)
{
    if (std::system ("ffmpeg -version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";

    for (int channels : { 1, 2 })
    {
        const auto audio = speechLike (channels, 10.0 + 0.123);
        const auto mp3 = folder.getChildFile ("mix" + juce::String (channels) + ".mp3");
        OutputWriter w (mp3, 48000.0, channels, { SampleFormat::mp3 });
        writeInBlocks (w, audio);
        ASSERT_TRUE (w.commit()) << w.error();

        juce::MemoryBlock bytes;
        mp3.loadFileAsData (bytes);
        const std::string head (static_cast<const char*> (bytes.getData()), std::min<size_t> (bytes.getSize(), 200));
        EXPECT_TRUE (head.find ("Info") != std::string::npos && head.find ("LAME") != std::string::npos) << "a LAME info tag in the first frame";

        const auto wav = folder.getChildFile ("decoded" + juce::String (channels) + ".wav");
        const auto command = "ffmpeg -v error -y -i '" + mp3.getFullPathName() + "' -c:a pcm_f32le '" + wav.getFullPathName() + "'";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0);
        const auto decoded = readBack (wav);
        EXPECT_EQ (decoded.getNumSamples(), audio.getNumSamples()) << channels << " channels";
        ASSERT_EQ (decoded.getNumChannels(), channels);

        lilt::LoudnessMeter in, out;
        in.prepare (48000.0, channels);
        out.prepare (48000.0, channels);
        in.process (audio, audio.getNumSamples());
        out.process (decoded, decoded.getNumSamples());
        EXPECT_NEAR (out.integratedLufs(), in.integratedLufs(), 0.1) << "lame's own 0.95 scaling undone";
        std::cout << "[ figures  ] MP3 " << (channels == 1 ? "mono 128" : "stereo 192") << " kbit/s: " << audio.getNumSamples() << " samples in, "
                  << decoded.getNumSamples() << " out; " << in.integratedLufs() << " LUFS in, " << out.integratedLufs() << " out\n";
    }
}
} // namespace
