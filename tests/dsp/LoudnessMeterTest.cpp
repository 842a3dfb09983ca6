// The loudness meter against the EBU's reference signals and libebur128 itself, and the forecast
// of what the true-peak limiter will take off.

#include "dsp/LoudnessMeter.h"
#include "fixtures/LoudnessSignals.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <random>

namespace
{
using lilt::LoudnessMeter;
using lilt::TruePeakLimiter;
using parlotest::limitWhole;
using parlotest::measureLoudness;
using parlotest::sine;
using parlotest::unevenConversation;
} // namespace

TEST (LoudnessTargets, GainReachesTheTargetAndSilenceGetsNone)
{
    EXPECT_FLOAT_EQ (*lilt::loudnessGainDb (-24.0, -16.0f), 8.0f);
    EXPECT_FLOAT_EQ (*lilt::loudnessGainDb (-10.5, -16.0f), -5.5f);
    EXPECT_FALSE (lilt::loudnessGainDb (-std::numeric_limits<double>::infinity(), -16.0f).has_value());
}

//==============================================================================
// EBU Tech 3341 case 1 and its mono counterpart, Tech 3342's two-level range, and silence.
TEST (LoudnessMeter, MeasuresTheEbuReferenceSignals)
{
    const auto stereo = measureLoudness (sine (2, 20.0, 1000.0, -23.0));
    EXPECT_NEAR (stereo.lufs, -23.0, 0.1);
    EXPECT_NEAR (stereo.truePeak, -23.0, 0.05);

    const auto mono = measureLoudness (sine (1, 20.0, 1000.0, -23.0));
    EXPECT_NEAR (mono.lufs, -26.0, 0.1) << "one channel at weight 1, as libebur128 and ffmpeg measure mono";

    juce::AudioBuffer<float> steps (2, 40 * 48000);
    const auto loud = sine (2, 20.0, 1000.0, -20.0), quiet = sine (2, 20.0, 1000.0, -30.0);
    for (int c = 0; c < 2; ++c)
    {
        steps.copyFrom (c, 0, loud, c, 0, loud.getNumSamples());
        steps.copyFrom (c, loud.getNumSamples(), quiet, c, 0, quiet.getNumSamples());
    }
    EXPECT_NEAR (measureLoudness (steps).lra, 10.0, 0.1);

    juce::AudioBuffer<float> silence (1, 48000 * 5);
    silence.clear();
    LoudnessMeter meter;
    meter.prepare (48000.0, 1);
    meter.process (silence, silence.getNumSamples());
    EXPECT_TRUE (std::isinf (meter.integratedLufs()) && meter.integratedLufs() < 0.0);
    EXPECT_EQ (meter.loudnessRangeLu(), 0.0);
    EXPECT_TRUE (std::isinf (meter.samplePeakDbfs()));
    EXPECT_TRUE (std::isnan (meter.truePeakDbtp())) << "true peak was not asked for";
}

// The meter weighs and gates on its own (libebur128 is four times slower at it); libebur128,
// fed the same audio, is the reference it must agree with.
TEST (LoudnessMeter, AgreesWithLibebur128)
{
    auto reference = [] (const juce::AudioBuffer<float>& audio, double rate)
    {
        const int channels = audio.getNumChannels();
        auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_LRA);
        std::vector<float> frames ((size_t) (audio.getNumSamples() * channels));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < channels; ++c)
                frames[(size_t) (i * channels + c)] = audio.getSample (c, i);
        ebur128_add_frames_float (st, frames.data(), (size_t) audio.getNumSamples());
        std::pair<double, double> lufsAndRange;
        ebur128_loudness_global (st, &lufsAndRange.first);
        ebur128_loudness_range (st, &lufsAndRange.second);
        ebur128_destroy (&st);
        return lufsAndRange;
    };

    std::mt19937 random (7);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    juce::AudioBuffer<float> gaps (1, 30 * 44100); // noise bursts, silences and a rumble
    for (int i = 0; i < gaps.getNumSamples(); ++i)
        gaps.setSample (0, i, (i / 44100) % 4 == 3 ? 0.0f : noise (random) * (float) (1 + (i / 44100) % 5) + 0.3f * (float) std::sin (i * 0.003));
    juce::AudioBuffer<float> steps (2, 40 * 96000);
    const auto loud = sine (2, 20.0, 60.0, -12.0, 96000.0), quiet = sine (2, 20.0, 9000.0, -31.0, 96000.0, 1.0);
    for (int c = 0; c < 2; ++c)
    {
        steps.copyFrom (c, 0, loud, c, 0, loud.getNumSamples());
        steps.copyFrom (c, loud.getNumSamples(), quiet, c, 0, quiet.getNumSamples());
    }
    struct Case
    {
        const char* what;
        const juce::AudioBuffer<float>* audio;
        double rate;
    };
    const auto speech = unevenConversation().mics[1];
    const auto shortSine = sine (1, 0.35, 440.0, -20.0);
    for (const auto& c : { Case { "speech", &speech, 48000.0 }, Case { "gaps at 44.1 kHz", &gaps, 44100.0 },
                           Case { "stereo steps at 96 kHz", &steps, 96000.0 }, Case { "shorter than a block", &shortSine, 48000.0 } })
    {
        LoudnessMeter meter;
        meter.prepare (c.rate, c.audio->getNumChannels());
        meter.process (*c.audio, c.audio->getNumSamples());
        const auto [lufs, range] = reference (*c.audio, c.rate);
        if (std::isinf (lufs))
            EXPECT_TRUE (std::isinf (meter.integratedLufs()) && meter.integratedLufs() < 0.0) << c.what;
        else
            EXPECT_NEAR (meter.integratedLufs(), lufs, 0.001) << c.what;
        EXPECT_NEAR (meter.loudnessRangeLu(), range, 0.001) << c.what;
    }
}

//==============================================================================
// The limiter takes loudness off with the peaks; the forecast from the meter's 2 ms peaks and
// 100 ms energies says how much, so the gain it gives lands the limited mix on the target.
TEST (LoudnessForecast, LimitedMixLandsOnTheTarget)
{
    const auto& c = unevenConversation();
    juce::AudioBuffer<float> mix (1, c.mics[0].getNumSamples());
    mix.clear();
    for (const auto& mic : c.mics)
        mix.addFrom (0, 0, mic, 0, 0, mix.getNumSamples());
    LoudnessMeter meter;
    meter.prepare (48000.0, 1);
    meter.process (mix, mix.getNumSamples());

    TruePeakLimiter::Parameters unlimited { 3.0f, 0.0f };
    unlimited.ceilingDbtp = 20.0f; // clamped to 0 dBTP; the peaks stay under it at -3 dB
    unlimited.gainDb = -9.0f;
    EXPECT_NEAR (meter.forecastLufs (unlimited), meter.integratedLufs() - 9.0, 0.002) << "no limiting: the gain alone";

    for (float target : { -19.0f, -16.0f, -14.0f })
    {
        TruePeakLimiter::Parameters p;
        p.gainDb = *meter.gainForTargetDb (target, p);
        EXPECT_GT (p.gainDb, target - meter.integratedLufs()) << "the limiter takes some off at " << target;
        TruePeakLimiter limiter;
        limiter.setParameters (p);
        const auto landed = measureLoudness (limitWhole (limiter, mix, 8192));
        EXPECT_NEAR (landed.lufs, target, 0.05);
        EXPECT_LE (landed.truePeak, -1.0);
    }

    // A ceiling that leaves no room: the gain stops at the most it may add.
    TruePeakLimiter::Parameters tight;
    tight.ceilingDbtp = -20.0f;
    EXPECT_FLOAT_EQ (*meter.gainForTargetDb (-10.0f, tight, 6.0f), (float) (-10.0 - meter.integratedLufs()) + 6.0f);
}

// After reset the meter reads as a fresh one: nothing of the loud stretch before it counts, not
// even its last part-group and part-block.
TEST (LoudnessMeter, ResetForgetsWhatWasMeasured)
{
    const auto& mic = unevenConversation().mics[1];
    const auto loud = sine (1, 10.0123, 1000.0, -3.0);
    LoudnessMeter fresh, reused;
    for (auto* meter : { &fresh, &reused })
    {
        meter->setOptions ({ true });
        meter->prepare (48000.0, 1);
    }
    reused.process (loud, loud.getNumSamples());
    reused.reset();
    fresh.process (mic, mic.getNumSamples());
    reused.process (mic, mic.getNumSamples());
    EXPECT_EQ (reused.samplesMeasured(), mic.getNumSamples());
    EXPECT_EQ (reused.integratedLufs(), fresh.integratedLufs());
    EXPECT_EQ (reused.loudnessRangeLu(), fresh.loudnessRangeLu());
    EXPECT_EQ (reused.samplePeakDbfs(), fresh.samplePeakDbfs());
    EXPECT_EQ (reused.truePeakDbtp(), fresh.truePeakDbtp());
    EXPECT_EQ (reused.forecastLufs ({ 12.0f, -1.0f }), fresh.forecastLufs ({ 12.0f, -1.0f }));
}
