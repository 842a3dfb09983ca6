// --highpass: a 30 Hz hum in a mic goes down by what a 24 dB per octave filter at 80 Hz takes,
// the voice stays as it was, and the decisions are the same as without it.

#include "fixtures/Conversation.h"
#include "support/MixFolder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr double rate = 48000.0, pi = 3.14159265358979323846;

/** Power (dB) of the component at hz over samples [from, to), by correlation with a sine and a
    cosine over whole periods. */
double componentDb (const juce::AudioBuffer<float>& x, double hz, int from, int to)
{
    const int period = (int) std::lround (rate / hz);
    to = from + (to - from) / period * period;
    double s = 0.0, c = 0.0;
    for (int i = from; i < to; ++i)
    {
        s += x.getSample (0, i) * std::sin (2.0 * pi * hz * i / rate);
        c += x.getSample (0, i) * std::cos (2.0 * pi * hz * i / rate);
    }
    const double amplitude = 2.0 * std::sqrt (s * s + c * c) / (to - from);
    return 20.0 * std::log10 (amplitude + 1e-12);
}
} // namespace

TEST (HighpassTest, AHumGoesDownAndTheVoiceStays)
{
    parlotest::MixFolder mf ("parlo-highpass");
    auto setup = parlotest::uniformSetup (2, 16.0, 15.0, 3.0, 13);
    setup.turns = { { 0, 0.5, 7.5 }, { 1, 8.0, 15.5 } };
    auto conversation = parlotest::makeConversation (setup);
    auto& mic = conversation.mics[0];
    for (int i = 0; i < mic.getNumSamples(); ++i) // a 30 Hz hum at -26 dBFS in the host's mic
        mic.setSample (0, i, mic.getSample (0, i) + 0.05f * (float) std::sin (2.0 * pi * 30.0 * i / rate));
    const auto files = mf.writeMics (conversation, 32);
    std::string plainSummary, cleanSummary, e;
    ASSERT_EQ (mf.mix (files, "plain", { "--format", "float", "--quiet" }, plainSummary, e), 0) << e;
    ASSERT_EQ (mf.mix (files, "clean", { "--format", "float", "--highpass", "80", "--quiet" }, cleanSummary, e), 0) << e;
    EXPECT_EQ (cleanSummary.substr (0, cleanSummary.find ("took:")), plainSummary.substr (0, plainSummary.find ("took:"))) << "the same decisions";

    const auto plain = mf.read ("plain", "mic0.wav"), clean = mf.read ("clean", "mic0.wav");
    const int from = (int) (1.0 * rate), to = (int) (7.0 * rate); // the host talks, the mic is open
    // (80 / 30)^4 in amplitude: 34 dB.
    EXPECT_NEAR (componentDb (clean, 30.0, from, to) - componentDb (plain, 30.0, from, to), -34.1, 1.0);
    // The voice: the plain track there is the mic at unity, the hum known; the filtered track
    // keeps the voice's level.
    EXPECT_NEAR (componentDb (plain, 30.0, from, to), 20.0 * std::log10 (0.05), 0.1) << "the open mic plays at unity";
    double voice = 0.0, filtered = 0.0;
    for (int i = from; i < to; ++i)
    {
        const double v = plain.getSample (0, i) - 0.05 * std::sin (2.0 * pi * 30.0 * i / rate);
        voice += v * v;
        filtered += (double) clean.getSample (0, i) * clean.getSample (0, i);
    }
    EXPECT_NEAR (10.0 * std::log10 (filtered / voice), 0.0, 0.2);
    EXPECT_FALSE (mf.mix (files, "low", { "--highpass", "5" }, plainSummary, e) == 0);
    EXPECT_NE (e.find ("--highpass takes a corner from 20 to 300 Hz"), std::string::npos) << e;
}
