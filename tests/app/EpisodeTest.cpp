// parlo mix as a podcaster uses it around the mix: guests recorded as MP3 or at another rate,
// a loudness target with a true-peak ceiling, talkers levelled against each other, FLAC and MP3
// out. Loudness is checked with libebur128 directly, on the written files.

#include "app/Mix.h"
#include "app/OutputWriter.h"
#include "fixtures/Conversation.h"
#include "host/AudioFile.h"
#include "support/TestSupport.h"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <sstream>

namespace
{
using parlotest::writeWav;

/** Every channel of a file as Parlo reads it (any format), at rate. */
juce::AudioBuffer<float> readAny (const juce::File& file, double rate)
{
    // Resampling to the asked rate happens in openAudioFile, so buffers from files of different
    // rates can be compared sample by sample. The warnings are dropped here.
    std::vector<juce::String> warnings;
    juce::String error;
    const auto audio = parlohost::openAudioFile (file, rate, warnings, error);
    if (audio == nullptr)
    {
        // ADD_FAILURE marks the test failed without ending it; the caller goes on with an empty
        // buffer of no channels and no samples.
        ADD_FAILURE() << error;
        return {};
    }
    juce::AudioBuffer<float> out (audio->numChannels, (int) audio->numSamples);
    auto reader = audio->createReader();
    EXPECT_TRUE (reader != nullptr && reader->readAudioSamples (0, audio->numSamples, out.getArrayOfWritePointers()));
    return out;
}

// Integrated loudness in LUFS and the highest true peak of the channels in dB relative to full
// scale.
struct Loudness
{
    double lufs = 0.0, truePeakDb = 0.0;
};

// Measures the samples from from up to but not including to; a negative to stands for the end of
// the buffer.
Loudness measure (const juce::AudioBuffer<float>& audio, double rate, int64_t from = 0, int64_t to = -1)
{
    if (to < 0)
        to = audio.getNumSamples();
    // Both flags are needed: the integrated loudness and the true peak read below are only
    // available for modes requested at this point.
    auto* state = ebur128_init ((unsigned) audio.getNumChannels(), (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // libebur128 wants interleaved samples while the JUCE buffer keeps each channel apart, so the
    // inner loop runs over the channels.
    std::vector<float> frames;
    for (int64_t i = from; i < to; ++i)
        for (int c = 0; c < audio.getNumChannels(); ++c)
            frames.push_back (audio.getSample (c, (int) i));
    // The count is in frames, not floats: 48000 frames of stereo are 96000 values in the vector.
    ebur128_add_frames_float (state, frames.data(), (size_t) (to - from));
    Loudness l;
    ebur128_loudness_global (state, &l.lufs);
    double peak = 0.0, p = 0.0;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        if (ebur128_true_peak (state, (unsigned) c, &p) == EBUR128_SUCCESS)
            peak = std::max (peak, p);
    // The library gives the peak as a linear value, so 0.5 becomes about -6 dB. The small addend
    // keeps the logarithm finite: pure silence gives -240 dB.
    l.truePeakDb = 20.0 * std::log10 (peak + 1e-12);
    ebur128_destroy (&state);
    return l;
}

/** One track's speech loudness over the steady middle of the turns its person has alone. */
double soloLoudness (const juce::AudioBuffer<float>& track, const std::vector<parlotest::Turn>& turns, int talker, double rate)
{
    // The turns of one talker never overlap, so together they fit into the length of the track.
    // What lies after length is never filled, and the measurement below stops there.
    juce::AudioBuffer<float> joined (1, track.getNumSamples());
    int length = 0;
    for (const auto& turn : turns)
        if (turn.talker == talker)
        {
            // The cut drops the first 0.5 s and the last 0.3 s, where gains may still be moving. A
            // turn from 0.5 to 6.0 s is measured from 1.0 to 5.7 s.
            const int from = (int) ((turn.start + 0.5) * rate), to = (int) ((turn.end - 0.3) * rate);
            joined.copyFrom (0, length, track, 0, from, to - from);
            length += to - from;
        }
    return measure (joined, rate, 0, length).lufs;
}

/** The gain (dB) a track got over each 50 ms where its input is well above the noise. */
std::vector<float> gainsOf (const juce::AudioBuffer<float>& written, const juce::AudioBuffer<float>& input, double rate)
{
    const int block = (int) (0.05 * rate);
    std::vector<float> gains;
    // Only whole blocks that both buffers cover are used, 2400 samples each at 48 kHz; a shorter
    // rest at the end is left out.
    for (int i = 0; i + block <= std::min (written.getNumSamples(), input.getNumSamples()); i += block)
    {
        const float in = input.getRMSLevel (0, i, block), out = written.getRMSLevel (0, i, block);
        // An input level of 0.003 is about -50 dB. Quieter blocks become NAN instead of being
        // skipped, so index i means the same moment in every list. The addend keeps a fully muted
        // output from giving minus infinity; input 0.1 with output 0.05 gives about -6 dB.
        gains.push_back (in > 0.003f ? 20.0f * std::log10 ((out + 1e-9f) / in) : NAN);
    }
    return gains;
}

class EpisodeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = new juce::File (parlotest::newTempFolder ("parlo-episode"));
        auto setup = parlotest::uniformSetup (3, 36.0, 15.0, 3.0, 23);
        // Two turns for each talker with pauses of 0.5 to 0.7 s and no overlap, so soloLoudness
        // can find stretches where one person speaks alone.
        setup.turns = { { 0, 0.5, 6.0 }, { 1, 6.6, 12.0 }, { 2, 12.7, 18.0 }, { 0, 18.6, 24.0 }, { 1, 24.5, 30.0 }, { 2, 30.6, 35.5 } };
        setup.voiceDb = { -20.0, -30.0, -24.0 }; // the guests recorded quieter than the host
        // The conversation is kept for the whole suite because the tests also compare the written
        // files with the original microphone signals and turn times.
        conversation = new parlotest::Conversation (parlotest::makeConversation (setup));
        for (int m = 0; m < 3; ++m)
            writeWav (input (m), conversation->mics[(size_t) m], setup.sampleRate);
    }

    static void TearDownTestSuite()
    {
        folder->deleteRecursively();
        delete folder;
        delete conversation;
    }

    void SetUp() override { parlotest::resetUserFiles(); }

    // The base name matters: the mixer names each track's output after its input, so mic1.wav
    // comes back as mic1 in the output folder.
    static juce::File input (int m) { return folder->getChildFile ("mic" + juce::String (m) + ".wav"); }
    static double rate() { return conversation->setup.sampleRate; }
    static std::string path (const juce::File& f) { return f.getFullPathName().toStdString(); }

    static int run (const std::vector<std::string>& args, std::string& out, std::string& err) { return parlotest::runMix (args, out, err); }

    static inline juce::File* folder = nullptr;
    static inline parlotest::Conversation* conversation = nullptr;
};
} // namespace

TEST_F (EpisodeTest, AnMp3GuestAndAGuestAt44kAreMixedAsIfAllWereWavAt48k)
{
    // Guest 1 sends an MP3, guest 2 a FLAC at 44.1 kHz.
    const auto mp3 = folder->getChildFile ("guest1.mp3");
    {
        // The inner scope destroys the writer before the mixer opens the file; the test goes on
        // only if commit reports success.
        parloapp::OutputWriter writer (mp3, rate(), 1, { parloapp::SampleFormat::mp3, 192 });
        writer.write (conversation->mics[1], conversation->mics[1].getNumSamples());
        ASSERT_TRUE (writer.commit()) << writer.error();
    }
    const auto flac = folder->getChildFile ("guest2.flac");
    {
        const auto& mic = conversation->mics[2];
        // 36 s at 48 kHz are 1728000 samples, which become 1587600 at 44.1 kHz. The 16 extra leave
        // room for rounding, and done tells how many were really produced.
        std::vector<float> at44 ((size_t) (mic.getNumSamples() * 44100.0 / rate()) + 16);
        size_t done = 0;
        // soxr returns a null pointer on success and an error text otherwise, hence the comparison
        // with nullptr.
        ASSERT_EQ (soxr_oneshot (rate(), 44100.0, 1, mic.getReadPointer (0), (size_t) mic.getNumSamples(), nullptr, at44.data(), at44.size(),
                                 &done, nullptr, nullptr, nullptr),
                   nullptr);
        juce::AudioBuffer<float> buffer (1, (int) done);
        buffer.copyFrom (0, 0, at44.data(), (int) done);
        parloapp::OutputWriter writer (flac, 44100.0, 1, { parloapp::SampleFormat::flac24, 0 });
        writer.write (buffer, (int) done);
        ASSERT_TRUE (writer.commit()) << writer.error();
    }

    std::string o, e;
    const auto plain = folder->getChildFile ("plain"), mixed = folder->getChildFile ("mixed");
    // The first run, with plain WAV inputs, is the reference for the second, in which two of the
    // same voices arrive in other formats.
    ASSERT_EQ (run ({ path (input (0)), path (input (1)), path (input (2)), "--out", path (plain), "--quiet" }, o, e), 0) << e;
    ASSERT_EQ (run ({ path (input (0)), path (mp3), path (flac), "--out", path (mixed), "--quiet" }, o, e), 0) << e;
    EXPECT_NE (o.find ("at 48000 Hz"), std::string::npos) << o;
    EXPECT_NE (o.find ("resampled: guest2.flac from 44100 Hz"), std::string::npos) << o;
    EXPECT_EQ (o.find ("resampled: guest1"), std::string::npos) << "an MP3 at the session's rate is only decoded";

    // The same decisions: every mic got the same gain over time, within what the codecs change.
    const juce::String names[3][2] = { { "mic0", "mic0" }, { "mic1", "guest1" }, { "mic2", "guest2" } };
    for (int m = 0; m < 3; ++m)
    {
        // Both runs are measured against the original microphone signal, not the decoded guest
        // file, so the two lists share one reference. They only line up if decoding and resampling
        // add no delay.
        const auto a = gainsOf (readAny (plain.getChildFile (names[m][0] + ".wav"), rate()), conversation->mics[(size_t) m], rate());
        const auto b = gainsOf (readAny (mixed.getChildFile (names[m][1] + ".wav"), rate()), conversation->mics[(size_t) m], rate());
        int compared = 0, differ = 0;
        for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            if (std::isfinite (a[i]) && std::isfinite (b[i]))
            {
                ++compared;
                differ += std::abs (a[i] - b[i]) > 1.5f ? 1 : 0;
            }
        // Guards against an empty comparison: more than 100 blocks means over 5 s of speech. The
        // next check allows 2 percent of them to differ, for example 6 of 300.
        EXPECT_GT (compared, 100);
        EXPECT_LE (differ, compared / 50) << names[m][1] << ": " << differ << " of " << compared << " blocks got another gain";
    }
}

TEST_F (EpisodeTest, LoudnessTargetAndLevelledVoicesLandWhereAsked)
{
    // The ceiling is -1 in the cases that pass no --true-peak, so they test the default as well.
    // Reachable is true unless an entry says otherwise, as only the last one does.
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        double target, ceiling;
        bool levelled;
        bool reachable = true;
    } cases[] = {
        { "podcast", { "--loudness", "-16" }, -16.0, -1.0, false },
        { "broadcast, 16-bit", { "--loudness", "-23", "--format", "16" }, -23.0, -1.0, false },
        { "loud, lower ceiling", { "--loudness", "-14", "--true-peak", "-2", "--format", "float" }, -14.0, -2.0, false },
        { "levelled voices", { "--level-voices", "--loudness", "-16", "--format", "float" }, -16.0, -1.0, true },
        // Speech this loud under a -3 dBTP ceiling would need its peaks crushed: the limiter stops
        // short of that and the summary says the target was not reached.
        { "out of reach", { "--loudness", "-8", "--true-peak", "-3", "--format", "float" }, -8.0, -3.0, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto out = folder->getChildFile ("loud");
        // Each case writes the same file names, so the folder is removed first; otherwise files of
        // the previous case could be measured by mistake.
        out.deleteRecursively();
        std::vector<std::string> args { path (input (0)), path (input (1)), path (input (2)), "--out", path (out), "--quiet" };
        args.insert (args.end(), c.options.begin(), c.options.end());
        std::string o, e;
        ASSERT_EQ (run (args, o, e), 0) << e;
        EXPECT_NE (o.find ("LUFS before"), std::string::npos) << o;
        EXPECT_NE (o.find ("loudness range"), std::string::npos) << o;

        const auto mix = readAny (out.getChildFile ("mix.wav"), rate());
        const auto measured = measure (mix, rate());
        if (c.reachable)
            EXPECT_NEAR (measured.lufs, c.target, 0.5);
        else
        {
            // The miss has to be a real one: for a target of -8 the mix must stay below -8.5 LUFS,
            // and the summary must admit it.
            EXPECT_LT (measured.lufs, c.target - 0.5);
            EXPECT_NE (o.find ("not reached"), std::string::npos) << o;
        }
        EXPECT_LE (measured.truePeakDb, c.ceiling + 0.05);

        // The tracks still add up to the mix.
        std::vector<juce::AudioBuffer<float>> tracks;
        for (int m = 0; m < 3; ++m)
            tracks.push_back (readAny (out.getChildFile ("mic" + juce::String (m) + ".wav"), rate()));
        double worst = 0.0;
        for (int i = 0; i < mix.getNumSamples(); ++i)
            worst = std::max (worst, (double) std::abs (tracks[0].getSample (0, i) + tracks[1].getSample (0, i) + tracks[2].getSample (0, i)
                                                        - mix.getSample (0, i)));
        // The bound has to hold for the 16-bit case too, where three tracks and the mix are
        // rounded separately. One 16-bit step is about 3e-5, so it allows roughly ten steps.
        EXPECT_LT (worst, 3e-4) << "the sum of the tracks is the mix";

        // Voices recorded 10 dB apart: levelled, each talker's speech within 1 LU of the others.
        double lo = 1e9, hi = -1e9;
        for (int m = 0; m < 3; ++m)
        {
            // Each talker is measured in their own output track and only during their own turns,
            // so other voices and pauses don't pull the value down.
            const double l = soloLoudness (tracks[(size_t) m], conversation->setup.turns, m, rate());
            lo = std::min (lo, l);
            hi = std::max (hi, l);
        }
        if (c.levelled)
        {
            EXPECT_LT (hi - lo, 1.0) << o;
            EXPECT_NE (o.find ("gain +"), std::string::npos) << o;
        }
        else if (c.target <= -16.0)
        {
            // The voices went in 10 dB apart, so 8 leaves 2 dB for what the limiter takes from the
            // loudest one. The cases at -14 and -8 skip this check.
            EXPECT_GT (hi - lo, 8.0) << "without --level-voices the voices keep their own levels (where the limiter has little to do)";
        }
    }
}

TEST_F (EpisodeTest, FlacTracksAndAnMp3MixComeOutWholeAndAsLoud)
{
    const auto out = folder->getChildFile ("publish");
    const auto mp3 = folder->getChildFile ("episode.mp3");
    std::string o, e;
    ASSERT_EQ (run ({ path (input (0)), path (input (1)), path (input (2)), "--out", path (out), "--format", "flac", "--loudness", "-19",
                      "--mix-mp3", path (mp3), "--quiet" },
                    o, e),
               0)
        << e;
    EXPECT_NE (o.find ("wrote the MP3"), std::string::npos) << o;
    EXPECT_FALSE (out.getChildFile ("mix.wav").exists());
    const auto mix = readAny (out.getChildFile ("mix.flac"), rate());
    const auto track = readAny (out.getChildFile ("mic1.flac"), rate());
    const auto decoded = readAny (mp3, rate());
    EXPECT_EQ (mix.getNumSamples(), conversation->mics[0].getNumSamples());
    EXPECT_EQ (track.getNumSamples(), mix.getNumSamples());
    // MP3 works in blocks of 1152 samples and the encoder adds a delay, so equal lengths require
    // that the reader trims the extra samples at both ends.
    EXPECT_EQ (decoded.getNumSamples(), mix.getNumSamples()) << "the MP3 decodes to exactly the mix's length";
    EXPECT_NEAR (measure (decoded, rate()).lufs, measure (mix, rate()).lufs, 0.5);
    // Lossy coding can raise peaks above those of the mix it was made from, so the ceiling is
    // checked on the decoded MP3 and not just on the mix.
    EXPECT_LE (measure (decoded, rate()).truePeakDb, -1.0) << "the MP3 decoded back keeps the ceiling\n" << o;
    EXPECT_NEAR (measure (mix, rate()).lufs, -19.0, 0.5);
    // The search does not go into subfolders; it covers the folder in which episode.mp3 itself was
    // written.
    EXPECT_EQ (folder->getNumberOfChildFiles (juce::File::findFiles, "*.partial"), 0);
}

TEST_F (EpisodeTest, BadRequestsGetOneSentenceAndWriteNothing)
{
    const auto out = folder->getChildFile ("refused");
    const auto bad = folder->getChildFile ("broken.mp3");
    juce::MemoryBlock noise (40000);
    // The fixed seed gives the same noise in every run, so the decoder meets the same broken file
    // each time.
    juce::Random random (5);
    random.fillBitsRandomly (noise.getData(), noise.getSize());
    bad.replaceWithData (noise.getData(), noise.getSize());

    const auto m0 = path (input (0)), m1 = path (input (1)), o = path (out);
    // Each entry spoils one request, and says is a piece of the message it must cause. The 8000 Hz
    // entry fails because MP3 offers 320 kbit/s only at sample rates of 32 kHz and above; its
    // output path is mic1.wav with the last three letters replaced by mp3.
    struct Case
    {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        { { m0, m1, "--out", o, "--loudness", "12" }, "--loudness takes a number from -70 to 0 LUFS" },
        { { m0, m1, "--out", o, "--loudness", "loud" }, "--loudness takes" },
        { { m0, m1, "--out", o, "--true-peak", "3" }, "--true-peak takes a number from -20 to 0" },
        { { m0, m1, "--out", o, "--format", "mp3" }, "--format takes 16, 24, float or flac" },
        { { m0, m1, "--out", o, "--mix-mp3", path (folder->getChildFile ("episode.wav")) }, "ends in .mp3" },
        { { m0, m1, "--out", o, "--mix-mp3", path (folder->getChildFile ("e.mp3")), "--bitrate", "100" }, "--bitrate" },
        { { m0, m1, "--out", o, "--bitrate", "128" }, "give --mix-mp3" },
        { { m0, m1, "--out", o, "--mix-mp3", m1.substr (0, m1.size() - 3) + "mp3", "--rate", "8000", "--bitrate", "320" }, "320" },
        { { m0, m1, "--out", o, "--mix-mp3", path (folder->getChildFile ("e.mp3")), "--bitrate", "32" }, "not 32; below 64 its first frame has no room" },
        { { m0, m1, "--out", o, "--mix-mp3", m1 }, "ends in .mp3" },
        { { m0, path (bad), "--out", o }, "broken.mp3" },
        { { m0, m1, "--out", o, "--rate", "1000" }, "--rate takes a sample rate from 8000 to 384000 Hz" },
    };
    // The case is taken by value because --quiet is appended to its arguments.
    for (auto c : cases)
    {
        std::string stdoutText, e;
        c.args.push_back ("--quiet");
        EXPECT_NE (run (c.args, stdoutText, e), 0) << c.says;
        EXPECT_NE (e.find (c.says), std::string::npos) << e;
        // A message that ends in a newline may hold just that one, and one without it may hold
        // none. The test for empty comes first because back() must not be called on an empty
        // string.
        EXPECT_EQ (std::count (e.begin(), e.end(), '\n'), e.empty() || e.back() != '\n' ? 0 : 1) << "one sentence: " << e;
    }
    // The cases share this folder, so one check after the loop catches any of them that created
    // it.
    EXPECT_FALSE (out.exists()) << "nothing is written";
}
