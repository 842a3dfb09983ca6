// Loudness in parlo mix: the targets the command line takes, the meter on its own thread, and
// pass 2 from float temporaries to the final files, checked on the written files with
// libebur128 (the measure the ceiling is promised against).

#include "app/Loudness.h"
#include "app/MeterThread.h"
#include "app/PassTracks.h"
#include "app/OutputTransaction.h"
#include "app/OutputWriter.h"
#include "fixtures/LoudnessSignals.h"
#include "support/TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using lilt::LoudnessMeter;
using parlotest::measureLoudness;
using parlotest::unevenConversation;

// Decodes the whole file to float, whatever its sample format. A file that can't be opened gives a
// buffer with no channels and no samples, so compare the sample count before reading samples from
// it.
juce::AudioBuffer<float> readAll (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    juce::AudioBuffer<float> audio;
    if (reader != nullptr)
    {
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    }
    return audio;
}

// The folder belongs to the caller, who has to delete it; the fixture does so in TearDown.
juce::File scratchFolder()
{
    auto folder = parlotest::newTempFolder ("parlo-loudness");
    return folder;
}
} // namespace

//==============================================================================
TEST (LoudnessTargets, AbsurdValuesAreRefusedWithOneSentence)
{
    struct Case
    {
        bool truePeak;
        const char* text;
        bool accepted;
    };
    // Both ends of each range count as valid: -70 and 0 are taken as loudness targets while -70.5
    // and 5 are refused, and for the ceiling -20 and 0 pass while -21 and 3 don't.
    const Case cases[] = {
        { false, "-16", true }, { false, "-70", true }, { false, "0", true }, { false, "5", false },
        { false, "-70.5", false }, { false, "loud", false }, { true, "-1", true }, { true, "-20", true },
        { true, "0", true }, { true, "3", false }, { true, "-21", false }, { true, "", false },
    };
    for (const auto& c : cases)
    {
        // 99 is outside both ranges, so a parser that returned true without setting the value
        // would fail the comparison below.
        float value = 99.0f;
        std::string error;
        const bool ok = c.truePeak ? parloapp::parseTruePeakCeiling (c.text, value, error) : parloapp::parseLoudnessTarget (c.text, value, error);
        EXPECT_EQ (ok, c.accepted) << c.text;
        if (ok)
        {
            EXPECT_FLOAT_EQ (value, std::stof (c.text));
            EXPECT_TRUE (error.empty());
        }
        else
        {
            // The refusal has to match to the last character: the limits sentence, then the text
            // as typed, so "5" ends in ", not '5'.".
            const std::string head = c.truePeak ? parloapp::truePeakLimitsSentence : parloapp::loudnessLimitsSentence;
            EXPECT_EQ (error, head + ", not '" + c.text + "'.");
        }
    }
}

//==============================================================================
TEST (MeterThread, MeasuresTheSameAsTheMeterInAnyBlocks)
{
    const auto& mic = unevenConversation().mics[0];
    LoudnessMeter direct;
    direct.prepare (48000.0, 1);
    direct.process (mic, mic.getNumSamples());
    parloapp::MeterThread threaded (48000.0, 1, {});
    // Block lengths run 1, 4, 13, 40, 121 and on to 29524, then wrap to 18572. The remainder keeps
    // them between 1 and 70001, so tiny and very long blocks both occur.
    for (int at = 0, block = 1; at < mic.getNumSamples(); at += block, block = block * 3 % 70001 + 1)
    {
        const int n = std::min (block, mic.getNumSamples() - at);
        const float* p = mic.getReadPointer (0, at);
        threaded.add (&p, n);
    }
    EXPECT_EQ (threaded.samplesAdded(), mic.getNumSamples());
    // The result is asked for once all blocks are in. The count of measured samples shows that the
    // thread has caught up with everything added; without it a result taken too early would look
    // like a wrong loudness.
    const auto& measured = threaded.measured();
    EXPECT_EQ (measured.samplesMeasured(), mic.getNumSamples());
    // These comparisons allow only the last few bits of a double to differ, so the way the audio
    // is cut into blocks must not change the arithmetic.
    EXPECT_DOUBLE_EQ (measured.integratedLufs(), direct.integratedLufs());
    EXPECT_DOUBLE_EQ (measured.loudnessRangeLu(), direct.loudnessRangeLu());
    EXPECT_DOUBLE_EQ (measured.samplePeakDbfs(), direct.samplePeakDbfs());
}

//==============================================================================
// Pass 2 end to end: three tracks in float temporaries, the mix metered, brought to -16 LUFS
// under -1 dBTP and written as 24-bit, float and 16-bit WAV.
class LoudnessPassTest : public ::testing::Test
{
protected:
    // Stores each mic twice, in memory and on the disk, and sums the mics into the mix. The meter
    // runs after the loop because it needs the finished sum. A fatal failure here keeps the test
    // body from running, but TearDown still cleans up.
    void SetUp() override
    {
        folder = scratchFolder();
        const auto& c = unevenConversation();
        // The first mic sets the length for everything, and the loops below read that many samples
        // from each mic, so the three must be equally long.
        mix.setSize (1, c.mics[0].getNumSamples());
        mix.clear();
        for (int t = 0; t < 3; ++t)
        {
            held.push_back (parloapp::passTrackInMemory (1, mix.getNumSamples(), "mic" + std::to_string (t)));
            onDisk.push_back (parloapp::passTrackOnDisk (folder, 1, mix.getNumSamples(), "mic" + std::to_string (t)));
            for (auto* track : { held.back().get(), onDisk.back().get() })
            {
                // The way pass 1 will hand them over: in rendering-sized blocks.
                for (int at = 0; at < mix.getNumSamples(); at += 65536)
                {
                    const float* p = c.mics[(size_t) t].getReadPointer (0, at);
                    track->write (&p, std::min (65536, mix.getNumSamples() - at));
                }
                // A track has to be finished before pass 2 may read it; rendering with an
                // unfinished one is refused, as the last test shows.
                ASSERT_TRUE (track->finish()) << track->error();
            }
            mix.addFrom (0, 0, c.mics[(size_t) t], 0, 0, mix.getNumSamples());
        }
        meter = std::make_unique<parloapp::MeterThread> (48000.0, 1, LoudnessMeter::Options { false, 3 });
        const float* tracks[] = { c.mics[0].getReadPointer (0), c.mics[1].getReadPointer (0), c.mics[2].getReadPointer (0) };
        meter->add (mix.getArrayOfReadPointers(), mix.getNumSamples(), tracks);
        // The gain is worked out from the mix before any limiting, for the same -16 LUFS that the
        // written files are checked against.
        gainDb = *meter->measured().gainForTargetDb (-16.0f, {});
    }

    // The disk tracks were made inside this folder, so they are let go before it is deleted.
    void TearDown() override
    {
        held.clear();
        onDisk.clear();
        folder.deleteRecursively();
    }

    // Fills in a pass that owns none of its tracks, outputs or measurements: they stay with the
    // fixture and with the caller's vector, which must outlive the pass. Outputs are added in a
    // fixed order, three tracks and then three mixes, so two vectors filled here can be compared
    // index by index.
    parloapp::LoudnessPass pass (std::vector<std::unique_ptr<parloapp::OutputWriter>>& outputs, const juce::String& subfolder = {},
                                 bool fromDisk = false)
    {
        const auto into = subfolder.isEmpty() ? folder : folder.getChildFile (subfolder);
        into.createDirectory();
        parloapp::LoudnessPass p;
        p.gainDb = gainDb;
        p.meter = &meter->measured();
        for (int t = 0; t < 3; ++t)
        {
            p.tracks.push_back ((fromDisk ? onDisk : held)[(size_t) t].get());
            // No format is given, so the tracks get the writer's default. The tolerance of the sum
            // check counts on that being 24-bit.
            outputs.push_back (std::make_unique<parloapp::OutputWriter> (into.getChildFile ("track" + juce::String (t) + ".wav"), 48000.0, 1));
            p.trackOutputs.push_back (outputs.back().get());
        }
        for (auto format : { parloapp::SampleFormat::pcm24, parloapp::SampleFormat::float32, parloapp::SampleFormat::pcm16 })
        {
            // The file name carries the number of the enum value, and the tests open mix0, mix1
            // and mix2 by name. Reordering SampleFormat would swap which file is which.
            outputs.push_back (std::make_unique<parloapp::OutputWriter> (into.getChildFile ("mix" + juce::String ((int) format) + ".wav"), 48000.0, 1,
                                                                         parloapp::OutputFormat { format }));
            p.mixOutputs.push_back (outputs.back().get());
        }
        return p;
    }

    juce::File folder;
    std::vector<std::unique_ptr<parloapp::PassTrack>> held, onDisk; // the same tracks in memory and on the disk
    juce::AudioBuffer<float> mix;
    // Kept for the whole test because each pass points at the measurement inside it.
    std::unique_ptr<parloapp::MeterThread> meter;
    float gainDb = 0.0f;
};

// Renders, commits and only then reads, since the files are opened under their final names. The
// written audio is measured afresh, so the renderer's own figures are checked and not just
// believed.
TEST_F (LoudnessPassTest, WrittenMixReachesTheTargetUnderTheCeilingAndTracksStillSumToIt)
{
    std::vector<std::unique_ptr<parloapp::OutputWriter>> outputs;
    auto p = pass (outputs);
    std::vector<double> reported;
    // Progress may repeat a value but never fall, and it has to end on exactly 1.0.
    p.progress = [&] (double f) { reported.push_back (f); };
    parloapp::LoudnessOutcome outcome;
    std::string error;
    ASSERT_TRUE (parloapp::renderLoudnessPass (p, outcome, error)) << error;
    parloapp::OutputTransaction transaction;
    juce::String why;
    for (auto& o : outputs)
        ASSERT_TRUE (transaction.add (*o, why)) << why;
    ASSERT_TRUE (transaction.commit (why)) << why;
    EXPECT_EQ (outcome.samples, mix.getNumSamples());
    EXPECT_TRUE (std::is_sorted (reported.begin(), reported.end()) && ! reported.empty() && reported.back() == 1.0);

    for (const char* name : { "mix1.wav", "mix2.wav", "mix0.wav" }) // 24-bit, float, 16-bit
    {
        const auto written = readAll (folder.getChildFile (name));
        ASSERT_EQ (written.getNumSamples(), mix.getNumSamples()) << name;
        const auto m = measureLoudness (written);
        EXPECT_NEAR (m.lufs, -16.0, 0.05) << name;
        // One estimate serves all three formats, so rounding to 16 bits may move the loudness by
        // no more than this either.
        EXPECT_NEAR (outcome.estimatedLufs, m.lufs, 0.02) << name;
        EXPECT_LE (m.truePeak, -1.0) << name;
        std::cout << "[ figures  ] " << name << ": " << m.lufs << " LUFS (estimated " << outcome.estimatedLufs << "), true peak " << m.truePeak
                  << " dBTP; mix true peak before limiting " << outcome.inputTruePeakDbtp << " dBTP, deepest limiting " << outcome.maxReductionDb
                  << " dB\n";
    }

    const auto mix24 = readAll (folder.getChildFile ("mix1.wav"));
    std::vector<juce::AudioBuffer<float>> tracks;
    for (int t = 0; t < 3; ++t)
    {
        // A track can be louder than the mix: at 0.95 against -0.5 in another track the sum is
        // only 0.45, yet the track alone is over -1 dBTP, which is about 0.891. Limiting by the
        // mix alone would miss that.
        tracks.push_back (readAll (folder.getChildFile ("track" + juce::String (t) + ".wav")));
        EXPECT_LE (measureLoudness (tracks.back()).truePeak, -1.0) << "track " << t << " peaks over the mix where the others cancel it";
    }
    float worst = 0.0f;
    for (int i = 0; i < mix24.getNumSamples(); ++i)
        worst = std::max (worst, std::abs (tracks[0].getSample (0, i) + tracks[1].getSample (0, i) + tracks[2].getSample (0, i) - mix24.getSample (0, i)));
    // One 24-bit step is 1 / 8388608. Three tracks and the mix, each off by up to half a step,
    // make two steps; the other two are left for the float sums.
    EXPECT_LE (worst, 4.0f / 8388608.0f) << "four roundings of half a 24-bit step, and float rounding in the sums";
}

// The two passes differ in where the tracks are kept, in the thread setting and in whether memory
// is released, so equal files show that none of these reaches the audio.
TEST_F (LoudnessPassTest, TracksKeptOnTheDiskGiveTheSameFilesAsTracksKeptInMemory)
{
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false).size(), 0) << "the kept tracks are in files no folder lists";
    std::vector<std::unique_ptr<parloapp::OutputWriter>> fromMemory, fromDisk;
    auto a = pass (fromMemory, "a");
    auto b = pass (fromDisk, "b", true); // same names, so the same dither
    b.threads = 1;
    a.releaseTracks = true; // the memory goes as it is read, and nothing the outputs need with it
    parloapp::LoudnessOutcome outcome;
    std::string error;
    ASSERT_TRUE (parloapp::renderLoudnessPass (a, outcome, error)) << error;
    ASSERT_TRUE (parloapp::renderLoudnessPass (b, outcome, error)) << error;
    // Under 4096 bytes is fewer than 1024 float samples, so a small remainder is allowed but not a
    // track still held.
    for (auto* track : a.tracks)
        EXPECT_LT (track->bytesHeld(), 4096) << track->name();
    EXPECT_GT (b.tracks[0]->bytesHeld(), 0) << "kept when not asked to release";
    for (size_t i = 0; i < fromMemory.size(); ++i)
    {
        // Both writers must be finished before their temporaries are compared. Nothing is
        // committed here, so the final names are never used.
        ASSERT_TRUE (fromMemory[i]->finish() && fromDisk[i]->finish());
        EXPECT_TRUE (fromMemory[i]->temporary().hasIdenticalContentTo (fromDisk[i]->temporary())) << i;
    }
}

// Each error must name the track it is about, so the user can tell which input failed.
TEST_F (LoudnessPassTest, KeptTracksThatAreTooLongUnfinishedOrUnevenAreReported)
{
    const float* p = mix.getReadPointer (0);
    auto small = parloapp::passTrackInMemory (1, 500, "short");
    // 1000 samples go into room for 500. The write itself returns nothing to check here; the
    // failure stays with the track and shows in ok(), finish() and error().
    small->write (&p, 1000);
    EXPECT_FALSE (small->ok());
    EXPECT_FALSE (small->finish());
    EXPECT_NE (small->error().find ("short"), std::string::npos) << small->error();

    auto other = parloapp::passTrackInMemory (1, 1000, "other");
    other->write (&p, 1000);
    std::vector<std::unique_ptr<parloapp::OutputWriter>> outputs;
    auto uneven = pass (outputs);
    // Only the middle track is swapped, so the other two stay valid and the error can only be
    // about this one.
    uneven.tracks[1] = other.get();
    parloapp::LoudnessOutcome outcome;
    std::string error;
    EXPECT_FALSE (parloapp::renderLoudnessPass (uneven, outcome, error)) << "not finished";
    EXPECT_NE (error.find ("other"), std::string::npos) << error;
    ASSERT_TRUE (other->finish());
    // Emptied so that the second check can't pass on the message of the first. With the track
    // finished, its length is the only thing left to refuse.
    error.clear();
    EXPECT_FALSE (parloapp::renderLoudnessPass (uneven, outcome, error)) << "shorter than the others";
    EXPECT_NE (error.find ("other"), std::string::npos) << error;

    // The folder was never created. A track object still comes back, and it carries the error.
    auto nowhere = parloapp::passTrackOnDisk (folder.getChildFile ("missing"), 1, 1000, "guest");
    EXPECT_FALSE (nowhere->ok());
    EXPECT_NE (nowhere->error().find ("guest"), std::string::npos) << nowhere->error();
}
