// The files parlo mix writes are measured as written: the MP3 of a mix under a true-peak ceiling
// stays under it when decoded back, checked by ffmpeg's own decoder and meter; the summary's
// figures are the files'; DC and rumble under a voice change neither the decisions nor the
// reported loudness.

#include "app/OutputWriter.h"
#include "app/WrittenFiles.h"
#include "dsp/TruePeakLimiter.h"
#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>

namespace
{
constexpr double pi = 3.14159265358979323846;

struct FfmpegMeasure
{
    // The fields start as NaN so that a figure that was never read fails the tests: EXPECT_NEAR,
    // EXPECT_LE and ASSERT_GT all reject NaN.
    double lufs = NAN, rangeLu = NAN, truePeakDb = NAN;
};

/** ffmpeg's decoder and its ebur128 filter (true peak on), an implementation of its own. */
FfmpegMeasure ffmpegMeasure (const juce::File& file)
{
    juce::ChildProcess ffmpeg;
    FfmpegMeasure m;
    // The arguments go in as an array, so a path with spaces stays one argument. The null output
    // discards the decoded audio, because only the log is wanted. If ffmpeg can't start, every
    // figure stays NaN.
    if (! ffmpeg.start (juce::StringArray { "ffmpeg", "-hide_banner", "-nostats", "-i", file.getFullPathName(), "-af", "ebur128=peak=true",
                                            "-f", "null", "-" }))
        return m;
    const auto text = ffmpeg.readAllProcessOutput().toStdString();
    // The summary at the end: "    I:  -16.0 LUFS", "    LRA:  4.2 LU", "    Peak:  -1.2 dBFS".
    std::smatch found;
    // Keeps the last match, because ebur128 also logs running values while it decodes and the
    // summary comes after them. No match gives NaN, as does a peak printed as -inf, which the
    // pattern doesn't accept.
    auto last = [&text] (const char* pattern)
    {
        double v = NAN;
        const std::regex re (pattern);
        for (auto it = std::sregex_iterator (text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            v = std::stod ((*it)[1].str());
        return v;
    };
    m.lufs = last ("\n    I: +(-?[0-9.]+) LUFS");
    m.rangeLu = last ("\n    LRA: +(-?[0-9.]+) LU");
    m.truePeakDb = last ("\n    Peak: +(-?[0-9.]+) dBFS");
    return m;
}

std::string path (const juce::File& f)
{
    return f.getFullPathName().toStdString();
}

/** "NAME  talks  NN%" of every mic in a summary. */
std::map<std::string, int> talkShares (const std::string& summary)
{
    std::map<std::string, int> shares;
    // The leading newline and two spaces tie the match to the start of a row, and the name must be
    // free of spaces.
    const std::regex re ("\n  (\\S+) +talks +([0-9]+)%");
    for (auto it = std::sregex_iterator (summary.begin(), summary.end(), re); it != std::sregex_iterator(); ++it)
        shares[(*it)[1].str()] = std::stoi ((*it)[2].str());
    return shares;
}

// Returns the first capture group of the first match as a number. A row missing from the summary
// gives NaN, which then fails the EXPECT_NEAR around it.
double numberAfter (const std::string& text, const std::string& pattern)
{
    std::smatch m;
    return std::regex_search (text, m, std::regex (pattern)) ? std::stod (m[1].str()) : NAN;
}

class WrittenFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parlotest::resetUserFiles();
        folder = parlotest::newTempFolder ("parlo-written");
    }
    void TearDown() override { folder.deleteRecursively(); }

    /** A two-person conversation with known turns, each mic given extra(mic, sample) on top. */
    std::vector<std::string> writeMics (const std::string& tag, const std::function<float (int, int64_t)>& extra)
    {
        auto setup = parlotest::uniformSetup (2, 24.0, 15.0, 3.0, 41);
        // Each turn is a talker with a start and an end in seconds. The turns never overlap and
        // leave 0.7 s between them. Talker 1 speaks for 5.3 + 5.3 = 10.6 s of the 24 s, about 44%.
        setup.turns = { { 0, 0.5, 5.5 }, { 1, 6.2, 11.5 }, { 0, 12.2, 17.5 }, { 1, 18.2, 23.5 } };
        const auto conversation = parlotest::makeConversation (setup);
        std::vector<std::string> files;
        for (int m = 0; m < 2; ++m)
        {
            // A copy, since the conversation is const and the extra signal is added in place.
            auto mic = conversation.mics[(size_t) m];
            for (int i = 0; i < mic.getNumSamples(); ++i)
                mic.setSample (0, i, mic.getSample (0, i) + extra (m, i));
            // The tag names only the folder, so the files are mic0.wav and mic1.wav in every set
            // and the summaries of different sets can be compared by mic name.
            const auto file = folder.getChildFile (tag).getChildFile ("mic" + juce::String (m) + ".wav");
            file.getParentDirectory().createDirectory();
            parlotest::writeWav (file, mic, setup.sampleRate);
            files.push_back (path (file));
        }
        return files;
    }

    juce::File folder;
};
} // namespace

TEST_F (WrittenFilesTest, AnMp3ThatRingsOverTheCeilingIsEncodedAgainUnderIt)
{
    // Dense noise pushed 12 dB into a -1 dBTP limiter: peaks everywhere right at the ceiling,
    // which a 64 kbit/s encoding rings over.
    const double rate = 48000.0;
    const int n = (int) (12.0 * rate);
    juce::AudioBuffer<float> noise (1, n);
    juce::Random random (9);
    for (int i = 0; i < n; ++i)
        noise.setSample (0, i, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
    lilt::TruePeakLimiter limiter;
    limiter.setParameters ({ 12.0f, -1.0f });
    // The block size is the whole signal, because it is limited in a single call.
    limiter.prepare ({ rate, (juce::uint32) n, 1 });
    limiter.process (noise.getArrayOfWritePointers(), n);

    const auto mixFile = folder.getChildFile ("mix.wav");
    parloapp::OutputWriter mix (mixFile, rate, 1, { parloapp::SampleFormat::pcm24, 0 });
    mix.write (noise, n);
    // The mix is finished but never committed: the correction below reads it from its temporary
    // file.
    ASSERT_TRUE (mix.finishOnDisk()) << mix.error();
    const auto mp3File = folder.getChildFile ("episode.mp3");
    // Held by pointer because keepMp3UnderCeiling takes the pointer itself; the commit afterwards
    // goes through it again.
    auto mp3 = std::make_unique<parloapp::OutputWriter> (mp3File, rate, 1, parloapp::OutputFormat { parloapp::SampleFormat::mp3, 64 });
    mp3->write (noise, n);
    ASSERT_TRUE (mp3->finishOnDisk()) << mp3->error();
    const auto first = ffmpegMeasure (mp3->temporary());
    // Without an overshoot in the first encoding there would be nothing to correct, and the checks
    // below would prove nothing.
    ASSERT_GT (first.truePeakDb, -1.0) << "the fixture must ring over the ceiling to show the correction";

    parloapp::Mp3CeilingOutcome outcome;
    std::string error;
    // The correction starts from the 24-bit mix, not from the MP3, and encodes at the same 64
    // kbit/s as the first attempt.
    ASSERT_TRUE (parloapp::keepMp3UnderCeiling (mix.temporary(), rate, -1.0f, mp3, 64, outcome, error)) << error;
    EXPECT_GT (outcome.encodings, 1) << "the correction ran";
    EXPECT_LT (outcome.aimedDbtp, -1.0f);
    ASSERT_TRUE (mp3->commit()) << mp3->error();

    // Measured at the final path after the commit, so the check covers the file a user would get.
    const auto ff = ffmpegMeasure (mp3File);
    EXPECT_LE (ff.truePeakDb, -1.0) << "ffmpeg decodes and measures the MP3 under the ceiling";
    EXPECT_NEAR (outcome.mp3.truePeakDbtp, ff.truePeakDb, 0.15) << "libebur128 and ffmpeg agree on the decoded MP3";
    EXPECT_NEAR (ff.lufs, first.lufs, 0.5) << "the correction costs at most the overshoot (limiter at " << outcome.aimedDbtp << " dBTP, gain "
                                            << outcome.gainDb << " dB)";
}

// The hum's amplitude of 0.28 is 0.198 RMS, which is the -14 dBFS named below. One run writes both
// the WAV and the MP3, and each printed figure is compared with ffmpeg's reading of the same file.
TEST_F (WrittenFilesTest, TheSummaryGivesTheWrittenFilesFiguresWithRumbleUnderTheVoices)
{
    // Strong rumble (a 25 Hz hum at -14 dBFS) in one mic: the reported loudness used to be off
    // the file's by up to 1 LU.
    const auto files = writeMics ("rumble", [] (int mic, int64_t i) { return mic == 0 ? 0.28f * (float) std::sin (2.0 * pi * 25.0 * (double) i / 48000.0) : 0.0f; });
    const auto out = folder.getChildFile ("out"), mp3 = folder.getChildFile ("episode.mp3");
    std::string o, e;
    ASSERT_EQ (parlotest::runMix ({ files[0], files[1], "--out", path (out), "--loudness", "-16", "--mix-mp3", path (mp3), "--bitrate", "64",
                                    "--quiet" },
                                  o, e),
               0)
        << e;
    const auto mix = ffmpegMeasure (out.getChildFile ("mix.wav"));
    const auto encoded = ffmpegMeasure (mp3);
    // The tolerance of 0.11 lets two figures rounded to tenths differ by one step: -16.0 against
    // -16.1 passes, -16.2 fails.
    EXPECT_NEAR (numberAfter (o, "LUFS before, (-?[0-9.]+) LUFS after"), mix.lufs, 0.11) << o;
    EXPECT_NEAR (numberAfter (o, "\n  mix\\.wav +(-?[0-9.]+) LUFS"), mix.lufs, 0.11) << o;
    // The dot doesn't match a line break, so the figure must come from the mix.wav row itself.
    EXPECT_NEAR (numberAfter (o, "\n  mix\\.wav .*true peak (-?[0-9.]+) dBTP"), mix.truePeakDb, 0.15) << o;
    EXPECT_NEAR (numberAfter (o, "\n  mix\\.wav .*loudness range (-?[0-9.]+) LU"), mix.rangeLu, 0.3) << o;
    EXPECT_NEAR (numberAfter (o, "\n  episode\\.mp3 +(-?[0-9.]+) LUFS"), encoded.lufs, 0.11) << o;
    // The command line names no ceiling, so -1 dBTP is what the mix has to keep by default.
    EXPECT_LE (encoded.truePeakDb, -1.0) << o;
    EXPECT_LE (mix.truePeakDb, -1.0) << o;
}

// The three sets differ only in what is added to mic 1: nothing, a constant 0.2, or an 18 Hz hum
// of amplitude 0.1. The clean run's shares are the reference for the other two.
TEST_F (WrittenFilesTest, ADcOffsetOrRumbleDoesNotChangeWhoTalks)
{
    const auto clean = writeMics ("clean", [] (int, int64_t) { return 0.0f; });
    const auto offset = writeMics ("offset", [] (int mic, int64_t) { return mic == 1 ? 0.2f : 0.0f; });
    const auto hum = writeMics ("hum", [] (int mic, int64_t i) { return mic == 1 ? 0.1f * (float) std::sin (2.0 * pi * 18.0 * (double) i / 48000.0) : 0.0f; });
    std::string o, e;
    ASSERT_EQ (parlotest::runMix ({ clean[0], clean[1], "--out", path (folder.getChildFile ("a")), "--quiet" }, o, e), 0) << e;
    const auto reference = talkShares (o);
    // Both mics must have been read from the summary, or the lookup of mic1 would throw and the
    // loop below would compare too little.
    ASSERT_EQ (reference.size(), 2u) << o;
    EXPECT_GT (reference.at ("mic1"), 30) << o;
    for (const auto& files : { offset, hum })
    {
        ASSERT_EQ (parlotest::runMix ({ files[0], files[1], "--out", path (folder.getChildFile ("b")), "--quiet" }, o, e), 0) << e;
        const auto shares = talkShares (o);
        // Looking the name up with at() makes a mic missing from this summary fail the test
        // instead of counting as 0%.
        for (const auto& [name, share] : reference)
            EXPECT_NEAR (shares.at (name), share, 3) << name << "\n" << o;
        // The second pass writes to the same folder, so it must not find the first pass's output
        // there.
        folder.getChildFile ("b").deleteRecursively();
    }
}
