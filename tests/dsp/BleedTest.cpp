// Bleed estimation: solo blocks, the estimator's limits, and accuracy on generated conversations.

#include "dsp/ArrivalMeasurement.h"
#include "dsp/BleedMeasurement.h"
#include "dsp/LiltShaping.h"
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

/** Lilts of the lanes with who speaks when, as the speaker decision finds it (with arrival
    times, as the document measures them before bleed, when the audio is given). */
lilt::Lilts decided (std::vector<lilt::Lane> lanes, const std::vector<lilt::LaneAudio>* audio = nullptr, double rate = 48000.0)
{
    if (audio != nullptr)
    {
        const auto hints = lilt::measureArrival (lanes, *audio, rate, nullptr, {});
        for (size_t i = 0; i < lanes.size() && i < hints.late.size(); ++i)
        {
            lanes[i].late.assign (lanes[i].levels.size(), 0);
            for (size_t j = 0; j < lanes[i].late.size() && j / 10 < hints.late[i].size(); ++j)
                lanes[i].late[j] = hints.late[i][j / 10];
        }
    }
    lilt::Lilts lilts;
    lilts.lanes = std::move (lanes);
    lilts.durationSeconds = lilt::computeLilts (lilts.lanes, lilts.settings);
    return lilts;
}

/** A lane of steps at -70 dB with the given stretches [from, to) at -20 dB, speaking there. */
lilt::Lane talking (int steps, std::vector<std::pair<int, int>> stretches)
{
    lilt::Lane lane;
    lane.levels.assign ((size_t) steps, -70.0f);
    lane.speaking.assign ((size_t) steps, 0);
    for (const auto& [from, to] : stretches)
        for (int j = from; j < to; ++j)
        {
            lane.levels[(size_t) j] = -20.0f;
            lane.speaking[(size_t) j] = 1;
        }
    return lane;
}
} // namespace

TEST (BleedTest, SoloRunsAreWhereOnePersonTalksAloneTrimmedAtBothEnds)
{
    lilt::Lilts lilts;
    lilts.lanes = { talking (1000, { { 100, 300 }, { 500, 520 }, { 700, 900 } }), talking (1000, { { 250, 400 } }) };
    lilts.lanes[0].levels[800] = -65.0f; // a dip the decision bridged over is still loud enough

    const auto runs = lilt::soloRuns (lilts, 0, 48000.0);
    ASSERT_EQ (runs.size(), 2u) << "the overlap with the other person and a 200 ms run (trimmed to nothing) drop out";
    EXPECT_EQ (runs[0], (std::pair<int64_t, int64_t> { 57600, 115200 })) << "1.0 s + 200 ms to 2.5 s - 100 ms";
    EXPECT_EQ (runs[1], (std::pair<int64_t, int64_t> { 345600, 427200 }));

    lilts.lanes[1].levels.assign (1000, -21.0f); // the other person is always loud, never speaking
    lilts.lanes[0].levels.assign (1000, -40.0f);
    for (int j = 700; j < 900; ++j)
        lilts.lanes[0].levels[(size_t) j] = -20.0f;
    EXPECT_EQ (lilt::soloRuns (lilts, 0, 48000.0).size(), 1u) << "speaking far below the person's loud level is not solo talk";
    EXPECT_TRUE (lilt::soloRuns (lilts, 2, 48000.0).empty());
}

TEST (BleedTest, SoloBlocksHalfOverlapAndAreThinnedEvenly)
{
    const auto starts = lilt::soloBlockStarts ({ { 0, 100 }, { 1000, 1250 } }, 100, 100);
    EXPECT_EQ (starts, (std::vector<int64_t> { 0, 1000, 1050, 1100, 1150 }));
    const auto thinned = lilt::soloBlockStarts ({ { 0, 100050 } }, 100, 10);
    ASSERT_EQ (thinned.size(), 10u);
    EXPECT_EQ (thinned.front(), 0);
    EXPECT_GT (thinned.back(), 89000) << "spread over the whole recording";
}

TEST (BleedTest, TheWholeMeasurementRunsAt768Khz)
{
    // Two talkers in turn, each heard 12 dB down and 1 ms later in the other mic. At 768 kHz a
    // block is 1.37 s (2^20 samples) and a path needs ten half-overlapping blocks of solo talk
    // (six fitted, two held out among them), so each talks alone for 9 s.
    const double rate = 768000.0;
    const auto n = (size_t) (rate * 18.0);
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
    const auto lilts = decided (analysed->lanes);
    const auto plan = lilt::measureBleed (lilts, analysed->audio, rate, nullptr, {});
    ASSERT_EQ (plan.links.size(), 2u) << "both paths measured: the estimator was fed enough blocks";
    for (const auto& link : plan.links)
    {
        EXPECT_NEAR (link.delayMs, 1.0f, 0.01f) << link.from << " in " << link.to;
        EXPECT_NEAR (link.leakDb, -12.04f, 0.3f) << link.from << " in " << link.to;
    }
    EXPECT_FALSE (plan.feeds.empty()) << "and the subtraction filters were designed";
}

TEST (BleedTest, PlansAreEmptyWithoutARateOrLaneAudioAndPathsAreOrderedBySourceThenTarget)
{
    lilt::Lilts lilts;
    lilts.lanes.resize (3);
    EXPECT_TRUE (lilt::measureBleed (lilts, std::vector<lilt::LaneAudio> (3), 0.0, nullptr, {}).feeds.empty());
    EXPECT_TRUE (lilt::measureBleed (lilts, std::vector<lilt::LaneAudio> (2), 48000.0, nullptr, {}).feeds.empty());

    // Three talkers in long turns, every path real: six paths in the order (0,1), (0,2), (1,0), ...
    auto setup = parlotest::uniformSetup (3, 80.0, 15.0, 3.0, 21);
    for (int t = 0; t < 9; ++t)
        setup.turns.push_back ({ t % 3, 0.5 + 8.5 * t, 8.5 + 8.5 * t });
    const auto c = parlotest::makeConversation (setup);
    const auto mics = parlotest::AnalysedMics::of (c);
    lilts = decided (mics->lanes);
    const auto& audio = mics->audio;
    const int* keys = mics->keys;
    int asked = 0;
    const auto plan = lilt::measureBleed (lilts, audio, 48000.0, nullptr, [&] { ++asked; return false; });
    EXPECT_EQ (asked, 7) << "the stop check is asked before every pair and before the design";
    ASSERT_EQ (plan.links.size(), 6u);
    const int order[6][2] = { { 0, 1 }, { 0, 2 }, { 1, 0 }, { 1, 2 }, { 2, 0 }, { 2, 1 } };
    for (int f = 0; f < 6; ++f)
    {
        EXPECT_EQ (plan.links[(size_t) f].from, "mic " + std::to_string (order[f][0]));
        EXPECT_EQ (plan.links[(size_t) f].to, "mic " + std::to_string (order[f][1]));
    }
    ASSERT_GE (plan.feeds.size(), 6u) << "every mic subtracts both neighbours (and may put back some of its own)";
    for (const auto& feed : plan.feeds)
    {
        ASSERT_NE (feed.filter, nullptr);
        EXPECT_EQ (feed.clips.size(), 1u);
        const int source = (int) ((const int*) feed.sourceKey - keys);
        EXPECT_EQ (feed.clips[0].cache, audio[(size_t) source].clips[0].cache) << "the source lane's clips";
    }

    int stops = 0;
    EXPECT_TRUE (lilt::measureBleed (lilts, audio, 48000.0, nullptr, [&] { return ++stops > 2; }).links.empty()) << "a stopped job hands in nothing";
}

TEST (BleedTest, MeasuredPathsMatchTheTruthWithin1DbAnd0Point1Ms)
{
    // Four talkers: paths of 6 to 25 dB and 1 to 8 ms among the first three; the fourth mic sits
    // in another room, so no voice reaches it and its voice reaches nobody.
    auto setup = parlotest::uniformSetup (4, 200.0, 15.0, 3.0, 31);
    const double db[3][3] = { { 0, 6, 25 }, { 14, 0, 18 }, { 22, 9, 0 } };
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
    const auto lilts = decided (mics->lanes, &mics->audio);
    const auto plan = lilt::measureBleed (lilts, mics->audio, 48000.0, nullptr, {});

    int measured = 0;
    for (const auto& link : plan.links)
    {
        const int k = link.from.back() - '0', i = link.to.back() - '0';
        ASSERT_TRUE (k < 3 && i < 3) << "no path for a pair without one: " << k << " into " << i;
        const double trueDb = -setup.bleedDb[(size_t) k][(size_t) i];
        const double trueDelay = c.delaySamples[(size_t) k][(size_t) i] / 48.0;
        std::cout << k << " into " << i << ": " << link.leakDb << " dB (true " << trueDb << "), "
                  << link.delayMs << " ms (true " << trueDelay << ")\n";
        EXPECT_NEAR (link.leakDb, trueDb, 1.0) << k << " into " << i;
        EXPECT_NEAR (link.delayMs, trueDelay, 0.1) << k << " into " << i;
        ++measured;
    }
    EXPECT_EQ (measured, 6) << "every real path is measured";
    for (const auto& feed : plan.feeds)
    {
        const int source = (int) ((const int*) feed.sourceKey - mics->keys), target = (int) ((const int*) feed.targetKey - mics->keys);
        EXPECT_TRUE (source < 3 && target < 3) << "nothing is subtracted from or with the isolated mic";
    }
}
