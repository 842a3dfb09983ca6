// A music bed mixed with two mics whose turns are known: it is never a talker, plays at unity
// while nobody talks, sits --duck dB down under speech and is already down when a turn starts,
// leaves the voices' decisions and levelling alone, and the tracks still add up to the mix.

#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace
{
// The one rate for the files written here and for turning seconds into sample positions when they
// are read back.
constexpr double rate = 48000.0, pi = 3.14159265358979323846;
// Used both to make the bed and as the reference in gainAt, so the two cannot drift apart.
constexpr float bedAmplitude = 0.1f;

std::string path (const juce::File& f)
{
    return f.getFullPathName().toStdString();
}

/** The bed's gain (dB) in the written music track around time t (20 ms: four whole periods of
    the bed's 200 Hz), against the bed. */
double gainAt (const juce::AudioBuffer<float>& written, double t)
{
    // 960 samples centred on t; a period of 200 Hz is 240 samples. Over whole periods the RMS does
    // not depend on where in the wave the window starts. The caller keeps t at least 10 ms inside
    // the file.
    const int from = (int) ((t - 0.01) * rate), n = (int) (0.02 * rate);
    // A sine's RMS is its amplitude over the square root of 2, here 0.0707. A measured 0.0178 is
    // about a quarter of that and gives -12 dB.
    return 20.0 * std::log10 (written.getRMSLevel (0, from, n) / (bedAmplitude / std::sqrt (2.0f)));
}

// Collects the start of each talker's line up to the percentage, so two runs can be compared by
// who talks how much. The bed's line says "music" instead of "talks" and is not matched, which
// lets a summary with a bed equal one without.
std::string talkLines (const std::string& summary)
{
    std::string lines;
    const std::regex re ("\n  \\S+ +talks +[0-9]+%");
    for (auto it = std::sregex_iterator (summary.begin(), summary.end(), re); it != std::sregex_iterator(); ++it)
        lines += it->str();
    return lines;
}

// The mics and the bed are written once for the suite, and each test mixes them by another route:
// plain arguments, a session file, or the real-time and live modes. The bed is a steady sine of
// known level, so gainAt can read the ducking from the written track at any moment, and turns()
// says what that gain should be.
class MusicTrackTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = new juce::File (parlotest::newTempFolder ("parlo-music"));
        auto setup = parlotest::uniformSetup (2, 26.0, 15.0, 3.0, 17);
        // A long gap (5.5 to 10 s) where only the music plays.
        setup.turns = turns();
        // Local, because the tests need just the written files and the turn times.
        const auto conversation = parlotest::makeConversation (setup);
        for (int m = 0; m < 2; ++m)
            parlotest::writeWav (folder->getChildFile ("mic" + juce::String (m) + ".wav"), conversation.mics[(size_t) m], rate);
        // As long as the 26 s conversation, 1248000 samples, so there is a bed under every turn
        // and the tracks can be summed to the end.
        parlotest::writeWav (folder->getChildFile ("bed.wav"),
                             parlotest::makeBuffer ((int64_t) (26.0 * rate), 1, [] (int, int64_t i) { return bedAmplitude * (float) std::sin (2.0 * pi * 200.0 * (double) i / rate); }),
                             rate, 32);
    }
    static void TearDownTestSuite()
    {
        folder->deleteRecursively();
        delete folder;
    }
    void SetUp() override { parlotest::resetUserFiles(); }

    // Serves both to generate the speech and to check the ducking. The gaps differ on purpose of
    // the checks: 4.5 s before the second turn, where the bed has to come back up, and 0.6 s
    // before the third, where it has to stay down.
    static std::vector<parlotest::Turn> turns() { return { { 0, 0.5, 5.5 }, { 1, 10.0, 16.0 }, { 0, 16.6, 25.5 } }; }
    static std::string in (const char* name) { return path (folder->getChildFile (name)); }

    static inline juce::File* folder = nullptr;
};
} // namespace

TEST_F (MusicTrackTest, TheBedPlaysAloneAtUnityAndIsDuckedUnderEveryTurn)
{
    std::string plain, o, e;
    // The reference run, the same two mics without a bed.
    ASSERT_EQ (parlotest::runMix ({ in ("mic0.wav"), in ("mic1.wav"), "--out", path (folder->getChildFile ("plain")), "--quiet" }, plain, e), 0) << e;
    const auto out = folder->getChildFile ("bed");
    ASSERT_EQ (parlotest::runMix ({ in ("mic0.wav"), in ("mic1.wav"), "--music", in ("bed.wav"), "--out", path (out), "--format", "float", "--quiet" }, o, e), 0)
        << e;
    EXPECT_EQ (talkLines (o), talkLines (plain)) << "the music changes nobody's decisions\n" << o;
    EXPECT_NE (o.find ("mixed 2 mics"), std::string::npos) << o;
    // No --duck was given, so this is the default depth.
    EXPECT_NE (o.find ("\n  bed   music, 12.0 dB down under speech"), std::string::npos) << o;

    const auto bed = parlotest::readWav (out.getChildFile ("bed.wav"));
    // At least 1.5 s after one turn ends and 1 s before the next starts, so a gain that is still
    // moving near either turn is not measured.
    for (double t : { 7.0, 8.0, 9.0 })
        EXPECT_NEAR (gainAt (bed, t), 0.0, 0.05) << "unity while nobody talks, at " << t << " s";
    for (const auto& turn : turns())
    {
        SCOPED_TRACE (turn.start);
        // The middles are at 3.0, 13.0 and 21.05 s, well away from where the gain moves.
        EXPECT_NEAR (gainAt (bed, (turn.start + turn.end) / 2.0), -12.0, 0.05) << "under speech";
        // The window covers 10 to 30 ms into the turn. Being within 3 dB of the full depth that
        // early means the gain began to fall before the speech did.
        EXPECT_LT (gainAt (bed, turn.start + 0.02), -9.0) << "already down as the turn starts";
    }
    EXPECT_NEAR (gainAt (bed, 16.3), -12.0, 0.05) << "a pause of 0.6 s between turns stays down";

    // Every track, the bed included, adds up to the mix.
    const auto mix = parlotest::readWav (out.getChildFile ("mix.wav"));
    const auto a = parlotest::readWav (out.getChildFile ("mic0.wav")), b = parlotest::readWav (out.getChildFile ("mic1.wav"));
    float worst = 0.0f;
    for (int i = 0; i < mix.getNumSamples(); ++i)
        worst = std::max (worst, std::abs (a.getSample (0, i) + b.getSample (0, i) + bed.getSample (0, i) - mix.getSample (0, i)));
    EXPECT_LT (worst, 1e-6f);
}

TEST_F (MusicTrackTest, ASessionsMusicTrackDucksByTheAskedDepthAndStaysOutOfVoiceLevelling)
{
    // The music comes first, so the mics are not the first tracks, and one mic leaves out "kind"
    // while the other states it.
    folder->getChildFile ("show.json").replaceWithText (R"({ "tracks": [
        { "name": "Theme", "kind": "music", "regions": [ { "file": "bed.wav", "start": 0 } ] },
        { "name": "Host", "regions": [ { "file": "mic0.wav" } ] },
        { "name": "Guest", "kind": "mic", "regions": [ { "file": "mic1.wav" } ] } ] })");
    const auto out = folder->getChildFile ("session");
    std::string o, e;
    ASSERT_EQ (parlotest::runMix ({ "--session", in ("show.json"), "--out", path (out), "--duck", "6", "--level-voices", "--format", "float", "--quiet" }, o, e),
               0)
        << e;
    EXPECT_NE (o.find ("Theme  music, 6.0 dB down under speech"), std::string::npos) << o;
    EXPECT_EQ (o.find ("Theme  talks"), std::string::npos) << o;
    // The search starts at the levelling part, because the summary names the Theme in its own
    // music line as well.
    const auto voices = o.substr (o.find ("voices ("));
    EXPECT_EQ (voices.find ("Theme"), std::string::npos) << "the music is no voice to level\n" << o;
    // The file is named after the session's track, not after the bed.wav it plays.
    const auto theme = parlotest::readWav (out.getChildFile ("Theme.wav"));
    EXPECT_NEAR (gainAt (theme, 8.0), 0.0, 0.05);
    // The middle of the turn from 10 to 16 s, where the 6 dB asked for replaces the default 12.
    EXPECT_NEAR (gainAt (theme, 13.0), -6.0, 0.05);

    folder->getChildFile ("odd.json").replaceWithText (R"({ "tracks": [ { "name": "A", "kind": "jingle", "regions": [ { "file": "bed.wav" } ] },
        { "name": "B", "regions": [ { "file": "mic0.wav" } ] }, { "name": "C", "regions": [ { "file": "mic1.wav" } ] } ] })");
    EXPECT_EQ (parlotest::runMix ({ "--session", in ("odd.json"), "--out", path (folder->getChildFile ("odd")), "--quiet" }, o, e), 1);
    EXPECT_NE (e.find ("is of the kind 'jingle'; a track is a \"mic\" or \"music\""), std::string::npos) << e;
    // One mic and a bed are two files but still one mic, so the run is refused.
    EXPECT_EQ (parlotest::runMix ({ in ("mic0.wav"), "--music", in ("bed.wav"), "--out", path (folder->getChildFile ("odd")), "--quiet" }, o, e), 1);
    EXPECT_NE (e.find ("two or more mics"), std::string::npos) << e;
}

TEST_F (MusicTrackTest, TheBedIsDuckedTheSameThroughTheRealTimeAndLivePaths)
{
    for (const char* mode : { "--realtime", "--live" })
    {
        SCOPED_TRACE (mode);
        // The mode without its dashes names the folder, so the two passes write to different
        // places.
        const auto out = folder->getChildFile (juce::String (mode).trimCharactersAtStart ("-"));
        std::string o, e;
        ASSERT_EQ (parlotest::runMix ({ in ("mic0.wav"), in ("mic1.wav"), "--music", in ("bed.wav"), "--out", path (out), "--format", "float", mode, "--quiet" }, o, e),
                   0)
            << e;
        const auto bed = parlotest::readWav (out.getChildFile ("bed.wav"));
        // The same tolerance as in the ordinary run, so these paths get no allowance for working
        // block by block.
        EXPECT_NEAR (gainAt (bed, 8.0), 0.0, 0.05) << "unity while nobody talks";
        for (const auto& turn : turns())
            EXPECT_NEAR (gainAt (bed, (turn.start + turn.end) / 2.0), -12.0, 0.05) << "under the turn from " << turn.start << " s";
        const auto mix = parlotest::readWav (out.getChildFile ("mix.wav"));
        const auto a = parlotest::readWav (out.getChildFile ("mic0.wav")), b = parlotest::readWav (out.getChildFile ("mic1.wav"));
        // The loop below runs to the mix's length and reads the bed at the same positions, so a
        // shorter bed has to end the test first.
        ASSERT_EQ (bed.getNumSamples(), mix.getNumSamples());
        float worst = 0.0f;
        for (int i = 0; i < mix.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (a.getSample (0, i) + b.getSample (0, i) + bed.getSample (0, i) - mix.getSample (0, i)));
        EXPECT_LT (worst, 1e-6f) << "the tracks add up to the mix";
    }
}
