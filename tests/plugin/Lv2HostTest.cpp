// The plug-in in real LV2 hosts from Debian. No Linux host binds ARA, so there the plug-in mixes
// live; one instance alone in its group plays its audio unchanged, delayed by the latency it
// reports (these hosts do not compensate it), and that must be exact.

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>
#include <random>

#ifdef PARLO_LV2_BUNDLE

namespace
{
// The fixed seed gives the same samples on every run. Noise differs from sample to sample and
// between channels, so a shift by one sample or a swap of channels shows up, which a steady signal
// could hide.
juce::File writeNoise (const juce::File& file, int channels, int samples)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> uni (-0.9f, 0.9f);
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, uni (rng));

    // 32 bits means float samples, so the file holds the very values generated and the comparison
    // can be exact.
    parlotest::writeWav (file, buffer, 48000, 32);
    return file;
}

/** b is a, delayed by latency samples (the first ones silent). */
void expectDelayed (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int latency = 960)
{
    // These checks keep the sample reads below in range. An ASSERT leaves only this function, at
    // the first mismatch, so one wrong sample does not print thousands of failures.
    ASSERT_EQ (a.getNumChannels(), b.getNumChannels());
    ASSERT_EQ (a.getNumSamples(), b.getNumSamples());
    // With the default of 960 samples, 20 ms at 48 kHz, output sample 960 must equal input sample
    // 0. As the lengths are equal, the last 960 input samples never appear in the output.
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ (b.getSample (c, i), i < latency ? 0.0f : a.getSample (c, i - latency)) << "channel " << c << ", sample " << i;
}

bool run (const juce::StringArray& command, juce::String& output)
{
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    // The output is read to its end before the wait, as a child that fills the pipe would
    // otherwise block and never exit. The text is kept on a failing exit too, for the test's
    // message.
    output = process.readAllProcessOutput();
    return process.waitForProcessToFinish (60000) && process.getExitCode() == 0;
}

class Lv2HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parlotest::resetUserFiles();
        // The hosts inherit this environment, and LV2_PATH has to name the folder that holds the
        // bundle, not the bundle itself.
        setenv ("LV2_PATH", PARLO_LV2_BUNDLE "/..", 1);
        folder = parlotest::newTempFolder ("parlo-lv2");
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
};
} // namespace

TEST_F (Lv2HostTest, FfmpegPlaysALoneInstancesStereoFileUnchangedAfterItsLatency)
{
    // The extra 17 samples make the length odd, 144017, so the last block is a partial one for any
    // even block size.
    const auto in = writeNoise (folder.getChildFile ("in.wav"), 2, 48000 * 3 + 17);
    const auto out = folder.getChildFile ("out.wav");
    juce::String output;
    // Four backslashes in the source reach ffmpeg as two. Its filter graph parser and its option
    // parser each remove one level, which leaves the colon as part of the URI rather than an
    // option separator.
    ASSERT_TRUE (run ({ "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", in.getFullPathName(),
                        "-af", "lv2=p=https\\\\://brambling.audio/plugins/parlo", "-c:a", "pcm_f32le", out.getFullPathName() },
                      output)) << output;
    expectDelayed (parlotest::readWav (in), parlotest::readWav (out));
    EXPECT_TRUE (parlotest::logLines().joinIntoString ("\n").contains ("bound=no roles= regions=0")
                 || parlotest::logLines().joinIntoString ("\n").contains ("plug-in created"));
}

TEST_F (Lv2HostTest, Lv2filePlaysALoneInstancesStereoFileUnchangedAfterItsLatency)
{
    const auto in = writeNoise (folder.getChildFile ("in.wav"), 2, 48000 * 2 + 5);
    const auto out = folder.getChildFile ("out.wav");
    juce::String output;
    ASSERT_TRUE (run ({ "lv2file", "-i", in.getFullPathName(), "-o", out.getFullPathName(), "--ignore-clipping", PARLO_LV2_URI }, output))
        << output;
    expectDelayed (parlotest::readWav (in), parlotest::readWav (out));
}

#endif
