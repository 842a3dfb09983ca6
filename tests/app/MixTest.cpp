// parlo mix end to end, on a generated three-talker conversation written to files.

#include "app/Mix.h"
#include "fixtures/Conversation.h"
#include "host/SessionHost.h"
#include "plugin/LiltDefaults.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace
{
using parlotest::readWav;
using parlotest::writeWav;

// Level of the samples in [from, to) as the mean square in dB. The caller keeps the range inside
// the buffer, as nothing is checked here. The 1e-20 keeps the logarithm finite: digital silence
// gives -200 dB instead of minus infinity. An empty range divides by 1 rather than 0 and gives the
// same -200 dB.
double rmsDb (const float* x, int64_t from, int64_t to)
{
    double acc = 0;
    for (int64_t i = from; i < to; ++i)
        acc += (double) x[i] * x[i];
    return 10.0 * std::log10 (acc / (double) std::max<int64_t> (1, to - from) + 1e-20);
}

// One conversation is generated and written as mic0.wav to mic2.wav for the whole suite, because
// the tests just read it. A test passes those paths to run(), which fills the two output strings
// and returns the exit code, then reads back what was written. Outputs go into a subfolder of the
// shared folder with a name of the test's own, so the tests do not depend on each other's order. A
// new test must leave the three input files as they are.
class MixTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = new juce::File (parlotest::newTempFolder ("parlo-mix"));

        // Three talkers with solo turns longer than 2 s, each voice 12 to 16 dB down and 2 to
        // 5 ms late in the other mics.
        auto setup = parlotest::uniformSetup (3, 40.0, 14.0, 3.0, 11);
        // The turns do not overlap and leave gaps of 0.6 to 0.8 s, and each talker has two of
        // them. The shortest lasts 4.8 s (20.2 to 25.0), so the steady part measured later, which
        // drops 1.5 s, is still 3.3 s long.
        setup.turns = { { 0, 0.5, 6.5 }, { 1, 7.2, 13.0 }, { 2, 13.8, 19.5 }, { 0, 20.2, 25.0 }, { 1, 25.6, 31.0 }, { 2, 31.8, 37.5 } };
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i)
            {
                // Gives 12, 14 or 16 dB. Off the diagonal each value comes up twice, for example
                // [0][1] and [1][0] are both 14, so the median of the six is 14 dB. The test of
                // --auto compares the reported leak with that median.
                setup.bleedDb[(size_t) k][(size_t) i] = 12.0 + 2.0 * ((k + i) % 3);
                // The delays are not symmetric: [0][1] is 2 + 2 = 4 ms while [1][0] is 2 + 1 = 3
                // ms, so a pair of mics does not share one delay in both directions.
                setup.delayMs[(size_t) k][(size_t) i] = 2.0 + (k + 2 * i) % 4;
            }
        // Kept for the whole suite, because the tests compare the written files with these buffers
        // and take the turns, bleed and sample rate from its setup.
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

    // Runs before each test, unlike the suite's set-up, which runs once. The comparison of the
    // saved defaults with lilt::Settings {} relies on no earlier test having left other defaults
    // behind.
    void SetUp() override { parlotest::resetUserFiles(); }

    // The file name matters beyond this function: the run names a written track after its input,
    // and --lead takes the same name without the extension.
    static juce::File input (int m) { return folder->getChildFile (juce::String ("mic") + juce::String (m) + ".wav"); }

    static int run (const std::vector<std::string>& args, std::string& out, std::string& err) { return parlotest::runMix (args, out, err); }

    static std::vector<std::string> inputs()
    {
        return { input (0).getFullPathName().toStdString(), input (1).getFullPathName().toStdString(), input (2).getFullPathName().toStdString() };
    }

    // Pointers, because the folder and the conversation can be made only when the suite starts;
    // both are null until SetUpTestSuite has run, and TearDownTestSuite deletes them.
    static inline juce::File* folder = nullptr;
    static inline parlotest::Conversation* conversation = nullptr;
};
} // namespace

TEST_F (MixTest, OtherMicsGoDownByTheRangeWhileTheTalkersOwnStaysOpen)
{
    const auto out = folder->getChildFile ("out");
    auto args = inputs();
    // Float output keeps rounding to an integer format out of the levels compared below. The range
    // is given explicitly, so the -12 dB expected does not hang on the default.
    args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--format", "float", "--range", "12", "--quiet" });
    std::string stdoutText, stderrText;
    ASSERT_EQ (run (args, stdoutText, stderrText), 0) << stderrText;
    EXPECT_TRUE (stderrText.empty()) << "--quiet";
    EXPECT_NE (stdoutText.find ("mixed 3 mics"), std::string::npos) << stdoutText;
    EXPECT_NE (stdoutText.find ("turn down others 12.0 dB"), std::string::npos) << stdoutText;
    EXPECT_NE (stdoutText.find ("took: reading"), std::string::npos);

    const double rate = conversation->setup.sampleRate;
    for (int m = 0; m < 3; ++m)
    {
        const auto mixed = readWav (out.getChildFile ("mic" + juce::String (m) + ".wav"));
        // The window below is computed once and used to index both buffers, and rmsDb checks no
        // bounds, so a different length has to end the test here.
        ASSERT_EQ (mixed.getNumSamples(), conversation->mics[(size_t) m].getNumSamples());
        // Three mics against six turns make 18 measurements: 6 of a mic in its talker's own turn
        // and 12 of a mic that should be turned down.
        for (const auto& turn : conversation->setup.turns)
        {
            // The steady part of the turn: a second after it starts to half a second before it ends.
            const auto from = (int64_t) ((turn.start + 1.0) * rate), to = (int64_t) ((turn.end - 0.5) * rate);
            // Output level less input level over the same samples, so how loud the talker or the
            // bleed is cancels out. Bleed at -40 dB that comes out at -52 dB gives -12.
            const double change = rmsDb (mixed.getReadPointer (0), from, to) - rmsDb (conversation->mics[(size_t) m].getReadPointer (0), from, to);
            if (turn.talker == m)
                EXPECT_NEAR (change, 0.0, 1.0) << "mic " << m << " in its own turn at " << turn.start;
            else
                EXPECT_NEAR (change, -12.0, 1.0) << "mic " << m << " while " << turn.talker << " talks at " << turn.start;
        }
    }
    const auto mix = readWav (out.getChildFile ("mix.wav"));
    EXPECT_EQ (mix.getNumChannels(), 1);
    EXPECT_EQ (lilt::Settings {}.range2, liltdefaults::load().range2) << "options do not change the saved defaults";
    EXPECT_FALSE (out.getChildFile (".mix.wav.partial").exists());
}

TEST_F (MixTest, AWrittenTrackIsExactlyWhatItsRendererPlays)
{
    const auto out = folder->getChildFile ("same");
    auto args = inputs();
    // The comparison below is for equality, sample by sample, which an integer format would break
    // by rounding.
    args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--format", "float", "--quiet" });
    std::string o, e;
    ASSERT_EQ (run (args, o, e), 0) << e;
    const auto written = readWav (out.getChildFile ("mic1.wav"));

    // The same session in a host of our own, rendered through track 1's renderer.
    {
        // Both are filled through references: the session by fromFiles, the error text by
        // fromFiles and analyse.
        parlohost::Session session;
        juce::String error;
        ASSERT_TRUE (parlohost::Session::fromFiles ({ input (0).getFullPathName(), input (1).getFullPathName(), input (2).getFullPathName() }, session, error));
        parlohost::SessionHost host (parlotest::hostOptions());
        // The order is open, analyse, prepare, render. The recordings have to be analysed before
        // blocks are asked for, since the written track being compared comes from an analysed
        // session too.
        host.open (session);
        ASSERT_TRUE (host.analyse ({}, error)) << error;
        // The 4096 given here is also the largest block the loop asks for.
        host.prepare (conversation->setup.sampleRate, 4096, false);
        juce::AudioBuffer<float> block (1, 4096);
        for (int64_t p = 0; p < written.getNumSamples(); p += 4096)
        {
            // The last block is cut to what is left. A track of 10000 samples is rendered in
            // blocks of 4096, 4096 and 1808.
            const int n = (int) std::min<int64_t> (4096, written.getNumSamples() - p);
            // The buffer's length tells the renderer how much to fill, so it has to follow n. The
            // last argument avoids a reallocation when the block shrinks, and the old contents
            // need not be kept.
            block.setSize (1, n, false, false, true);
            host.renderBlock (1, block, p);
            // An ASSERT, so the first sample that differs ends the test and prints its position,
            // instead of one failure for every sample after it.
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (block.getSample (0, i), written.getSample (0, (int) p + i)) << p + i;
        }
    }
}

TEST_F (MixTest, BadInputGetsOneSentenceAndWritesNothing)
{
    const auto out = folder->getChildFile ("bad");
    const auto outPath = out.getFullPathName().toStdString();
    folder->getChildFile ("text.wav").replaceWithText ("hello");
    folder->getChildFile ("other").createDirectory();
    // A separate file with the same name as the first mic. Tracks are written under their input's
    // name, so both would end up as mic0.wav in the output folder.
    input (0).copyFileTo (folder->getChildFile ("other/mic0.wav"));
    const auto link = folder->getChildFile ("host-mic.wav");
    link.deleteFile();
    // A second path to the first mic's recording. The names differ, so a comparison of the paths
    // as text would not show that the two are one recording.
    ASSERT_TRUE (input (0).createSymbolicLink (link, true));

    const auto m0 = input (0).getFullPathName().toStdString();
    const auto m1 = input (1).getFullPathName().toStdString();
    // Writes a two-track session whose first track plays mic0.wav and whose second plays the given
    // file, and returns its path. The files are named without a folder; the full paths in the
    // expected messages show that they are looked up beside the session file.
    auto session = [&] (const char* name, const char* second)
    {
        const auto file = folder->getChildFile (name);
        file.replaceWithText (juce::String (R"({ "tracks": [ { "name": "Host", "regions": [ { "file": "mic0.wav" } ] },
                                                            { "name": "Guest", "regions": [ { "file": ")") + second + R"(" } ] } ] })");
        return file.getFullPathName().toStdString();
    };
    const auto twice = session ("twice.json", "mic0.wav"), linked = session ("linked.json", "host-mic.wav");
    // The arguments are the whole command line, without inputs() added, and the text is a part of
    // the message that may stand anywhere on standard error.
    struct Case
    {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        { { m0, folder->getChildFile ("missing.wav").getFullPathName().toStdString(), "--out", outPath }, "does not exist" },
        { { m0, folder->getChildFile ("text.wav").getFullPathName().toStdString(), "--out", outPath }, "not an audio file" },
        { { m0, "--out", outPath }, "two or more mics" },
        { { m0, m1, "--out", m1 }, "is the input file" },
        { { m0, m1, "--out", folder->getFullPathName().toStdString() }, "would overwrite the input" },
        { { m0, folder->getChildFile ("other/mic0.wav").getFullPathName().toStdString(), "--out", outPath }, "same file" },
        { { m0, m1 }, "--out" },
        { { m0, m1, "--out", outPath, "--range", "loud" }, "--range takes a number from 3 to 24 dB" },
        { { m0, m1, "--out", outPath, "--fade", "5000" }, "--fade" },
        { { m0, m1, "--out", outPath, "--format", "mp3" }, "--format takes" },
        { { m0, m1, "--out", outPath, "--loud" }, "Unknown option" },
        // Found by a second review: each was taken without a word.
        { { m0, link.getFullPathName().toStdString(), "--out", outPath }, "are the same recording; give each mic once." },
        { { "--session", twice, "--out", outPath }, "The tracks 1 ('Host') and 2 ('Guest') both play '" + m0 + "'; give each recording one track." },
        { { "--session", linked, "--out", outPath }, "The tracks 1 ('Host') and 2 ('Guest') play '" + m0 + "' and '" + link.getFullPathName().toStdString()
                                                         + "', the same recording; give each recording one track." },
        { { m0, m1, "--out", outPath, "--out", outPath + "2" }, "The option --out is given twice; give it once." },
        { { m0, m1, "--out", outPath, "--true-peak", "-2" }, "--true-peak sets the ceiling of --loudness or --level-voices" },
    };
    // Taken after the copy and the link are made, so a later time could come only from the runs
    // below.
    const auto before = input (0).getLastModificationTime();
    // EXPECT rather than ASSERT inside, so one bad case does not hide the ones after it. All of
    // the cases have run by the time the folder is checked below.
    for (const auto& c : cases)
    {
        std::string o, e;
        EXPECT_NE (run (c.args, o, e), 0) << c.says;
        EXPECT_NE (e.find (c.says), std::string::npos) << e;
        // Allows one line break, and only at the very end. "a\n" has one and passes, "a" has none
        // and passes, while "a\nb" has one where 0 is expected and "a\nb\n" has two where 1 is
        // expected.
        EXPECT_EQ (std::count (e.begin(), e.end(), '\n'), e.empty() || e.back() != '\n' ? 0 : 1) << "one sentence: " << e;
    }
    EXPECT_FALSE (out.exists()) << "nothing is written";
    EXPECT_EQ (input (0).getLastModificationTime(), before) << "inputs are never touched";
    EXPECT_EQ (folder->getNumberOfChildFiles (juce::File::findFiles, "*.partial"), 0);
}

TEST_F (MixTest, AutoChoosesSettingsFromTheRecordingsAndSaysWhatItMeasured)
{
    const auto out = folder->getChildFile ("auto");
    auto args = inputs();
    args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--auto", "--quiet" });
    std::string o, e;
    ASSERT_EQ (run (args, o, e), 0) << e;

    // The sentence comes first on standard output.
    const auto sentence = o.substr (0, o.find ('\n'));
    // rfind with position 0 asks whether the line starts with this text.
    ASSERT_EQ (sentence.rfind ("Auto: others turned down ", 0), 0u) << o;
    const juce::String text (sentence);
    // Reads the number right after the phrase. Without the phrase the remaining text is empty and
    // reads as 0, which the lower bounds of 6 below turn into a failure.
    const int range = text.fromFirstOccurrenceOf ("turned down ", false, false).getIntValue();
    const float threshold = text.fromFirstOccurrenceOf ("speech threshold ", false, false).getFloatValue();
    EXPECT_GE (range, 6);
    EXPECT_LE (range, 16);
    EXPECT_GE (threshold, 6.0f);
    EXPECT_LE (threshold, 14.0f);

    ASSERT_TRUE (text.contains ("your mics leak about ")) << sentence;
    const int leak = text.fromFirstOccurrenceOf ("leak about ", false, false).getIntValue();
    std::vector<double> truth;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
            if (k != i)
                truth.push_back (conversation->setup.bleedDb[(size_t) k][(size_t) i]);
    std::sort (truth.begin(), truth.end());
    // Six values sorted are 12, 12, 14, 14, 16, 16; index 3 is 14, so a reported leak of 12 to 16
    // dB passes.
    EXPECT_NEAR (leak, truth[truth.size() / 2], 2.0) << sentence;
    // The whole number from the sentence is looked up again in the mix's own line, so a range that
    // was announced but not applied would fail.
    EXPECT_NE (o.find ("turn down others " + std::to_string (range) + ".0 dB"), std::string::npos) << "the mix used them: " << o;
}

TEST_F (MixTest, TheStateFileCarriesLeadMarksAndSettingsToTheNextRun)
{
    const auto out = folder->getChildFile ("state-out");
    const auto state = folder->getChildFile ("session.state");
    // The first run has to start without a state, so that what the second run shows can only come
    // from the first.
    state.deleteFile();
    auto args = inputs();
    args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--state", state.getFullPathName().toStdString(),
                               "--lead", "mic1", "--range", "14", "--quiet" });
    std::string o, e;
    ASSERT_EQ (run (args, o, e), 0) << e;
    ASSERT_TRUE (state.existsAsFile());

    args = inputs();
    // Neither --lead nor --range is given this time, so the lead mark and the 14 dB found below
    // have to come from the state file.
    args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--state", state.getFullPathName().toStdString(), "--quiet" });
    ASSERT_EQ (run (args, o, e), 0) << e;
    EXPECT_NE (o.find ("mic1  talks"), std::string::npos);
    EXPECT_NE (o.find ("(lead)"), std::string::npos) << o;
    EXPECT_NE (o.find ("turn down others 14.0 dB"), std::string::npos) << o;

    state.replaceWithText ("not an archive");
    // The arguments are still those of the second run, so the same command that has just worked
    // now meets a damaged state file.
    EXPECT_NE (run (args, o, e), 0);
    EXPECT_NE (e.find ("is not a Parlo state"), std::string::npos) << e;
    EXPECT_EQ (state.loadFileAsString(), "not an archive") << "left as it is";
}

TEST_F (MixTest, APictureOfTheWindowCanBeWrittenToo)
{
    const auto out = folder->getChildFile ("picture");
    const auto png = folder->getChildFile ("window.png");
    auto args = inputs();
    args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--picture", png.getFullPathName().toStdString(), "--dark", "--quiet" });
    std::string o, e;
    ASSERT_EQ (run (args, o, e), 0) << e;
    const auto image = juce::ImageFileFormat::loadFrom (png);
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 800);
    EXPECT_EQ (image.getHeight(), 696);
    EXPECT_LT (image.getPixelAt (400, 5).getBrightness(), 0.3f) << "dark background";

    // The picture and the MP3 may go into the output folder the run makes.
    const auto fresh = folder->getChildFile ("picture-inside");
    args = inputs();
    args.insert (args.end(), { "--out", fresh.getFullPathName().toStdString(), "--picture", fresh.getChildFile ("p.png").getFullPathName().toStdString(),
                               "--mix-mp3", fresh.getChildFile ("x.mp3").getFullPathName().toStdString(), "--quiet" });
    ASSERT_EQ (run (args, o, e), 0) << e;
    EXPECT_TRUE (fresh.getChildFile ("p.png").existsAsFile());
    EXPECT_TRUE (fresh.getChildFile ("x.mp3").existsAsFile());
}

// Where standard error is no terminal, the log follows the analysis by its own percentage in
// 10 % steps, as the arrival job (and, with bleed removed, the bleed job) gets through the
// recording, up to 100 %: the lines in between are counted, so a run that only said 0 and 100
// fails.
TEST_F (MixTest, TheLogFollowsTheAnalysisInTenPercentSteps)
{
    // A terminal running the tests would otherwise get the redrawn line; TERM is put back however
    // the test ends.
    struct DumbTerminal
    {
        // The order of these members matters. The text is copied while TERM is still unchanged,
        // because setenv may invalidate the pointer from getenv; after that the pointer serves
        // only to tell whether TERM was set at all.
        const char* was = std::getenv ("TERM");
        std::string term = was != nullptr ? was : "";
        DumbTerminal() { setenv ("TERM", "dumb", 1); }
        ~DumbTerminal() { was == nullptr ? unsetenv ("TERM") : setenv ("TERM", term.c_str(), 1); }
    } dumb;
    for (const std::string bleed : { "", "--remove-bleed" })
    {
        // The first pass leaves "log" behind, so the second gets a new folder beside it.
        const auto out = folder->getChildFile ("log").getNonexistentSibling();
        auto args = inputs();
        // No --quiet here, since the log on standard error is what is tested.
        args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--format", "float" });
        if (! bleed.empty())
            args.push_back (bleed);
        std::string o, e;
        ASSERT_EQ (run (args, o, e), 0) << e;
        std::vector<int> percents;
        std::istringstream lines (e);
        // "analysing: " is 11 characters long, so the number is read from there and ends at the
        // first character that is not a digit: "analysing: 30 %" gives 30.
        for (std::string line; std::getline (lines, line);)
            if (line.rfind ("analysing: ", 0) == 0)
                percents.push_back (std::atoi (line.c_str() + 11));
        // Four lines mean at least two besides 0 and 100. The ASSERT also keeps back() below from
        // being called on an empty vector.
        ASSERT_GE (percents.size(), 4u) << bleed << "\n" << e;
        EXPECT_EQ (percents.back(), 100) << e;
        EXPECT_TRUE (std::is_sorted (percents.begin(), percents.end())) << e;
        EXPECT_NE (e.find ("reading: 3 of 3 mics\n"), std::string::npos) << e;
        EXPECT_LT (e.find ("reading: 3 of 3 mics\n"), e.find ("analysing: ")) << e;
    }
}
