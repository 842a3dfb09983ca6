/*
 * Checks the curves LiltsJob derives from per-step levels, and the rules for handing them in. Most
 * tests build pieces by hand and call compute directly, so the input of every step is known. The
 * stale-job test goes through runJob and a LatestResult instead, where begin gives out the
 * generation a job must still match when it delivers. One test sends damaged audio through a whole
 * SessionHost, so that measuring the levels is covered too.
 */
#include "engine/LiltsJob.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using liltara::LiltsJob;

// Builds a piece with no audio behind it, just levels. The key is an address that serves as
// identity, so callers pass the address of a local whose value is never set. Name and id are the
// same text, so a lead mark such as "B" fits whichever of the two is compared.
liltara::Piece pieceOf (const void* key, int order, std::string name, std::vector<float> values)
{
    auto levels = std::make_shared<liltara::Levels>();
    levels->sampleRate = 48000.0;
    levels->stepSamples = 480;
    levels->values = std::move (values);
    liltara::Piece p;
    p.key = key;
    p.order = order;
    p.name = p.id = std::move (name);
    // Levels lie 480 / 48000 = 0.01 s apart, so 400 values last 4 s.
    p.duration = (double) levels->values.size() * 0.01;
    p.levels = levels;
    return p;
}

// Levels of a mic that is quiet at -70 dB except in steps from up to, but not including, to. The
// range must lie within steps, as the writes are not bounds-checked.
std::vector<float> turns (int steps, int from, int to, float level = -20.0f)
{
    std::vector<float> v ((size_t) steps, -70.0f);
    for (int i = from; i < to; ++i)
        v[(size_t) i] = level;
    return v;
}

// Gains may only turn a lane down, so 0 dB is the ceiling. A failed ASSERT leaves this helper
// only; the calling test carries on.
void expectFinite (const lilt::Lilts& lilts)
{
    for (const auto& lane : lilts.lanes)
    {
        ASSERT_EQ (lane.gainDb.size(), lane.levels.size());
        for (size_t i = 0; i < lane.gainDb.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (lane.gainDb[i]) && lane.gainDb[i] <= 0.0f) << lane.name << " step " << i;
            ASSERT_TRUE (std::isfinite (lane.gain[i])) << lane.name << " step " << i;
        }
    }
}
} // namespace

TEST (LiltsJobTest, OddArrangementsGiveValidLilts)
{
    int a, b;
    const lilt::Settings s;

    auto lilts = LiltsJob::compute ({}, s, {}, nullptr);
    EXPECT_TRUE (lilts.lanes.empty());
    EXPECT_EQ (lilts.durationSeconds, 0.0);
    EXPECT_EQ (lilts.stepSeconds, 0.01);

    // Every step is at -200 dB, the level that stands for no audio, so the lane has no loudness to
    // measure and loudDb stays at its floor.
    lilts = LiltsJob::compute ({ pieceOf (&a, 0, "A", std::vector<float> (300, -200.0f)) }, s, {}, nullptr);
    ASSERT_EQ (lilts.lanes.size(), 1u);
    for (float g : lilts.lanes[0].gainDb)
        EXPECT_EQ (g, 0.0f) << "a lane without audio is left alone";
    EXPECT_EQ (lilts.lanes[0].loudDb, -120.0f);

    // Mics of different lengths share one timeline; the shorter one has no audio at its end.
    lilts = LiltsJob::compute ({ pieceOf (&a, 0, "A", turns (500, 100, 300)), pieceOf (&b, 1, "B", turns (1200, 600, 900)) },
                                           s, {}, nullptr);
    ASSERT_EQ (lilts.lanes.size(), 2u);
    EXPECT_EQ (lilts.lanes[0].levels.size(), lilts.lanes[1].levels.size());
    // Step 800 is past A's 500 steps but within B's 1200, so it shows what the shorter lane is
    // filled up with.
    EXPECT_EQ (lilts.lanes[0].levels[800], -200.0f);
    EXPECT_EQ (lilts.lanes[0].gainDb[800], 0.0f);
    EXPECT_NEAR (lilts.durationSeconds, (double) lilts.lanes[0].levels.size() * 0.01, 1e-9);
    expectFinite (lilts);
}

TEST (LiltsJobTest, LeadMarksAndArrivalHintsReachTheLanes)
{
    int a, b, c;
    const liltara::Pieces pieces { pieceOf (&a, 0, "A", turns (400, 0, 200)), pieceOf (&b, 1, "B", turns (400, 200, 400)) };

    lilt::ArrivalHints hints;
    // The hints list b and c but not a, and c has no piece; "nobody" likewise marks no lane.
    // Neither mismatch may disturb the lanes that do exist.
    hints.keys = { &b, &c };
    hints.late = { { 0, 1, 0, 1 }, { 1 } };
    const auto lilts = LiltsJob::compute (pieces, lilt::Settings {}, { "B", "nobody" }, &hints);

    EXPECT_FALSE (lilts.lanes[0].lead);
    EXPECT_TRUE (lilts.lanes[1].lead);
    EXPECT_TRUE (lilts.lanes[0].late.empty()) << "lanes the hints do not list keep no flags";
    // The lane has one step more than the 400 values given. A hint step spans ten level steps, so
    // B's flags 0, 1, 0, 1 cover steps 0 to 39 and step 40 is the first without one.
    ASSERT_EQ (lilts.lanes[1].late.size(), 401u);
    EXPECT_EQ (lilts.lanes[1].late[9], 0);
    EXPECT_EQ (lilts.lanes[1].late[10], 1) << "step 10 lies in hint step 1";
    EXPECT_EQ (lilts.lanes[1].late[39], 1);
    EXPECT_EQ (lilts.lanes[1].late[40], 0) << "hint steps beyond the flags are 0";
}

TEST (LiltsJobTest, EveryLevelStepTakesTheFlagOfTheHintStepItLiesIn)
{
    // In floating point, step 30 x 0.01 / 0.1 is 2.9999...: steps 30, 60, 120, 240, 290, ... fell
    // into the hint step before theirs.
    int a;
    const liltara::Pieces pieces { pieceOf (&a, 0, "A", turns (2000, 0, 1000)) };
    lilt::ArrivalHints hints;
    hints.keys = { &a };
    // 200 hint steps cover level steps 0 to 1999, which is why the last loop stops short of the
    // lane's step 2000.
    hints.late.assign (1, std::vector<char> (200, 0));
    // Alternating flags make a slip of one hint step visible: step 30 must read flag 3, which is
    // 1, while flag 2 is 0.
    for (size_t h = 0; h < 200; ++h)
        hints.late[0][h] = (char) (h % 2);
    const auto lilts = LiltsJob::compute (pieces, lilt::Settings {}, {}, &hints);

    const auto& late = lilts.lanes[0].late;
    ASSERT_EQ (late.size(), 2001u);
    EXPECT_EQ (late[30], 1) << "step 30 lies in hint step 3";
    EXPECT_EQ (late[60], 0) << "step 60 lies in hint step 6";
    for (size_t step = 0; step < 2000; ++step)
        ASSERT_EQ (late[step], (char) ((step / 10) % 2)) << "step " << step;
}

TEST (LiltsJobTest, AStaleJobHandsInNothing)
{
    int a;
    auto pieces = std::make_shared<const liltara::Pieces> (liltara::Pieces { pieceOf (&a, 0, "A", turns (100, 10, 60)) });
    liltara::LatestResult<liltara::ComputedLilts> result;
    // The second begin makes the first generation stale before either job runs.
    const auto older = result.begin();
    const auto current = result.begin();

    LiltsJob stale ({ pieces, {}, {}, nullptr }, result, older);
    stale.runJob();
    EXPECT_FALSE (result.hasPending());

    LiltsJob fresh ({ pieces, {}, {}, nullptr }, result, current);
    fresh.runJob();
    const auto computed = result.adopt();
    ASSERT_NE (computed, nullptr);
    // Compares the pointers, not the contents: the result must hold the very same pieces object.
    EXPECT_EQ (computed->pieces, pieces) << "the lilts travel with the pieces they were computed from";
    EXPECT_EQ (computed->lilts->lanes.size(), 1u);
}

TEST (LiltsJobTest, SamplesThatAreNotNumbersLeaveEveryCurveFinite)
{
    // Sample 0 is a multiple of both numbers and becomes NaN, since that test comes first. The
    // damage falls in loud and quiet seconds alike, and the two mics talk in alternate seconds.
    auto noisy = parlotest::memoryAudio ("noisy.wav", 48000, parlotest::makeBuffer (48000 * 6, 1, [] (int, int64_t i)
    {
        if (i % 9973 == 0)
            return std::numeric_limits<float>::quiet_NaN();
        if (i % 7919 == 0)
            return std::numeric_limits<float>::infinity();
        return (i / 48000) % 2 == 0 ? 0.3f * std::sin ((float) i * 0.05f) : 0.001f;
    }));
    auto clean = parlotest::memoryAudio ("clean.wav", 48000, parlotest::makeBuffer (48000 * 4, 1, [] (int, int64_t i)
    {
        return (i / 48000) % 2 == 1 ? 0.3f * std::sin ((float) i * 0.03f) : 0.001f;
    }));
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ noisy, clean }));
    parlotest::settle (host);

    const auto lilts = host.processor (0).getDisplay().lilts;
    ASSERT_NE (lilts, nullptr);
    ASSERT_EQ (lilts->lanes.size(), 2u);
    // Levels are checked first, since expectFinite looks at the gains alone.
    for (const auto& lane : lilts->lanes)
        for (float level : lane.levels)
            ASSERT_TRUE (std::isfinite (level)) << lane.name;
    expectFinite (*lilts);
}

// A job's word on how far it has got counts for its own generation only: a job started anew
// reads from nothing, and an older job still running never shows as the newest's progress.
TEST (LiltsJobTest, ProgressIsTheNewestJobsOnly)
{
    liltara::LatestResult<int> result;
    const auto older = result.begin();
    result.reportProgress (0.5f, older);
    EXPECT_EQ (result.progress(), 0.5f);
    const auto newer = result.begin();
    EXPECT_EQ (result.progress(), 0.0f) << "a new job starts from nothing";
    result.reportProgress (0.9f, older);
    EXPECT_EQ (result.progress(), 0.0f) << "the older job's word is dropped";
    result.reportProgress (0.25f, newer);
    EXPECT_EQ (result.progress(), 0.25f);
    // Cancelling clears even the progress that the current generation reported.
    result.cancel();
    EXPECT_EQ (result.progress(), 0.0f);
}
