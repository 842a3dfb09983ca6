// Bleed estimation: solo blocks, the estimator's limits, and accuracy on generated conversations.

#include "dsp/BleedEstimator.h"
#include "dsp/BleedMeasurement.h"
#include "fixtures/AnalysedMics.h"
#include "fixtures/Conversation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>

namespace
{

std::vector<float> noise (size_t n, uint32_t seed, float amplitude = 0.3f)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> g (0.0f, amplitude);
    std::vector<float> v (n);
    for (auto& x : v)
        x = g (rng);
    return v;
}

/** source: noise; target: gain x source delayed by delay samples, plus independent noise. */
std::optional<lilt::BleedEstimator::Estimate> estimatePath (float gain, int delay, float noiseAmplitude, int blocks = 20)
{
    const auto n = (size_t) blocks * 8192 + 20000;
    const auto source = noise (n, 1);
    const auto extra = noise (n, 2, noiseAmplitude);
    std::vector<float> target (n, 0.0f);
    for (size_t i = 0; i < n; ++i)
    {
        const auto from = (int64_t) i - delay;
        target[i] = (from >= 0 && from < (int64_t) n ? gain * source[(size_t) from] : 0.0f) + extra[i];
    }
    lilt::BleedEstimator e (48000.0);
    for (int b = 0; b < blocks; ++b)
        e.addBlock (source.data() + 10000 + b * 8192, target.data() + 10000 + b * 8192);
    return e.estimate();
}
} // namespace

TEST (BleedTest, SoloStretchesAreCutIntoWholeBlocks)
{
    auto curve = [] (int steps, int soloFrom, int soloSteps, float loud, float quiet)
    {
        std::vector<float> v ((size_t) steps, quiet);
        for (int i = soloFrom; i < soloFrom + soloSteps; ++i)
            v[(size_t) i] = loud;
        return v;
    };
    auto blocks = [&] (int soloSteps, double rate)
    {
        const auto source = curve (4000, 1000, soloSteps, -20.0f, -70.0f);
        const std::vector<float> target (4000, -70.0f);
        // Both people talk a good part of the time (loud -20 dB), each mic's floor is -70 dB.
        const lilt::BleedLaneStats stats { -70.0f, -20.0f };
        return lilt::soloBlocks (source, target, stats, stats, 10.0f, 0.01, rate);
    };

    EXPECT_EQ (blocks (1000, 48000).size(), 58u) << "480000 samples of one 10 s stretch make 58 whole blocks";
    EXPECT_EQ (blocks (1000, 48000)[1] - blocks (1000, 48000)[0], 8192);
    EXPECT_EQ (blocks (1000, 48000)[0], 480000);
    EXPECT_EQ (blocks (19, 48000).size(), 0u) << "190 ms is too short a stretch";
    EXPECT_EQ (blocks (20, 48000).size(), 1u) << "200 ms is 9600 samples at 48 kHz";
    EXPECT_EQ (blocks (20, 32000).size(), 0u) << "but only 6400 at 32 kHz";

    const auto many = blocks (3900 - 1000, 48000 * 4);
    EXPECT_EQ (many.size(), 300u) << "thinned to 300";
}

TEST (BleedTest, TheEstimatorFindsGainDelayAndKnowsItsLimits)
{
    auto e = estimatePath (0.2f, 100, 0.01f);
    ASSERT_TRUE (e.has_value());
    EXPECT_NEAR (e->gain, 0.2f, 0.005f);
    EXPECT_NEAR (e->delaySamples, 100.0, 0.1);
    EXPECT_GT (e->correlation, 0.9f);

    e = estimatePath (-0.2f, 100, 0.01f);
    ASSERT_TRUE (e.has_value());
    EXPECT_NEAR (e->gain, -0.2f, 0.005f) << "the gain keeps its sign";

    e = estimatePath (0.2f, -48, 0.01f);
    ASSERT_TRUE (e.has_value()) << "the target hearing the talker 1 ms early is inside the search";
    EXPECT_NEAR (e->delaySamples, -48.0, 0.1);

    e = estimatePath (0.2f, -144, 0.01f);
    EXPECT_TRUE (! e.has_value() || std::abs (e->delaySamples + 144.0) > 10.0) << "3 ms early is outside the search";

    EXPECT_FALSE (estimatePath (0.8f, 100, 0.01f).has_value()) << "louder than -3.1 dB is not bleed";
    EXPECT_FALSE (estimatePath (0.002f, 100, 0.0001f).has_value()) << "weaker than -50.5 dB is not measured";
    EXPECT_FALSE (estimatePath (0.1f, 100, 1.0f).has_value()) << "a correlation below 0.15 gives nothing";
    EXPECT_FALSE (estimatePath (0.0f, 100, 0.0f).has_value()) << "a silent target gives nothing";
}

TEST (BleedTest, AtHighRatesTheSearchStaysWithinTheLagsTheTransformHolds)
{
    // At 384 kHz, 40 ms is 15360 samples, past the 8191 lags a block of 8192 padded to 16384
    // holds: a target 2000 samples ahead of its source shows at index 14384, which a search that
    // far would read as a bleed 14384 samples (37 ms) late.
    const size_t n = 30 * 8192 + 40000;
    const auto source = noise (n, 3);
    std::vector<float> target (n, 0.0f);
    for (size_t i = 0; i + 2000 < n; ++i)
        target[i] = 0.3f * source[i + 2000];
    lilt::BleedEstimator e (384000.0);
    for (int b = 0; b < 30; ++b)
        e.addBlock (source.data() + 10000 + b * 8192, target.data() + 10000 + b * 8192);
    const auto estimate = e.estimate();
    EXPECT_FALSE (estimate.has_value()) << "a wrapped lag taken for a delay of " << estimate->delaySamples << " samples";
}

TEST (BleedTest, TheWholeMeasurementRunsAt768Khz)
{
    // Two talkers in turn, each heard 12 dB down and 1 ms later in the other mic.
    const double rate = 768000.0;
    const auto n = (size_t) (rate * 4.0);
    const auto a = noise (n, 7), b = noise (n, 8);
    std::vector<std::vector<float>> mics (2, std::vector<float> (n, 0.0f));
    const int delay = 768;
    for (size_t i = 0; i < n; ++i)
    {
        const bool first = i < n / 2;
        const float x = first ? a[i] : 0.0f, y = first ? 0.0f : b[i];
        const float xLate = first && i >= (size_t) delay ? a[i - delay] : 0.0f;
        const float yLate = ! first && i >= n / 2 + delay ? b[i - delay] : 0.0f;
        mics[0][i] = x + 0.25f * yLate;
        mics[1][i] = y + 0.25f * xLate;
    }
    const auto analysed = parlotest::AnalysedMics::of (mics, rate);
    lilt::Lilts lilts;
    lilts.lanes = analysed->lanes;
    const auto plan = lilt::measureBleed (lilts, analysed->audio, rate, nullptr, {});
    for (const auto& link : plan.links)
        EXPECT_LT (std::abs (link.delayMs), 10.7f) << "within the lags the transform holds (8191 samples)";
}

TEST (BleedTest, PlansAreEmptyWithoutARateOrLaneAudioAndOrderedBySourceThenTarget)
{
    lilt::Lilts lilts;
    lilts.lanes.resize (3);
    EXPECT_TRUE (lilt::measureBleed (lilts, std::vector<lilt::LaneAudio> (3), 0.0, nullptr, {}).feeds.empty());
    EXPECT_TRUE (lilt::measureBleed (lilts, std::vector<lilt::LaneAudio> (2), 48000.0, nullptr, {}).feeds.empty());

    // Three talkers in long turns, every path real: six feeds in the order (0,1), (0,2), (1,0), ...
    auto setup = parlotest::uniformSetup (3, 80.0, 15.0, 3.0, 21);
    for (int t = 0; t < 9; ++t)
        setup.turns.push_back ({ t % 3, 0.5 + 8.5 * t, 8.5 + 8.5 * t });
    const auto c = parlotest::makeConversation (setup);
    const auto mics = parlotest::AnalysedMics::of (c);
    lilts = {};
    lilts.lanes = mics->lanes;
    const auto& audio = mics->audio;
    const int* keys = mics->keys;
    int asked = 0;
    const auto plan = lilt::measureBleed (lilts, audio, 48000.0, nullptr, [&] { ++asked; return false; });
    EXPECT_EQ (asked, 6) << "the stop check is asked before every pair";
    ASSERT_EQ (plan.feeds.size(), 6u);
    ASSERT_EQ (plan.links.size(), 6u);
    const int order[6][2] = { { 0, 1 }, { 0, 2 }, { 1, 0 }, { 1, 2 }, { 2, 0 }, { 2, 1 } };
    for (int f = 0; f < 6; ++f)
    {
        EXPECT_EQ (plan.feeds[(size_t) f].sourceKey, &keys[order[f][0]]);
        EXPECT_EQ (plan.feeds[(size_t) f].targetKey, &keys[order[f][1]]);
        EXPECT_EQ (plan.links[(size_t) f].from, "mic " + std::to_string (order[f][0]));
        EXPECT_EQ (plan.feeds[(size_t) f].clips.size(), 1u);
    }

    int stops = 0;
    EXPECT_TRUE (lilt::measureBleed (lilts, audio, 48000.0, nullptr, [&] { return ++stops > 2; }).feeds.size() <= 2) << "a stop ends the plan where it is";
}

TEST (BleedTest, MeasuredPathsMatchTheTruthWithin1DbAnd0Point1Ms)
{
    // Four talkers: paths of 10 to 25 dB and 1 to 8 ms among the first three; the fourth mic sits
    // in another room, so no voice reaches it and its voice reaches nobody.
    auto setup = parlotest::uniformSetup (4, 200.0, 15.0, 3.0, 31);
    const double db[3][3] = { { 0, 10, 25 }, { 14, 0, 18 }, { 22, 12, 0 } };
    const double ms[3][3] = { { 0, 1, 8 }, { 2.5, 0, 4 }, { 6, 3.2, 0 } };
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 4; ++i)
        {
            const bool inRoom = k < 3 && i < 3;
            setup.bleedDb[(size_t) k][(size_t) i] = inRoom ? db[k][i] : 200.0;
            setup.delayMs[(size_t) k][(size_t) i] = inRoom ? ms[k][i] : 3.0;
        }
    const auto c = parlotest::makeConversation (setup);

    const auto mics = parlotest::AnalysedMics::of (c);
    lilt::Lilts lilts;
    lilts.lanes = mics->lanes;
    const auto& audio = mics->audio;
    const int* keys = mics->keys;
    const auto plan = lilt::measureBleed (lilts, audio, 48000.0, nullptr, {});

    int measured = 0;
    for (const auto& feed : plan.feeds)
    {
        const int k = (int) ((const int*) feed.sourceKey - keys), i = (int) ((const int*) feed.targetKey - keys);
        ASSERT_TRUE (k < 3 && i < 3) << "no feed for a pair without a real path: " << k << " into " << i;
        const double trueDb = -setup.bleedDb[(size_t) k][(size_t) i];
        const double trueDelay = c.delaySamples[(size_t) k][(size_t) i] / 48.0;
        std::cout << k << " into " << i << ": " << 20.0 * std::log10 (std::abs (feed.gain)) << " dB (true " << trueDb << "), "
                  << feed.delaySamples / 48.0 << " ms (true " << trueDelay << ")\n";
        EXPECT_NEAR (20.0 * std::log10 (std::abs (feed.gain)), trueDb, 1.0) << k << " into " << i;
        EXPECT_NEAR (feed.delaySamples / 48.0, trueDelay, 0.1) << k << " into " << i;
        ++measured;
    }
    EXPECT_GE (measured, 4) << "the paths of 14 dB and more are measured";
}
