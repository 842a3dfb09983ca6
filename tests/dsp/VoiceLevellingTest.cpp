// Voice levelling: every talker brought to the median speech loudness, measured where each one
// talks alone.

#include "dsp/VoiceLevelling.h"
#include "fixtures/LoudnessSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using parlotest::unevenConversation;

TEST (VoiceLevelling, GainsGoToTheMedianClampedAndSkipTracksWithoutSpeech)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        std::vector<double> lufs;
        std::vector<float> gains;
    };
    const Case cases[] = {
        { { -20, -30, -25 }, { -5, 5, 0 } },
        { { -20, -30 }, { -5, 5 } },
        { { -20, -inf, -30 }, { -5, 0, 5 } },
        { { -10, -60, -20 }, { -10, 20, 0 } },
        { { -23 }, { 0 } },
        { { -inf, -inf }, { 0, 0 } },
    };
    for (const auto& c : cases)
    {
        const auto gains = lilt::voiceGainsDb (c.lufs);
        ASSERT_EQ (gains.size(), c.gains.size());
        for (size_t t = 0; t < gains.size(); ++t)
            EXPECT_FLOAT_EQ (gains[t], c.gains[t]) << "case of " << c.lufs.size() << " tracks, track " << t;
    }
}

// Voices at -14, -26 and -20 dBFS in their own mics, with each other's bleed 15 dB down and room
// noise: measured over their solo steps, the gains bring all three to the middle one.
TEST (VoiceLevelling, BringsTalkersToTheSameSpeechLoudness)
{
    const auto& c = unevenConversation();
    const auto solo = c.soloTalker();
    std::vector<std::vector<char>> soloSteps (3, std::vector<char> (solo.size(), 0));
    for (size_t s = 0; s < solo.size(); ++s)
        if (solo[s] >= 0)
            soloSteps[(size_t) solo[s]][s] = 1;

    const std::vector<const juce::AudioBuffer<float>*> tracks = { &c.mics[0], &c.mics[1], &c.mics[2] };
    const auto gains = lilt::levelVoices (tracks, soloSteps, 48000.0, 480, 1);
    ASSERT_EQ (gains.size(), 3u);
    EXPECT_NEAR (gains[0], -6.0f, 0.5f);
    EXPECT_NEAR (gains[1], 6.0f, 0.5f);
    EXPECT_NEAR (gains[2], 0.0f, 0.5f);

    // Someone who never talks alone, or too briefly to judge, stays where they are.
    auto fewSteps = soloSteps;
    fewSteps[1].assign (fewSteps[1].size(), 0);
    std::fill_n (fewSteps[2].begin(), 200, 1); // 2 s
    std::fill (fewSteps[2].begin() + 200, fewSteps[2].end(), 0);
    const auto kept = lilt::levelVoices (tracks, fewSteps, 48000.0, 480, 1);
    EXPECT_EQ (kept[1], 0.0f);
    EXPECT_EQ (kept[2], 0.0f);
    EXPECT_EQ (kept[0], 0.0f) << "one measured talker has no one to be levelled with";
}

// After reset the meter measures the track from its start again, as a fresh one would.
TEST (VoiceLevelling, ResetMeasuresFromTheStartAgain)
{
    const auto& mic = unevenConversation().mics[0];
    std::vector<char> steps ((size_t) mic.getNumSamples() / 480, 0);
    for (size_t s = 0; s < steps.size(); s += 3)
        steps[s] = 1;
    lilt::SoloSpeechMeter meter;
    meter.prepare (48000.0, 1, steps, 480);
    meter.process (mic.getArrayOfReadPointers(), mic.getNumSamples());
    const double lufs = meter.speechLufs(), seconds = meter.soloSeconds();
    ASSERT_TRUE (std::isfinite (lufs));
    meter.reset();
    meter.process (mic.getArrayOfReadPointers(), mic.getNumSamples());
    EXPECT_EQ (meter.speechLufs(), lufs);
    EXPECT_EQ (meter.soloSeconds(), seconds);
}
