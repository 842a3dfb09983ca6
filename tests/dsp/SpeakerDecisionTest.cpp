/*
 * Checks how level curves in dB, one per mic, become a yes or no for each mic at each step. The
 * tests first pin down the percentile of a list of levels, then the smoothing that fills short
 * dips, then the decision itself, which takes the curves, a noise floor per mic, optional biases
 * and an optional mask of late steps. A level of -199 dB or lower stands for no level, and both
 * the percentile and the smoothing leave such values out. The curves are made by hand, so every
 * expected number can be worked out on paper.
 */
#include "dsp/SpeakerDecision.h"

#include <gtest/gtest.h>

#include <cmath>

using lilt::bridgeLevels;
using lilt::decideSpeakers;
using lilt::percentileDb;

TEST (PercentileTest, TableOfCases)
{
    // Index i holds -60 + i, so a result tells which index was taken: 0.1 of ten values is index
    // 1, -59, and 0.9 is index 9, -51.
    std::vector<float> tenValues;
    for (int v = -60; v <= -51; ++v)
        tenValues.push_back ((float) v);
    // Three levels count here: -198.9, -30 and -10. Fraction 0 would give -200 if absent values
    // were kept, and 0.99 of three is 2.97, which is cut to index 2, the -10.
    std::vector<float> withAbsent = { -200.0f, -30.0f, -199.0f, -10.0f, -198.9f, -200.0f };

    struct Case
    {
        std::vector<float> levels;
        float fraction, expected;
        const char* what;
    } cases[] = {
        { {}, 0.5f, -120.0f, "empty" },
        { { -200.0f, -200.0f }, 0.5f, -120.0f, "only absent values" },
        { { -33.0f }, 0.0f, -33.0f, "one value at 0" },
        { { -33.0f }, 0.5f, -33.0f, "one value at 0.5" },
        { { -33.0f }, 1.0f, -33.0f, "one value at 1" },
        { tenValues, 0.1f, -59.0f, "index 1 of ten" },
        { tenValues, 0.9f, -51.0f, "index 9 of ten" },
        { tenValues, 1.0f, -51.0f, "fraction 1 clamps to the largest" },
        { tenValues, 0.0f, -60.0f, "fraction 0 is the smallest" },
        { withAbsent, 0.0f, -198.9f, "-199 is absent, -198.9 is not" },
        { withAbsent, 0.99f, -10.0f, "largest valid value" },
    };
    // Exact comparison works because the result is one of the listed levels or the -120 fallback,
    // never a blend of two neighbours.
    for (const auto& c : cases)
        EXPECT_EQ (percentileDb (c.levels, c.fraction), c.expected) << c.what;
}

TEST (BridgeLevelsTest, FillsAShortDipAndKeepsStepsWithoutLevels)
{
    std::vector<float> levels (60, -20.0f);
    for (int i = 20; i < 25; ++i) // a 50 ms dip between two syllables
        levels[(size_t) i] = -40.0f;
    levels[40] = -200.0f;

    // A reach of 8 makes windows of up to 17 steps, wider than the 5-step dip, so every peak taken
    // around it is -20 and so is the mean of those peaks.
    const auto out = bridgeLevels (levels, 8);
    ASSERT_EQ (out.size(), levels.size());
    for (int i = 20; i < 25; ++i)
        EXPECT_FLOAT_EQ (out[(size_t) i], -20.0f) << i;
    EXPECT_EQ (out[40], -200.0f) << "no level stays no level, even with loud neighbours";
    EXPECT_TRUE (bridgeLevels ({}, 8).empty());

    // Against the direct definition on an irregular curve with gaps.
    std::vector<float> irregular;
    // Gaps fall at steps 5, 42, 79 and so on, one step wide each, so every window still holds some
    // real levels.
    for (int i = 0; i < 300; ++i)
        irregular.push_back (i % 37 == 5 ? -200.0f : -60.0f + 40.0f * std::sin ((float) i * 0.37f) * std::sin ((float) i * 0.05f));
    const auto fast = bridgeLevels (irregular, 8);
    const int n = (int) irregular.size();
    for (int j = 0; j < n; ++j)
    {
        if (irregular[(size_t) j] <= -199.0f)
        {
            EXPECT_EQ (fast[(size_t) j], -200.0f);
            continue;
        }
        double sum = 0;
        int count = 0;
        // This averages, over the window around j, the peak of the window around each k. Both
        // windows are cut at the ends of the curve: for j = 0 only k = 0 to 8 enter, and the sum
        // is divided by 9, not 17.
        for (int k = std::max (0, j - 8); k <= std::min (n - 1, j + 8); ++k)
        {
            float peak = -200.0f;
            for (int m = std::max (0, k - 8); m <= std::min (n - 1, k + 8); ++m)
                if (irregular[(size_t) m] > -199.0f)
                    peak = std::max (peak, irregular[(size_t) m]);
            if (peak > -199.0f)
            {
                sum += peak;
                ++count;
            }
        }
        // The count cannot be zero here, since step j has a level of its own and so the window
        // around it has a peak.
        EXPECT_NEAR (fast[(size_t) j], (float) (sum / count), 1e-4) << j;
    }
}

namespace
{
/** Two mics: mic 0 talks at l0 for `solo` steps while mic 1 hears it at l1; the rest of the
    time both sit at their noise floors. */
std::vector<std::vector<float>> soloCurves (int solo, float l0, float l1, float floor0, float floor1)
{
    // The talk has 1000 steps of floor on either side. With solo = 400 there are 2400 steps and
    // the talk runs from 1000 to 1399, so step 1100 lies inside it in each case below.
    const int steps = solo + 2000;
    std::vector<std::vector<float>> levels (2, std::vector<float> ((size_t) steps));
    for (int s = 0; s < steps; ++s)
    {
        const bool talking = s >= 1000 && s < 1000 + solo;
        levels[0][(size_t) s] = talking ? l0 : floor0;
        levels[1][(size_t) s] = talking ? l1 : floor1;
    }
    return levels;
}
} // namespace

TEST (DecideSpeakersTest, OneMicSpeaksWhereverItIsThresholdAboveItsFloorAndNotLate)
{
    std::vector<std::vector<float>> levels { { -70.0f, -60.0f, -60.1f, -20.0f, -200.0f, -20.0f } };
    std::vector<std::vector<char>> late { { 0, 0, 0, 0, 0, 1 } };
    lilt::Settings s;
    // The floor is -70 and the threshold 10 dB, so -60 speaks and -60.1 does not. The last step is
    // as loud as the fourth, and only the late mask silences it.
    const auto d = decideSpeakers (levels, { -70.0f }, {}, s, &late);
    ASSERT_EQ (d.leakDb.size(), 1u);
    EXPECT_EQ (d.leakDb[0], 10.0f);
    const std::vector<char> expected { 0, 1, 0, 1, 0, 0 }; // exactly the threshold counts; late never speaks
    EXPECT_EQ (d.speaking[0], expected);
}

TEST (DecideSpeakersTest, LeakIsMeasuredFrom300SoloStepsAndClampedTo3To40)
{
    lilt::Settings s;
    struct Case
    {
        int solo;
        float l0, l1, floor0, floor1;
        float expected;
        const char* what;
    } cases[] = {
        { 400, -20.0f, -37.0f, -70.0f, -70.0f, 17.0f, "a clear 17 dB path" },
        { 299, -20.0f, -37.0f, -70.0f, -70.0f, 10.0f, "299 solo steps measure nothing" },
        { 300, -20.0f, -37.0f, -70.0f, -70.0f, 17.0f, "300 solo steps are enough" },
        { 400, -62.0f, -64.0f, -90.0f, -70.0f, 3.0f, "2 dB is stored as 3" },
        { 400, -10.0f, -55.0f, -70.0f, -70.0f, 40.0f, "45 dB is stored as 40" },
    };
    for (const auto& c : cases)
    {
        const auto levels = soloCurves (c.solo, c.l0, c.l1, c.floor0, c.floor1);
        const auto d = decideSpeakers (levels, { c.floor0, c.floor1 }, {}, s, nullptr);
        // The matrix is flat, with the talker as row and the listener as column, so index 0 * 2 +
        // 1 is mic 0 as heard in mic 1. A path that was not measured keeps 10 dB.
        EXPECT_FLOAT_EQ (d.leakDb[0 * 2 + 1], c.expected) << c.what;
        EXPECT_FLOAT_EQ (d.leakDb[1 * 2 + 0], 10.0f) << c.what << ": mic 1 never talks alone";
        EXPECT_EQ (d.speaking[1][1100], 0) << c.what << ": the bleed is not taken for the listener talking";
        EXPECT_EQ (d.speaking[0][1100], 1) << c.what;
    }
}

TEST (DecideSpeakersTest, AMicLouderThanItsPredictedBleedSpeaks)
{
    // Both talk at once: each is far louder than the other's bleed predicts, so both speak.
    std::vector<std::vector<float>> levels { { -20.0f }, { -22.0f } };
    // One step is too short to measure a path, so 10 dB holds both ways. Mic 0 predicts -30 in mic
    // 1, which is 8 dB louder; mic 1 predicts -32 in mic 0, which is 12 dB louder.
    auto d = decideSpeakers (levels, { -70.0f, -70.0f }, {}, lilt::Settings {}, nullptr);
    EXPECT_EQ (d.speaking[0][0], 1);
    EXPECT_EQ (d.speaking[1][0], 1);

    // A mic only 2 dB above what the other predicts in it (-20 - 10) does not, unless it is a
    // lead mic, whose 6 dB bias lets it speak down to 3 dB below the prediction.
    levels = { { -20.0f }, { -28.0f } };
    d = decideSpeakers (levels, { -70.0f, -70.0f }, {}, lilt::Settings {}, nullptr);
    EXPECT_EQ (d.speaking[1][0], 0);
    // The 6 dB bias turns the 2 dB excess into 8, the same excess that let mic 1 speak at -22
    // above.
    d = decideSpeakers (levels, { -70.0f, -70.0f }, { 0.0f, 6.0f }, lilt::Settings {}, nullptr);
    EXPECT_EQ (d.speaking[1][0], 1);
}
