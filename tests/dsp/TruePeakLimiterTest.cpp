// The true-peak limiter held to libebur128's true peak, in blocks of any size, with a side chain
// and with tracks that share its gain curve.

#include "dsp/TruePeakLimiter.h"
#include "fixtures/LoudnessSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace
{
using lilt::TruePeakLimiter;
using parlotest::limitWhole;
using parlotest::measureLoudness;
using parlotest::sine;
using parlotest::unevenConversation;
} // namespace

TEST (TruePeakLimiter, UnderTheCeilingItOnlyDelaysAndApplyTheGain)
{
    const auto input = sine (2, 2.0, 440.0, -12.0);
    TruePeakLimiter limiter;
    limiter.setParameters ({ 3.0f, -1.0f });
    std::vector<float> curve;
    const auto out = limitWhole (limiter, input, 1000, &curve);
    const float gain = std::pow (10.0f, 3.0f / 20.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (out.getSample (c, i), input.getSample (c, i) * gain) << i;
    for (float g : curve)
        ASSERT_EQ (g, gain);
    EXPECT_EQ (limiter.getMaxReductionDb(), 0.0f);
    EXPECT_NEAR (limiter.getInputTruePeakDbtp(), -9.0f, 0.01f);
    EXPECT_LT (limiter.getLatencySamples(), 48 * 8) << "a look-ahead of a few ms";
}

// Blocks of any size give the same output, with a side chain steering too (its windows reach
// back into the block before).
TEST (TruePeakLimiter, AnyBlockSizeGivesTheSameOutput)
{
    auto input = sine (1, 1.0, 3000.0, 0.0, 48000.0, 0.3);
    input.applyGainRamp (0, input.getNumSamples(), 0.2f, 2.0f);
    const auto side = sine (1, 1.0, 5100.0, 3.0, 48000.0, 1.0); // louder than the input: it sets the gain
    const int n = input.getNumSamples();

    auto run = [&] (int block, std::vector<float>& curve)
    {
        TruePeakLimiter limiter;
        limiter.setSidechainChannels (1);
        limiter.prepare ({ 48000.0, (juce::uint32) block, 1 });
        auto out = input;
        curve.clear();
        for (int at = 0; at < n; at += block)
        {
            const int len = std::min (block, n - at);
            float* p = out.getWritePointer (0, at);
            const float* s = side.getReadPointer (0, at);
            limiter.process (&p, len, &s);
            curve.insert (curve.end(), limiter.getGainCurve(), limiter.getGainCurve() + len);
        }
        EXPECT_LT (limiter.getMaxReductionDb(), -3.0f);
        return out;
    };
    std::vector<float> reference, curve;
    const auto whole = run (4096, reference);
    for (int block : { 1, 7, 333 })
    {
        const auto out = run (block, curve);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (out.getSample (0, i), whole.getSample (0, i)) << "block " << block << ", sample " << i;
        EXPECT_EQ (curve, reference);
    }
}

// Signals that make inter-sample peaks: a square wave, a quarter-rate sine between its samples
// (+3 dB over them), lone clicks, dense noise bursts and speech, all pushed well over the
// ceiling. libebur128 must find the output's true peak at or under the ceiling, and the
// limiter's own view of the input's true peak must be libebur128's.
TEST (TruePeakLimiter, KeepsLibebur128sTruePeakUnderTheCeiling)
{
    const int n = 48000 * 4;
    std::mt19937 random (3);
    std::normal_distribution<float> noise (0.0f, 0.3f);
    struct Case
    {
        const char* name;
        std::function<float (int)> signal;
        float gainDb;
    };
    const auto& speech = unevenConversation().mics[0];
    const Case cases[] = {
        { "square", [] (int i) { return (i / 24) % 2 == 0 ? 0.9f : -0.9f; }, 6.0f },
        { "quarter rate", [] (int i) { return (float) std::sin (M_PI / 2.0 * i + M_PI / 4.0); }, 2.0f },
        { "clicks", [] (int i) { return i % 4801 == 100 ? 1.0f : i % 4801 == 101 ? -0.8f : 0.0f; }, 4.0f },
        { "noise bursts", [&] (int i) { return (i / 2400) % 3 == 0 ? noise (random) : 0.0f; }, 10.0f },
        { "speech", [&] (int i) { return speech.getSample (0, i); }, 20.0f },
    };
    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> input (1, n);
        for (int i = 0; i < n; ++i)
            input.setSample (0, i, c.signal (i));
        for (float ceiling : { -1.0f, -6.0f })
        {
            TruePeakLimiter limiter;
            limiter.setParameters ({ c.gainDb, ceiling });
            const auto out = limitWhole (limiter, input, 4096);
            EXPECT_LE (measureLoudness (out).truePeak, ceiling) << c.name;
            EXPECT_LT (limiter.getMaxReductionDb(), -0.5f) << c.name << " was meant to need limiting";

            auto gained = input;
            gained.applyGain (std::pow (10.0f, c.gainDb / 20.0f));
            EXPECT_NEAR (limiter.getInputTruePeakDbtp(), measureLoudness (gained).truePeak, 0.001) << c.name;
        }
    }

    // libebur128 oversamples 2x from 96 kHz on; the detector follows it there too.
    for (double rate : { 44100.0, 96000.0 })
    {
        auto input = sine (1, 2.0, rate / 4.0, 0.0, rate, M_PI / 4.0);
        TruePeakLimiter limiter;
        limiter.setParameters ({ 3.0f, -1.0f });
        const auto out = limitWhole (limiter, input, 4096, nullptr, rate);
        EXPECT_LE (measureLoudness (out, rate).truePeak, -1.0) << rate;
        input.applyGain (std::pow (10.0f, 3.0f / 20.0f));
        EXPECT_NEAR (limiter.getInputTruePeakDbtp(), measureLoudness (input, rate).truePeak, 0.001) << rate;
    }
}

// One click 6 dB over the ceiling: the gain glides down over the look-ahead, is exactly what
// the click needs when it passes, and glides back up; no step anywhere.
TEST (TruePeakLimiter, OpensBeforeThePeakAndReleasesSmoothly)
{
    juce::AudioBuffer<float> input (1, 48000 * 2);
    input.clear();
    const int click = 24000;
    input.setSample (0, click, 1.78f);
    TruePeakLimiter limiter;
    std::vector<float> curve;
    limitWhole (limiter, input, 512, &curve);

    const float needed = std::pow (10.0f, (-1.0f - 0.02f) / 20.0f) / 1.78f;
    EXPECT_NEAR (curve[(size_t) click], needed, 0.002f);
    EXPECT_LE (curve[(size_t) click], needed * 1.0001f);
    EXPECT_LT (curve[(size_t) click - 48], 1.0f) << "already lower 1 ms before the click";
    EXPECT_EQ (curve[(size_t) click - 48 * 8], 1.0f) << "untouched 8 ms before it";
    float steepest = 0.0f;
    for (size_t i = 1; i < curve.size(); ++i)
        steepest = std::max (steepest, std::abs (curve[i] - curve[i - 1]));
    EXPECT_LT (steepest, 0.01f);
    EXPECT_GT (curve[(size_t) click + 4800], 0.75f) << "mostly back after 100 ms";
    EXPECT_EQ (curve.back(), 1.0f) << "all the way back 1.5 s later";
}

// The tracks, given the limiter's curve late by its latency (as the second pass gives it),
// still add up to the limited mix, in blocks longer and shorter than the delay.
TEST (TruePeakLimiter, TracksGivenTheCurveSumToTheMix)
{
    const auto& c = unevenConversation();
    const int n = 48000 * 10, maxBlock = 2048;
    juce::AudioBuffer<float> mix (1, n);
    mix.clear();
    for (const auto& mic : c.mics)
        mix.addFrom (0, 0, mic, 0, 0, n);
    TruePeakLimiter limiter;
    limiter.setParameters ({ 16.0f, -1.0f });
    limiter.prepare ({ 48000.0, (juce::uint32) maxBlock, 1 });
    const int latency = limiter.getLatencySamples();
    std::vector<float> curve;
    const int blocks[] = { maxBlock, 7, 300, 1, 1500 };
    for (int at = 0, k = 0; at < n; ++k)
    {
        const int block = std::min (blocks[k % 5], n - at);
        float* m = mix.getWritePointer (0, at);
        limiter.process (&m, block);
        curve.insert (curve.end(), limiter.getGainCurve(), limiter.getGainCurve() + block);
        at += block;
    }
    ASSERT_LT (limiter.getMaxReductionDb(), -1.0f);
    float worst = 0.0f;
    for (int i = latency; i < n; ++i)
    {
        float sum = 0.0f;
        for (const auto& mic : c.mics)
            sum += mic.getSample (0, i - latency) * curve[(size_t) i];
        worst = std::max (worst, std::abs (sum - mix.getSample (0, i)));
    }
    EXPECT_LT (worst, 1e-6f);
}

// After reset the limiter starts as a fresh one: no delayed samples, held gain, side-chain tail
// or deepest reduction left from before.
TEST (TruePeakLimiter, ResetStartsAfresh)
{
    const auto loud = sine (2, 1.0, 3000.0, 6.0), input = sine (2, 1.0, 440.0, -2.0);
    const int n = input.getNumSamples(), block = 1000;
    auto run = [&] (TruePeakLimiter& limiter, juce::AudioBuffer<float> audio)
    {
        for (int at = 0; at < n; at += block)
        {
            float* channels[] = { audio.getWritePointer (0, at), audio.getWritePointer (1, at) };
            const float* side[] = { audio.getReadPointer (0, at) };
            limiter.process (channels, std::min (block, n - at), side);
        }
        return audio;
    };
    TruePeakLimiter fresh, reused;
    for (auto* limiter : { &fresh, &reused })
    {
        limiter->setParameters ({ 3.0f, -1.0f });
        limiter->setSidechainChannels (1);
        limiter->prepare ({ 48000.0, (juce::uint32) block, 2 });
    }
    run (reused, loud);
    reused.reset();
    const auto expected = run (fresh, input), out = run (reused, input);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (out.getSample (c, i), expected.getSample (c, i)) << c << ", " << i;
    EXPECT_LT (fresh.getMaxReductionDb(), 0.0f);
    EXPECT_EQ (reused.getMaxReductionDb(), fresh.getMaxReductionDb());
    EXPECT_EQ (reused.getInputTruePeakDbtp(), fresh.getInputTruePeakDbtp());
}
