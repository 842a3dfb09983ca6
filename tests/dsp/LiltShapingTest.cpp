/*
 * Checks how scripted mic levels, in steps of 10 ms, turn into speech flags, owners and gain
 * curves. The tests of whole lanes build them from a script, run computeLilts, which writes gainDb
 * and gain into those lanes, and compare the curves at chosen steps. The edges of detected speech
 * can differ from the scripted ones, so ramps are checked relative to the first or last flagged
 * step that computeLilts hands back. The other tests call gap filling, burst dropping, owner
 * choice and target shaping directly on hand-made vectors.
 */
#include "dsp/LiltShaping.h"
#include "fixtures/LevelScript.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using Script = parlotest::LevelScript;

// Bleed lies 16 dB under talk but 34 dB above quiet, so a mic that only hears its neighbour is far
// from silent and level alone does not mark its owner as talking.
constexpr float talk = -20.0f, bleed = -36.0f, quiet = -70.0f;

// The search includes step from; -1 means no speech was found, so check the result before using it
// as an index.
int firstSpeech (const std::vector<char>& flags, int from = 0)
{
    for (int i = from; i < (int) flags.size(); ++i)
        if (flags[(size_t) i] != 0)
            return i;
    return -1;
}

// The step before is excluded, so passing the first speech step of the next turn gives the end of
// the previous one.
int lastSpeech (const std::vector<char>& flags, int before)
{
    for (int i = before - 1; i >= 0; --i)
        if (flags[(size_t) i] != 0)
            return i;
    return -1;
}
} // namespace

TEST (LiltShapingTest, GapsAndBurstsTableOfCases)
{
    // Both limits are exclusive: runs shorter than the limit change, runs equal to it stay. Each
    // half builds its own vector, so the gap length and the burst length do not affect each other.
    auto run = [] (int zerosBetween, int onesRun)
    {
        std::vector<char> flags (5, 1);
        flags.insert (flags.end(), (size_t) zerosBetween, 0);
        flags.insert (flags.end(), 5, 1);
        lilt::fillGaps (flags, 30);
        std::vector<char> burst (20, 0);
        burst.insert (burst.end(), (size_t) onesRun, 1);
        burst.insert (burst.end(), 20, 0);
        lilt::dropBursts (burst, 15);
        // Index 5 is the first zero after the five leading ones and index 20 the first one after
        // the twenty leading zeros; one step stands for its whole run.
        return std::make_pair (flags[5] == 1, burst[20] == 1);
    };
    EXPECT_TRUE (run (29, 15).first) << "a 290 ms pause inside speech is filled";
    EXPECT_FALSE (run (30, 15).first) << "a 300 ms pause remains";
    EXPECT_FALSE (run (10, 14).second) << "a 140 ms burst is dropped";
    EXPECT_TRUE (run (10, 15).second) << "a 150 ms burst counts";

    std::vector<char> edges { 0, 0, 1, 1, 0, 0 };
    lilt::fillGaps (edges, 30);
    EXPECT_EQ (edges, (std::vector<char> { 0, 0, 1, 1, 0, 0 })) << "runs touching either end are not gaps";
    lilt::dropBursts (edges, 15);
    EXPECT_EQ (edges, (std::vector<char> (6, 0))) << "bursts are dropped wherever they lie";
}

TEST (LiltShapingTest, TwoTalkersWithoutPauseRampAtTheExactSteps)
{
    // A talks 10 s, then B talks 10 s, each heard 16 dB down in the other mic.
    auto lanes = Script (2).then ({ quiet, quiet }, 200).then ({ talk, bleed }, 1000).then ({ bleed, talk }, 1000).then ({ quiet, quiet }, 200).lanes();
    std::vector<std::vector<char>> speaking;
    const auto duration = lilt::computeLilts (lanes, lilt::Settings {}, &speaking);
    // 200 + 1000 + 1000 + 200 steps of 10 ms.
    EXPECT_DOUBLE_EQ (duration, 24.0);

    const auto& a = lanes[0].gainDb;
    const auto& b = lanes[1].gainDb;
    EXPECT_FLOAT_EQ (b[700], -10.0f) << "during A's turn B is at -range2";
    EXPECT_FLOAT_EQ (a[700], 0.0f);
    EXPECT_FLOAT_EQ (a[1700], -10.0f) << "during B's turn A is at -range2";
    EXPECT_FLOAT_EQ (b[1700], 0.0f);

    // A: open through its last speech step plus the 250 ms hold (less the 3 smoothing steps that
    // look ahead), then down by range2 over release2 (10 dB in 70 steps).
    const int e = lastSpeech (speaking[0], 1600);
    // The scripted change of talker is at step 1200. This also rules out -1 before e is used as an
    // index.
    ASSERT_GT (e, 1190);
    EXPECT_FLOAT_EQ (a[(size_t) e + 22], 0.0f);
    // The ramp ends at k = 70, with -5 dB at k = 35; the last ten values check that the curve then
    // stays at -10 dB.
    for (int k = 1; k <= 80; ++k)
        EXPECT_NEAR (a[(size_t) (e + 22 + k)], std::max (-10.0f, -10.0f * (float) k / 70.0f), 1e-4) << k;

    // B: the full 10 dB rise spread over the 120 ms before its speech (plus the smoothing), so
    // B is already open when it starts: 10/12 dB per step back from two steps after the start.
    const int f = firstSpeech (speaking[1], 1000);
    ASSERT_GT (f, 1100);
    EXPECT_FLOAT_EQ (b[(size_t) f + 3], 0.0f);
    // Walks backwards from step f + 2, at -0.625 dB, to step f - 9, at about -9.79 dB, which is
    // one step after the curve leaves -10 dB.
    for (int k = 0; k <= 11; ++k)
        EXPECT_NEAR (b[(size_t) (f + 2 - k)], -0.625f - 10.0f * (float) k / 12.0f, 1e-4) << k;
    EXPECT_FLOAT_EQ (b[(size_t) f - 10], -10.0f);

    for (const auto& lane : lanes)
        for (size_t j = 0; j < lane.gain.size(); ++j)
            ASSERT_NEAR (lane.gain[j], std::pow (10.0f, lane.gainDb[j] / 20.0f), 1e-6);
}

TEST (LiltShapingTest, InAPauseTheLastTalkerStaysOpenAndTheOthersSitBetweenTalkers)
{
    auto lanes = Script (2).then ({ quiet, quiet }, 100).then ({ talk, bleed }, 800).then ({ quiet, quiet }, 200).then ({ bleed, talk }, 800).then ({ quiet, quiet }, 100).lanes();
    std::vector<std::vector<char>> speaking;
    lilt::computeLilts (lanes, lilt::Settings {}, &speaking);
    const auto& a = lanes[0].gainDb;
    const auto& b = lanes[1].gainDb;

    // The scripted pause covers steps 900 to 1099, so the search starts where A's scripted talk
    // ends.
    const int f = firstSpeech (speaking[1], 900);
    for (int s = 900; s < f; ++s)
        EXPECT_FLOAT_EQ (a[(size_t) s], 0.0f) << "A holds the floor through the pause, step " << s;
    EXPECT_FLOAT_EQ (b[1000], -6.0f) << "B sits at idle2 in the middle of the pause";
    EXPECT_FLOAT_EQ (b[(size_t) f + 3], 0.0f) << "and is open when it talks";
    // A stays open until B starts, so the hold counts from step f - 1: f - 1 + 22 = f + 21, the
    // same offset as after the last speech step when there is no pause.
    EXPECT_FLOAT_EQ (a[(size_t) f + 21], 0.0f) << "A goes down only 250 ms after B started";
    EXPECT_LT (a[(size_t) f + 22], 0.0f);
    EXPECT_NEAR (a[(size_t) f + 21 + 70], -10.0f, 1e-4) << "and reaches -range2 700 ms later";
    EXPECT_FLOAT_EQ (b[400], -10.0f);
}

TEST (LiltShapingTest, PausesShorterThan400MsCountAsTalking)
{
    // 600 ms of silence: after the bridging of the levels, less than 400 ms without speech.
    auto lanes = Script (2).then ({ quiet, quiet }, 100).then ({ talk, bleed }, 600).then ({ quiet, quiet }, 60).then ({ bleed, talk }, 600).then ({ quiet, quiet }, 100).lanes();
    std::vector<std::vector<char>> speaking;
    lilt::computeLilts (lanes, lilt::Settings {}, &speaking);
    const int f = firstSpeech (speaking[1], 700);
    const int e = lastSpeech (speaking[0], f);
    // Counts the steps without any speech between the turns. The upper bound of 40 steps, 400 ms,
    // is what makes this case differ from a real pause; without it the checks below would test the
    // wrong rule.
    ASSERT_GT (f - e - 1, 20);
    ASSERT_LT (f - e - 1, 40);
    // Stops 15 steps short of B's speech because B's rise begins about 10 steps before it, and
    // those steps are above -10 dB by design.
    for (int s = e + 1; s < f - 15; ++s)
        EXPECT_FLOAT_EQ (lanes[1].gainDb[(size_t) s], -10.0f) << "the waiting mic does not move up to idle2, step " << s;
    EXPECT_FLOAT_EQ (lanes[0].gainDb[(size_t) e + 22], 0.0f) << "the mic that just stopped stays up through the hold";
}

TEST (LiltShapingTest, IdleSettingsAndSilentOrAbsentMics)
{
    lilt::Settings open;
    open.idle2 = 0.0f;
    auto lanes = Script (2).then ({ talk, bleed }, 500).then ({ quiet, quiet }, 500).then ({ bleed, talk }, 500).lanes();
    lilt::computeLilts (lanes, open);
    // Step 750 is the middle of the pause from 500 to 999, far enough from both turns that the
    // hold and the ramps have settled.
    EXPECT_FLOAT_EQ (lanes[1].gainDb[750], 0.0f) << "idle2 = 0 leaves every mic alone in pauses";

    lilt::Settings deep;
    deep.idle2 = -24.0f;
    lanes = Script (2).then ({ talk, bleed }, 500).then ({ quiet, quiet }, 500).then ({ bleed, talk }, 500).lanes();
    lilt::computeLilts (lanes, deep);
    EXPECT_FLOAT_EQ (lanes[1].gainDb[750], -10.0f) << "idle2 below -range2 is limited to -range2";

    lanes = Script (1).then ({ quiet }, 300).lanes();
    lilt::computeLilts (lanes, lilt::Settings {});
    for (float g : lanes[0].gainDb)
        ASSERT_FLOAT_EQ (g, -6.0f) << "a mic that never talks sits at idle2";

    // -200 dB stands for no audio. Mic 1 has none up to step 499, so at step 350 it stays at 0 dB
    // although A is talking; from step 500 it hears bleed and by step 700 it is down at -10 dB.
    lanes = Script (2).then ({ quiet, -200.0f }, 200).then ({ talk, -200.0f }, 300).then ({ talk, bleed }, 300).then ({ quiet, quiet }, 200).lanes();
    lilt::computeLilts (lanes, lilt::Settings {});
    EXPECT_FLOAT_EQ (lanes[1].gainDb[350], 0.0f) << "where a mic has no audio its target is 0 dB";
    EXPECT_FLOAT_EQ (lanes[1].gainDb[700], -10.0f);
}

TEST (LiltShapingTest, ASingleTalkingMicOwnsItsPausesButNotItsShortBreaths)
{
    auto lanes = Script (1).then ({ talk }, 300).then ({ quiet }, 60).then ({ talk }, 300).then ({ quiet }, 200).then ({ talk }, 300).lanes();
    std::vector<std::vector<char>> speaking;
    lilt::computeLilts (lanes, lilt::Settings {}, &speaking);
    const auto& g = lanes[0].gainDb;
    EXPECT_FLOAT_EQ (g[150], 0.0f);
    EXPECT_FLOAT_EQ (g[760], 0.0f) << "a 2 s pause is owned by the only talker";
    // Step 330 is the middle of the scripted breath, 300 to 359, so this finds the speech before
    // it and the next line the speech after it.
    const int e = lastSpeech (speaking[0], 330);
    const int f = firstSpeech (speaking[0], e + 1);
    ASSERT_GE (f - e - 1, 30) << "the breath stays a pause of 300 ms or more after the bridging";
    ASSERT_LT (f - e - 1, 40);
    // With at most 39 steps between e and f and the curve open through e + 22, at most 17 steps
    // are left to fall, about 2.4 dB at 10 dB per 70 steps.
    const float dip = *std::min_element (g.begin() + e, g.begin() + f);
    EXPECT_LT (dip, 0.0f) << "inside its own speech such a pause still counts as someone talking";
    EXPECT_GT (dip, -10.0f) << "but the hold and the ramps keep the dip shallow";
}

TEST (LiltShapingTest, EqualScoresGoToTheEarlierLaneUnlessTheOtherLeads)
{
    std::vector<std::vector<char>> speaking { { 1, 1, 0, 0 }, { 1, 1, 0, 0 } };
    std::vector<std::vector<float>> bridged { { -20, -20, -70, -70 }, { -20, -20, -70, -70 } };
    std::vector<float> floors { -70, -70 };
    // Both lanes are 50 dB above their floors, so only the order of lanes or the lead in the last
    // argument can decide. Nobody speaks in steps 2 and 3, where the owner from step 1 carries on.
    EXPECT_EQ (lilt::findOwners (speaking, bridged, floors, { 0, 0 }), (std::vector<int> { 0, 0, 0, 0 }));
    EXPECT_EQ (lilt::findOwners (speaking, bridged, floors, { 0, 6 }), (std::vector<int> { 1, 1, 1, 1 }));

    std::vector<std::vector<char>> late { { 0, 0, 1, 0 }, { 0, 0, 0, 0 } };
    std::vector<std::vector<char>> nobody { { 0, 0, 0, 0 }, { 0, 0, 0, 0 } };
    // -1 means no owner, and it appears here because no lane speaks at any step; loud bridged
    // levels alone do not make an owner.
    EXPECT_EQ (lilt::findOwners (nobody, bridged, floors, {}), (std::vector<int> (4, -1)));
    // Speech at step 2 alone gives lane 0 all four steps: 0 and 1 are filled backwards, 3
    // forwards.
    std::vector<std::vector<char>> later { { 0, 0, 1, 0 }, { 0, 0, 0, 0 } };
    EXPECT_EQ (lilt::findOwners (later, bridged, floors, {}), (std::vector<int> (4, 0))) << "back-filled before the first talker";
}

TEST (LiltShapingTest, ShapedCurvesStayBetweenTheirTargets)
{
    std::vector<float> targets;
    // Stretches of 37 and 53 steps drift against each other, so targets change at uneven
    // distances, often before a 70-step fall could finish: step 40 asks for -10 dB, step 60 for -6
    // dB, step 111 for 0 dB.
    for (int i = 0; i < 2000; ++i)
        targets.push_back ((i / 37) % 3 == 0 ? 0.0f : ((i / 53) % 2 == 0 ? -10.0f : -6.0f));
    const auto shaped = lilt::shapeTargets (targets, lilt::Settings {});
    for (size_t i = 0; i < shaped.size(); ++i)
    {
        ASSERT_LE (shaped[i], 0.0f);
        ASSERT_GE (shaped[i], -10.0f);
        if (i > 0)
        {
            // Only the fall is limited here, to about 0.143 dB per step; rises are allowed to be
            // faster, as a 10 dB rise takes 12 steps. The small margin absorbs float rounding.
            ASSERT_GE (shaped[i], shaped[i - 1] - 10.0f / 70.0f - 1e-5f) << "never falls faster than the fade";
        }
    }
}
