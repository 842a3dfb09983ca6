// The live decision: members of a room simulated in lockstep, step by step, from each mic's
// level curve, against the truth of generated conversations and the offline rule.

#include "dsp/LiveDecision.h"

#include "dsp/LevelMeter.h"
#include "dsp/LiltShaping.h"
#include "fixtures/Conversation.h"
#include "fixtures/LevelScript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <random>

namespace
{
/** A room of members in slot order, stepped in lockstep: every member analyses its level with
    the others' levels of the step and publishes, then every member decides from the whole
    reports. A member that is away neither processes nor reports. */
struct TestRoom
{
    std::vector<lilt::LiveDecision> members;
    std::vector<lilt::LiveReport> published;
    std::vector<lilt::StepGain> gains;

    explicit TestRoom (size_t n, float lookaheadMs = 20.0f, const lilt::Settings& settings = {})
        : members (n), published (n), gains (n)
    {
        for (size_t i = 0; i < n; ++i)
        {
            members[i].prepare ({ 48000.0, (int) i, lookaheadMs, false });
            members[i].setSettings (settings);
        }
    }

    void step (const std::vector<float>& levels, const std::vector<char>& away = {})
    {
        const auto n = members.size();
        auto isAway = [&] (size_t i) { return i < away.size() && away[i] != 0; };
        std::vector<lilt::LiveReport> room (n);
        for (size_t i = 0; i < n; ++i)
        {
            room[i].levelDb = levels[i];
            room[i].present = ! isAway (i);
        }
        for (size_t i = 0; i < n; ++i)
            published[i] = isAway (i) ? lilt::LiveReport {} : members[i].analyse (levels[i], room);
        for (size_t i = 0; i < n; ++i)
            if (! isAway (i))
                gains[i] = members[i].decide (published);
    }
};

/** Gains of every mic, dB at the end of every output step (the ramp of step m runs from
    gainDb[m - 1] to gainDb[m]), and the published speaking flags by level step. */
struct Run
{
    std::vector<std::vector<float>> gainDb;
    std::vector<std::vector<char>> speaking;
};

Run simulate (const std::vector<std::vector<float>>& levels, float lookaheadMs, const lilt::Settings& settings = {})
{
    const auto n = levels.size();
    const auto steps = levels.empty() ? size_t (0) : levels[0].size();
    TestRoom room (n, lookaheadMs, settings);
    const int ahead = room.members.empty() ? 0 : room.members[0].lookaheadSteps();

    Run run;
    run.gainDb.assign (n, std::vector<float> (steps, 0.0f));
    run.speaking.assign (n, std::vector<char> (steps, 0));
    std::vector<float> now (n);
    for (size_t s = 0; s < steps; ++s)
    {
        for (size_t i = 0; i < n; ++i)
            now[i] = levels[i][s];
        room.step (now);
        const auto m = (int64_t) s + 1 - ahead;
        for (size_t i = 0; i < n; ++i)
        {
            run.speaking[i][s] = room.published[i].speaking ? 1 : 0;
            if (m >= 0 && m < (int64_t) steps)
                run.gainDb[i][(size_t) m] = room.gains[i].endDb;
        }
    }
    // The last output steps wait for levels that never come: they keep the last gain.
    for (size_t i = 0; i < n; ++i)
        for (auto m = std::max<int64_t> (1, (int64_t) steps + 1 - ahead); m < (int64_t) steps; ++m)
            run.gainDb[i][(size_t) m] = run.gainDb[i][(size_t) m - 1];
    return run;
}

using Script = parlotest::LevelScript;

constexpr float talk = -20.0f, bleed = -36.0f, quiet = -70.0f;

std::vector<std::vector<float>> offlineGains (const std::vector<std::vector<float>>& levels)
{
    std::vector<lilt::Lane> lanes (levels.size());
    for (size_t i = 0; i < levels.size(); ++i)
        lanes[i].levels = levels[i];
    lilt::computeLilts (lanes, lilt::Settings {});
    std::vector<std::vector<float>> gains;
    for (auto& lane : lanes)
        gains.push_back (lane.gainDb);
    return gains;
}

float toDb (double linear) { return (float) (20.0 * std::log10 (std::max (linear, 1e-12))); }
double linearOf (float db) { return std::pow (10.0, db / 20.0); }

/** A's mic in the tests of a member the host runs later: B's bleed while B talks, and A's own
    voice at ownDb while A talks. */
float levelInA (bool bTalks, bool aTalks, float ownDb)
{
    return 10.0f * std::log10 (std::pow (10.0f, (bTalks ? bleed : quiet) / 10.0f) + (aTalks ? std::pow (10.0f, ownDb / 10.0f) : 0.0f));
}

/** The highest of gains[from .. to - 1]. */
float highestGain (const std::vector<float>& gains, int from, int to)
{
    return *std::max_element (gains.begin() + from, gains.begin() + to);
}

/** The figures the product promises, from end-of-step gains and the truth of who talks. */
struct Figures
{
    double cutShare = 0;       // solo-talk steps where the talker's own mic is more than 3 dB down
    double onsetMeanDb = 0;    // mean over turns of the mean gain of their first 100 ms
    double onsetWorstDb = 0;
    double onsetShare = 0;     // turns whose first 100 ms average at least -1 dB
    double othersMedianDb = 0; // median gain of the other mics over solo talk after the first fade time
    double othersHighDb = 0;   // their 90th percentile
    double othersOpenShare = 0; // and how often they are less than 3 dB down
};

Figures figuresOf (const std::vector<std::vector<float>>& gainDb, const std::vector<std::vector<char>>& truth)
{
    const auto n = truth.size();
    const auto steps = truth[0].size();
    auto stepMin = [&] (size_t i, size_t s) { return std::min (gainDb[i][s], gainDb[i][s > 0 ? s - 1 : 0]); };
    auto stepMean = [&] (size_t i, size_t s) { return 0.5 * (linearOf (gainDb[i][s]) + linearOf (gainDb[i][s > 0 ? s - 1 : 0])); };

    Figures f;
    int solo = 0, cut = 0, turns = 0, goodTurns = 0;
    double onsetSum = 0;
    f.onsetWorstDb = 0;
    std::vector<float> others;
    for (size_t k = 0; k < n; ++k)
    {
        size_t runStart = 0;
        for (size_t s = 0; s < steps; ++s)
        {
            if (truth[k][s] == 0)
                continue;
            if (s == 0 || truth[k][s - 1] == 0)
            {
                runStart = s;
                if (s + 10 <= steps)
                {
                    double sum = 0;
                    for (size_t j = s; j < s + 10; ++j)
                        sum += stepMean (k, j);
                    const float db = toDb (sum / 10.0);
                    onsetSum += db;
                    f.onsetWorstDb = std::min (f.onsetWorstDb, (double) db);
                    goodTurns += db >= -1.0f ? 1 : 0;
                    ++turns;
                }
            }
            bool alone = true;
            for (size_t i = 0; i < n; ++i)
                alone = alone && (i == k || truth[i][s] == 0);
            if (! alone)
                continue;
            ++solo;
            cut += stepMin (k, s) < -3.0f ? 1 : 0;
            if (s >= runStart + 70)
                for (size_t i = 0; i < n; ++i)
                    if (i != k)
                        others.push_back (gainDb[i][s]);
        }
    }
    f.cutShare = (double) cut / std::max (1, solo);
    f.onsetMeanDb = onsetSum / std::max (1, turns);
    f.onsetShare = (double) goodTurns / std::max (1, turns);
    if (! others.empty())
    {
        std::sort (others.begin(), others.end());
        f.othersMedianDb = others[others.size() / 2];
        f.othersHighDb = others[others.size() * 9 / 10];
        f.othersOpenShare = (double) std::count_if (others.begin(), others.end(), [] (float g) { return g > -3.0f; }) / (double) others.size();
    }
    return f;
}

std::vector<std::vector<float>> levelsOfMics (const parlotest::Conversation& c)
{
    std::vector<std::vector<float>> levels;
    for (const auto& mic : c.mics)
    {
        lilt::LevelMeter meter (1, 480);
        const float* channel = mic.getReadPointer (0);
        meter.add (&channel, mic.getNumSamples());
        meter.values.resize ((size_t) c.steps(), meter.values.empty() ? -200.0f : meter.values.back());
        levels.push_back (std::move (meter.values));
    }
    return levels;
}

std::ostream& operator<< (std::ostream& out, const Figures& f)
{
    return out << "cut " << 100.0 * f.cutShare << "%, onset mean " << f.onsetMeanDb << " dB (worst " << f.onsetWorstDb << ", "
               << 100.0 * f.onsetShare << "% of turns >= -1 dB), others median " << f.othersMedianDb << " dB (p90 "
               << f.othersHighDb << ", " << 100.0 * f.othersOpenShare << "% open)";
}
} // namespace

TEST (LiveDecisionTest, OnGeneratedConversationsTheTalkerIsOpenAndTheOthersAreDown)
{
    struct Case
    {
        int talkers;
        double bleed, delay;
        uint32_t seed;
    } cases[] = {
        { 2, 10.0, 1.0, 11 }, { 2, 20.0, 4.0, 12 }, { 3, 15.0, 3.0, 13 }, { 3, 20.0, 6.0, 14 }, { 4, 10.0, 2.0, 15 }, { 4, 15.0, 5.0, 16 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.talkers << " talkers, bleed " << c.bleed << " dB, seed " << c.seed);
        const auto conversation = parlotest::makeConversation (parlotest::uniformSetup (c.talkers, 90.0, c.bleed, c.delay, c.seed));
        const auto levels = levelsOfMics (conversation);
        const auto live = figuresOf (simulate (levels, 20.0f).gainDb, conversation.truth);
        const auto immediate = figuresOf (simulate (levels, 0.0f).gainDb, conversation.truth);
        const auto offline = figuresOf (offlineGains (levels), conversation.truth);
        std::cout << c.talkers << " talkers, bleed " << c.bleed << " dB\n  live 20 ms: " << live << "\n  live  0 ms: " << immediate
                  << "\n  offline:    " << offline << "\n";
        EXPECT_LE (live.cutShare, 0.02);
        EXPECT_GE (live.onsetMeanDb, -1.0);
        EXPECT_LE (live.othersMedianDb, -8.0);
        EXPECT_LE (live.othersOpenShare, offline.othersOpenShare + 0.01) << "no more listeners opened by bleed than offline";
    }
}

TEST (LiveDecisionTest, HalfAnHourOfLevelCurvesKeepsTheFiguresWhileFloorsAndLeaksKeepLearning)
{
    // Long enough for the floor's histogram to rescale and the leak histograms to halve.
    const int talkers = 4, steps = 180000;
    const uint32_t seed = 21;
    const auto levels = parlotest::levelCurves (talkers, steps, 12.0, seed);
    std::vector<std::vector<char>> truth ((size_t) talkers, std::vector<char> ((size_t) steps, 0));
    for (const auto& turn : parlotest::generateTurns (talkers, steps * 0.01, seed, true))
        for (auto s = (int) (turn.start / 0.01); s < std::min (steps, (int) (turn.end / 0.01)); ++s)
            truth[(size_t) turn.talker][(size_t) s] = 1;

    const auto live = figuresOf (simulate (levels, 20.0f).gainDb, truth);
    const auto offline = figuresOf (offlineGains (levels), truth);
    std::cout << "30 min, 4 talkers, bleed 12 dB\n  live 20 ms: " << live << "\n  offline:    " << offline << "\n";
    EXPECT_LE (live.cutShare, 0.02);
    EXPECT_GE (live.onsetMeanDb, -1.0);
    EXPECT_LE (live.othersMedianDb, -8.0);
}

TEST (LiveDecisionTest, TheFloorSettlesWithinSecondsAndIgnoresSilenceAndMissingLevels)
{
    // A noisy mic from the first step, far above the starting guess, and a quiet one below it.
    TestRoom room (2);
    for (int s = 0; s < 300; ++s)
        room.step ({ -45.0f, -70.0f });
    EXPECT_NEAR (room.members[0].floorDb(), -45.0f, 0.5f);
    EXPECT_NEAR (room.members[1].floorDb(), -70.0f, 0.5f);

    for (int s = 0; s < 3000; ++s)
        room.step ({ -100.0f, -200.0f });
    EXPECT_NEAR (room.members[0].floorDb(), -45.0f, 0.5f) << "digital silence teaches nothing";
    EXPECT_NEAR (room.members[1].floorDb(), -70.0f, 0.5f) << "nor does a missing level";

    // Threshold 10 dB: 11 dB above the floor talks, 9 dB above does not (nobody else is heard).
    for (int s = 0; s < 20; ++s)
        room.step ({ -34.0f, -61.0f });
    EXPECT_TRUE (room.published[0].speaking);
    EXPECT_FALSE (room.published[1].speaking);
}

TEST (LiveDecisionTest, LeaksAreLearnedFromOneMemberTalkingAloneLikeTheOfflineRule)
{
    // Mic 0 talks at l0 for talkSteps steps while mic 1 hears it at l1, between quiet stretches.
    // Talk is published from its 15th step on, and both mics' peaks hold it for 8 steps past its
    // end (the causal half of the offline bridging), so talkSteps - 14 + 8 differences are gathered.
    struct Case
    {
        int talkSteps;
        float l0, l1, floor0, floor1;
        float expected;
        bool measured;
        const char* what;
    } cases[] = {
        { 400, talk, -37.0f, quiet, quiet, 17.0f, true, "a clear 17 dB path" },
        { 305, talk, -37.0f, quiet, quiet, 10.0f, false, "299 differences measure nothing" },
        { 306, talk, -37.0f, quiet, quiet, 17.0f, true, "300 differences are enough" },
        { 400, -62.0f, -64.0f, -90.0f, quiet, 3.0f, true, "2 dB is stored as 3" },
        { 400, -10.0f, -55.0f, quiet, quiet, 40.0f, true, "45 dB is stored as 40" },
        { 400, -55.0f, -64.0f, quiet, quiet, 10.0f, false, "a talker less than 20 dB above its floor teaches nothing" },
    };
    for (const auto& c : cases)
    {
        TestRoom room (2);
        for (int s = 0; s < 1000; ++s)
            room.step ({ c.floor0, c.floor1 });
        for (int s = 0; s < c.talkSteps; ++s)
        {
            room.step ({ c.l0, c.l1 });
            ASSERT_FALSE (room.published[1].speaking) << c.what << ": the bleed is not taken for the listener talking";
        }
        for (int s = 0; s < 100; ++s)
            room.step ({ c.floor0, c.floor1 });
        EXPECT_NEAR (room.members[1].leakDb (0), c.expected, 0.5f) << c.what;
        EXPECT_EQ (room.members[1].leakMeasured (0), c.measured) << c.what;
        EXPECT_EQ (room.members[0].leakDb (1), 10.0f) << c.what << ": mic 1 never talks alone";
    }
}

TEST (LiveDecisionTest, TheBleedTestUsesTheLearnedLeakAndTheLeadBias)
{
    // Steady levels for 20 steps after the floors are learned; who is published talking then.
    struct Case
    {
        float l0, l1;
        bool learnFirst, lead1;
        bool speaks0, speaks1;
        const char* what;
    } cases[] = {
        { -20.0f, -22.0f, false, false, true, true, "both far above each other's bleed" },
        { -20.0f, -28.0f, false, false, true, false, "2 dB above the predicted -30 dB is bleed" },
        { -20.0f, -28.0f, false, true, true, true, "unless the mic leads: 6 dB of bias" },
        { -20.0f, -31.0f, true, false, true, true, "with the 17 dB path learned, -31 dB is 6 dB above the bleed" },
        { -20.0f, -31.0f, false, false, true, false, "with the starting 10 dB it is below it" },
    };
    for (const auto& c : cases)
    {
        TestRoom room (2);
        room.members[1].setLead (c.lead1);
        for (int s = 0; s < 1000; ++s)
            room.step ({ quiet, quiet });
        if (c.learnFirst)
        {
            for (int s = 0; s < 400; ++s)
                room.step ({ talk, -37.0f });
            for (int s = 0; s < 100; ++s)
                room.step ({ quiet, quiet });
        }
        for (int s = 0; s < 20; ++s)
            room.step ({ c.l0, c.l1 });
        EXPECT_EQ (room.published[0].speaking, c.speaks0) << c.what;
        EXPECT_EQ (room.published[1].speaking, c.speaks1) << c.what;
    }
}

TEST (LiveDecisionTest, AVoiceArrivingLateIsNotTakenForTheListenerTalking)
{
    // A says words of 300 ms; B's mic hears them 16 dB down and, in the step after each word's
    // end, still holds half a step of it (the voice arrives 5 ms late) while A's mic is quiet.
    Script script (2);
    script.then ({ quiet, quiet }, 500);
    for (int word = 0; word < 20; ++word)
        script.then ({ talk, bleed }, 30).then ({ quiet, bleed - 3.0f }, 1).then ({ quiet, quiet }, 20);
    const auto b = simulate (script.levels, 20.0f).gainDb[1];
    for (int s = 600; s < script.length(); ++s)
        ASSERT_FLOAT_EQ (b[(size_t) s], -10.0f) << "step " << s;

    // But B starting softly (-27 dB) in the very step after A's last word, once B has learned A's
    // 16 dB path (A talked long enough), is B talking: open from that first step, as the 20 ms
    // look-ahead allows.
    const auto handover = Script (2).then ({ quiet, quiet }, 500).then ({ talk, bleed }, 400).then ({ quiet, -27.0f }, 1).then ({ quiet, talk }, 100);
    const int w = 900;
    const auto opened = simulate (handover.levels, 20.0f).gainDb[1];
    EXPECT_FLOAT_EQ (opened[w - 2], -10.0f);
    EXPECT_FLOAT_EQ (opened[w - 1], 0.0f);
}

TEST (LiveDecisionTest, TheLookAheadOpensTheMicBeforeTheFirstWord)
{
    // After 5 s of room tone (the floors), A talks, a 2 s pause (B waits at -6 dB), B starts at step w.
    const auto script = Script (2).then ({ quiet, quiet }, 500).then ({ talk, bleed }, 300).then ({ quiet, quiet }, 200).then ({ bleed, talk }, 300);
    const int w = 1000;
    struct Case
    {
        float lookaheadMs;
        int firstOpen; // the first step whose end is at 0 dB: the ramp of that step opens the mic
    } cases[] = { { 0.0f, w + 1 }, { 10.0f, w }, { 20.0f, w - 1 }, { 50.0f, w - 1 } };
    for (const auto& c : cases)
    {
        const auto b = simulate (script.levels, c.lookaheadMs).gainDb[1];
        SCOPED_TRACE (testing::Message() << c.lookaheadMs << " ms");
        EXPECT_FLOAT_EQ (b[(size_t) w - 20], -6.0f);
        EXPECT_FLOAT_EQ (b[(size_t) c.firstOpen], 0.0f);
        EXPECT_LT (b[(size_t) c.firstOpen - 1], -1.0f);
        for (int s = c.firstOpen; s < w + 250; ++s)
            ASSERT_FLOAT_EQ (b[(size_t) s], 0.0f) << s;
    }
    // 50 ms spreads the opening over the 40 ms before the word: 2.5 dB a step.
    const auto wide = simulate (script.levels, 50.0f).gainDb[1];
    EXPECT_NEAR (wide[w - 2], -2.5f, 1e-4f);
    EXPECT_NEAR (wide[w - 3], -5.0f, 1e-4f);
    EXPECT_FLOAT_EQ (wide[w - 4], -6.0f);
}

TEST (LiveDecisionTest, ThePauseBelongsToTheLastTalkerAndTheOthersWaitBetweenTalkers)
{
    const auto script = Script (3)
                            .then ({ quiet, quiet, quiet }, 500)
                            .then ({ talk, bleed, bleed }, 800)
                            .then ({ quiet, quiet, quiet }, 200)
                            .then ({ bleed, talk, bleed }, 800);
    const auto run = simulate (script.levels, 20.0f);
    const auto& a = run.gainDb[0];
    const auto& b = run.gainDb[1];
    const auto& c = run.gainDb[2];
    EXPECT_FLOAT_EQ (b[1200], -10.0f) << "while A talks the others are at -range";
    EXPECT_FLOAT_EQ (c[1200], -10.0f);

    const int w = 1500;
    for (int s = 1300; s < w; ++s)
        ASSERT_FLOAT_EQ (a[(size_t) s], 0.0f) << "A holds the floor through the pause, step " << s;
    // The others stay down 400 ms after the last word, then rise at the attack rate.
    EXPECT_FLOAT_EQ (c[1335], -10.0f);
    EXPECT_FLOAT_EQ (c[1400], -6.0f);
    EXPECT_FLOAT_EQ (b[1400], -6.0f);

    // B's talk is published after 150 ms, but its first word ends A's pause, as offline: A's open
    // mic in the pause was no talk, so it is not held, and A fades from B's first step over the
    // release time, never faster.
    EXPECT_EQ (run.speaking[1][w + 13], 0);
    EXPECT_EQ (run.speaking[1][w + 14], 1);
    EXPECT_FLOAT_EQ (a[w - 1], 0.0f);
    EXPECT_LT (a[w], 0.0f);
    for (int s = w; s < w + 200; ++s)
        ASSERT_GE (a[(size_t) s], a[(size_t) s - 1] - 10.0f / 70.0f - 1e-4f) << s;
    EXPECT_NEAR (a[w + 70], -10.0f, 0.15f);
    EXPECT_FLOAT_EQ (c[w + 200], -10.0f);
}

TEST (LiveDecisionTest, AShortBurstOpensOnlyItsOwnMicAndClosesWithoutTheHold)
{
    // A talks; B says something for 50 ms, later for 300 ms.
    const auto script = Script (3)
                            .then ({ quiet, quiet, quiet }, 500)
                            .then ({ talk, bleed, bleed }, 500)
                            .then ({ talk, talk, bleed }, 5)
                            .then ({ talk, bleed, bleed }, 300)
                            .then ({ talk, talk, bleed }, 30)
                            .then ({ talk, bleed, bleed }, 300);
    const auto run = simulate (script.levels, 20.0f);
    const auto& b = run.gainDb[1];
    const int burst = 1000, word = 1305;

    EXPECT_FLOAT_EQ (b[burst - 1], 0.0f) << "the burst is let through, open from its first step";
    for (int s = burst; s < burst + 5; ++s)
        EXPECT_FLOAT_EQ (b[(size_t) s], 0.0f) << s;
    // Open 50 ms past it (the syllable bridge), then down at the attack rate, 10 dB in 120 ms.
    EXPECT_FLOAT_EQ (b[burst + 9], 0.0f);
    EXPECT_NEAR (b[burst + 10], -10.0f / 12.0f, 1e-4f);
    EXPECT_FLOAT_EQ (b[burst + 22], -10.0f);
    for (int s = 0; s < script.length(); ++s)
    {
        if (s >= 600)
        {
            ASSERT_FLOAT_EQ (run.gainDb[0][(size_t) s], 0.0f) << "A stays open, step " << s;
            ASSERT_FLOAT_EQ (run.gainDb[2][(size_t) s], -10.0f) << "C never moves, step " << s;
        }
        if (s < word)
        {
            ASSERT_EQ (run.speaking[1][(size_t) s], 0) << "the burst is never published, step " << s;
        }
    }

    // 300 ms of talk is published and held: open 50 ms past its end, then the 250 ms hold, then
    // the fade.
    EXPECT_EQ (run.speaking[1][word + 14], 1);
    const int end = word + 30;
    EXPECT_FLOAT_EQ (b[end + 4 + 25], 0.0f);
    EXPECT_LT (b[end + 4 + 26], 0.0f);
    EXPECT_GT (b[end + 4 + 26], -0.2f);
}

TEST (LiveDecisionTest, MissingReportsStandInBrieflyThenTheMemberIsGoneAndTheOneLeftPassesThrough)
{
    TestRoom room (2);
    std::vector<float> b;
    auto steps = [&] (int count, std::vector<float> levels, std::vector<char> away)
    {
        for (int s = 0; s < count; ++s)
        {
            room.step (levels, away);
            b.push_back (room.gains[1].endDb);
        }
    };
    steps (1000, { quiet, quiet }, {});
    steps (500, { talk, -37.0f }, {}); // A talks; B learns A's 17 dB path
    ASSERT_FLOAT_EQ (b.back(), -10.0f);
    ASSERT_TRUE (room.members[1].leakMeasured (0));

    const auto left = b.size();
    steps (100, { talk, -37.0f }, { 1, 0 }); // A's reports stop
    for (size_t s = left; s < left + (size_t) lilt::LiveDecision::staleSteps; ++s)
        EXPECT_FLOAT_EQ (b[s], -10.0f) << "A's last report stands in, step " << s - left;
    EXPECT_FLOAT_EQ (b.back(), 0.0f) << "alone, B passes its mic through";
    for (size_t s = left + 1; s < b.size(); ++s)
        ASSERT_LE (b[s] - b[s - 1], 10.0f / 12.0f + 1e-4f) << "and gets there at the attack rate";
    EXPECT_EQ (room.members[1].owner(), 1) << "the owner left; what B hears now is B's own";

    // Back within 10 s, A is the member B knew; after longer, a new one in the same slot.
    steps (800, { quiet, quiet }, { 1, 0 });
    steps (10, { quiet, quiet }, {});
    EXPECT_TRUE (room.members[1].leakMeasured (0));
    steps (1100, { quiet, quiet }, { 1, 0 });
    steps (10, { quiet, quiet }, {});
    EXPECT_FALSE (room.members[1].leakMeasured (0));
    EXPECT_EQ (room.members[1].leakDb (0), 10.0f);

    // A member alone from the start is unity throughout.
    TestRoom alone (1);
    for (int s = 0; s < 500; ++s)
    {
        alone.step ({ s % 100 < 50 ? talk : quiet });
        ASSERT_EQ (alone.gains[0].startGain, 1.0f);
        ASSERT_EQ (alone.gains[0].endGain, 1.0f);
    }
}

TEST (LiveDecisionTest, SettingsChangedWhileRunningAreFollowedAlongTheRamps)
{
    TestRoom room (2);
    auto run = [&] (int count)
    {
        std::vector<float> b;
        for (int s = 0; s < count; ++s)
        {
            room.step ({ talk, bleed });
            b.push_back (room.gains[1].endDb);
        }
        return b;
    };
    for (int s = 0; s < 500; ++s)
        room.step ({ quiet, quiet });
    ASSERT_FLOAT_EQ (run (600).back(), -10.0f);

    // Deeper: the old target is held for the hold time, then the fall runs at the new rate.
    lilt::Settings deeper;
    deeper.range2 = 20.0f;
    for (auto& m : room.members)
        m.setSettings (deeper);
    auto b = run (200);
    const auto firstFall = (size_t) (std::find_if (b.begin(), b.end(), [] (float g) { return g < -10.0f; }) - b.begin());
    EXPECT_EQ (firstFall, 26u) << "the 250 ms hold, one step behind with the 20 ms look-ahead";
    for (size_t s = firstFall; s < firstFall + 35; ++s)
        ASSERT_NEAR (b[s], -10.0f - 20.0f / 70.0f * (float) (s - firstFall + 1), 1e-3f) << s;
    EXPECT_FLOAT_EQ (b.back(), -20.0f);

    // No turn-down at all: up at the attack rate of that depth.
    lilt::Settings none = deeper;
    none.amount = 0.0f;
    for (auto& m : room.members)
        m.setSettings (none);
    b = run (100);
    EXPECT_FLOAT_EQ (b[0], -20.0f);
    for (size_t s = 1; s <= 12; ++s)
        ASSERT_NEAR (b[s], -20.0f + 20.0f / 12.0f * (float) s, 1e-3f) << s;
    EXPECT_FLOAT_EQ (b.back(), 0.0f);
}

TEST (LiveDecisionTest, OddInputsNeverGiveNaNAGainAboveUnityOrAJump)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> uni (0.0f, 1.0f);
    const float odd[] = { std::numeric_limits<float>::quiet_NaN(), -200.0f, -100.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.0f, talk, quiet, bleed };
    auto level = [&]
    {
        return uni (rng) < 0.3f ? odd[(size_t) (uni (rng) * 10.99f)] : -120.0f + 130.0f * uni (rng);
    };

    const size_t n = 5;
    std::vector<lilt::LiveDecision> members (n);
    const float lookaheads[] = { 0.0f, 10.0f, 20.0f, 37.0f, 50.0f };
    for (size_t i = 0; i < n; ++i)
        members[i].prepare ({ 44100.0, (int) i * 13 % 70, lookaheads[i], i == 2 }); // slots 0, 13, 26, 39, 52
    std::vector<float> lastGain (n, 1.0f);
    std::vector<lilt::LiveReport> room (70);
    std::vector<float> block (441);

    for (int s = 0; s < 30000; ++s)
    {
        if (s % 700 == 0)
        {
            lilt::Settings settings;
            settings.range2 = uni (rng) < 0.2f ? std::numeric_limits<float>::quiet_NaN() : -10.0f + 60.0f * uni (rng);
            settings.idle2 = -40.0f + 50.0f * uni (rng);
            settings.threshold = uni (rng) < 0.1f ? -std::numeric_limits<float>::infinity() : 30.0f * uni (rng);
            settings.amount = -0.5f + 2.0f * uni (rng);
            settings.release2 = uni (rng) < 0.2f ? 0.0f : 2000.0f * uni (rng);
            settings.hold = uni (rng) < 0.1f ? 1e9f : 600.0f * uni (rng);
            settings.attack = uni (rng) < 0.1f ? 0.0f : 200.0f * uni (rng);
            for (auto& m : members)
                m.setSettings (settings);
        }
        // Long stretches where everybody is silent, or some are away, and random bursts.
        const bool silentRoom = (s / 3000) % 4 == 1;
        std::vector<float> levels (n);
        for (size_t i = 0; i < n; ++i)
            levels[i] = silentRoom ? -100.0f : level();
        for (auto& r : room)
            r = {};
        for (size_t i = 0; i < n; ++i)
        {
            const int slot = (int) i * 13 % 70;
            const bool away = (s / 1500 + i) % 5 == 0 || uni (rng) < 0.05f;
            room[(size_t) slot].present = ! away;
            room[(size_t) slot].levelDb = levels[i];
            room[(size_t) slot].speaking = uni (rng) < 0.3f;
            room[(size_t) slot].scoreDb = uni (rng) < 0.1f ? std::numeric_limits<float>::quiet_NaN() : level();
        }
        for (size_t i = 0; i < n; ++i)
        {
            const auto span = std::span<const lilt::LiveReport> (room).first (uni (rng) < 0.05f ? 3 : room.size());
            const auto step = members[i].process (levels[i], span);
            ASSERT_TRUE (std::isfinite (step.report.levelDb) && std::isfinite (step.report.scoreDb)) << s;
            const auto& g = step.gain;
            ASSERT_TRUE (std::isfinite (g.endDb) && g.endDb <= 0.0f) << s;
            ASSERT_TRUE (g.startGain >= 0.0f && g.startGain <= 1.0f && g.endGain >= 0.0f && g.endGain <= 1.0f) << s;
            ASSERT_EQ (g.startGain, lastGain[i]) << "each ramp starts where the last one ended, step " << s;
            lastGain[i] = g.endGain;

            std::fill (block.begin(), block.end(), 1.0f);
            float* channel = block.data();
            lilt::applyGainRamp (g, members[i].stepSamples(), 0, &channel, 1, (int) block.size());
            ASSERT_TRUE (std::all_of (block.begin(), block.end(), [] (float x) { return x >= 0.0f && x <= 1.0f; })) << s;
        }
    }
}

TEST (LiveDecisionTest, TheRampRunsAcrossBlocksOfAnySize)
{
    lilt::StepGain g;
    g.startGain = 0.5f;
    g.endGain = 1.0f;
    std::vector<float> left (8, 2.0f), right (8, 4.0f);
    float* channels[] = { left.data(), right.data() };
    lilt::applyGainRamp (g, 8, 0, channels, 2, 3);
    float* rest[] = { left.data() + 3, right.data() + 3 };
    lilt::applyGainRamp (g, 8, 3, rest, 2, 5);
    for (int k = 0; k < 8; ++k)
    {
        const float expected = 0.5f + 0.5f * (float) (k + 1) / 8.0f;
        EXPECT_FLOAT_EQ (left[(size_t) k], 2.0f * expected) << k;
        EXPECT_FLOAT_EQ (right[(size_t) k], 4.0f * expected) << k;
    }
}

TEST (LiveDecisionTest, AQuietTalkerOverAMemberTheHostRunsLaterIsHeardFromTheFirstSyllable)
{
    // A (slot 0) is run first in every block period, so B's report of a step reaches A one step
    // late. B talks loudly in syllables of 200 ms with 100 ms gaps; its voice is 20 dB down in A's
    // mic. After 20 s A, 14 dB quieter than B in its own mic, talks over B.
    lilt::LiveDecision a, b;
    a.prepare ({ 48000.0, 0, 20.0f, false });
    b.prepare ({ 48000.0, 1, 20.0f, false });
    lilt::LiveReport fromB; // B's newest report, as A sees it
    const int start = 3000, steps = 3300;
    std::vector<float> gainA;
    int talkStepsOfA = 0;
    for (int s = 0; s < steps; ++s)
    {
        const bool bTalks = s >= 1000 && s % 30 < 20;
        const bool aTalks = s >= start && s % 25 < 18;
        const float levelB = bTalks ? -16.0f : quiet;
        const float levelA = levelInA (bTalks, aTalks, -30.0f);
        std::vector<lilt::LiveReport> roomOfA (2);
        roomOfA[1] = fromB;
        roomOfA[1].lateSteps = 1;
        roomOfA[1].present = s > 0;
        const auto stepA = a.process (levelA, roomOfA);
        std::vector<lilt::LiveReport> roomOfB (2);
        roomOfB[0] = stepA.report;
        roomOfB[1].present = true;
        fromB = b.process (levelB, roomOfB).report;
        gainA.push_back (stepA.gain.endDb);
        talkStepsOfA += aTalks ? 1 : 0;
    }
    ASSERT_GT (talkStepsOfA, 200);
    EXPECT_TRUE (a.leakMeasured (1)) << "learned from B's reports although each came a step late";
    EXPECT_NEAR (a.leakDb (1), 20.0f, 1.0f);
    // Output step m is decided at level step m + 1.
    const float highestBeforeA = highestGain (gainA, 2500, start - 1);
    EXPECT_LE (highestBeforeA, -6.0f) << "B's bleed alone never opens A";
    double onset = 0.0;
    for (int m = start; m < start + 10; ++m)
        onset += std::pow (10.0, gainA[(size_t) m + 1] / 20.0) / 10.0;
    EXPECT_GE (20.0 * std::log10 (onset), -3.0) << "A's first 100 ms";
    int cut = 0;
    for (int m = start + 10; m < steps - 2; ++m)
        cut += gainA[(size_t) m + 1] < -3.0f ? 1 : 0;
    EXPECT_EQ (cut, 0) << "A stays open while talking over B";
}

namespace
{
/** Members A and B of a room that a host runs in block periods of `period` steps, A first: while
    A decides a period, B's newest report is of the step before it, and B's reports of the period
    before reach A together at its start, as the room gives them. levels(s) gives A's and B's
    level of step s. Returns A's gains (dB at the end of each output step); heard counts the
    reports A heard late. */
std::vector<float> runWithALate (lilt::LiveDecision& a, int period, int steps, const std::function<std::pair<float, float> (int)>& levels,
                                 int& heard)
{
    lilt::LiveDecision b;
    b.prepare ({ 16000.0, 1, 20.0f, false });
    std::vector<lilt::LiveReport> ofB; // B's reports by step
    std::vector<float> gainA;
    heard = 0;
    for (int first = 0; first < steps; first += period)
    {
        const int last = std::min (steps, first + period);
        for (int s = first; s < last; ++s)
        {
            std::vector<lilt::LiveReport> roomOfA (2);
            if (s == first && first > 0)
            {
                for (int e = first - period; e < first - 1; ++e, ++heard)
                {
                    auto late = ofB[(size_t) e];
                    late.lateSteps = s - e;
                    a.hearEarlier (1, late);
                }
                roomOfA[1] = ofB[(size_t) first - 1];
                roomOfA[1].lateSteps = 1;
            }
            gainA.push_back (a.process (levels (s).first, roomOfA).gain.endDb);
        }
        for (int s = first; s < last; ++s)
        {
            std::vector<lilt::LiveReport> roomOfB (2);
            roomOfB[0].present = true;
            roomOfB[0].levelDb = quiet; // what B reads of A does not matter here
            ofB.push_back (b.process (levels (s).second, roomOfB).report);
        }
    }
    return gainA;
}
} // namespace

TEST (LiveDecisionTest, ReportsOfAWholeBlockPeriodHeardLateKeepEveryLevelAndTeachTheLeak)
{
    // Periods of 12 steps (2048 samples at 16 kHz). B talks in syllables of 200 ms with 100 ms
    // gaps, 20 dB down in A's mic; after 40 s A talks over B, 14 dB quieter than B.
    constexpr int start = 4000, steps = 4400;
    lilt::LiveDecision a;
    a.prepare ({ 16000.0, 0, 20.0f, false });
    int heard = 0;
    const auto gainA = runWithALate (a, 12, steps, [] (int s)
    {
        const bool bTalks = s >= 1000 && s % 30 < 20;
        const bool aTalks = s >= start && s % 25 < 18;
        const float levelA = levelInA (bTalks, aTalks, -30.0f);
        return std::pair { levelA, bTalks ? -16.0f : quiet };
    }, heard);
    ASSERT_GT (heard, 3000);
    EXPECT_TRUE (a.leakMeasured (1)) << "learned from B's reports of every step, heard a period late";
    EXPECT_NEAR (a.leakDb (1), 20.0f, 1.0f);
    const float highestBeforeA = highestGain (gainA, 2500, start - 1);
    EXPECT_LE (highestBeforeA, -6.0f) << "B's syllables, heard in A's mic before their reports, never open A";
    int open = 0;
    for (int m = start + 12; m < steps - 2; ++m)
        open += gainA[(size_t) m + 1] > -3.0f ? 1 : 0;
    EXPECT_GT (open, (steps - start - 14) * 9 / 10) << "A is open while it talks over B";
}

TEST (LiveDecisionTest, AStepThatPassesOnlyWhileALateMemberStaysQuietNeedsANeighbourThatPasses)
{
    // Periods of 12 steps; B starts every phrase of 200 ms on the last step of a period, after
    // 280 ms of silence: A hears that step's bleed before B's report of it, which comes with the
    // next period. A's mic never carries A's own talk.
    constexpr int period = 12, steps = 6000;
    auto bTalks = [] (int s) { return s >= 1000 && (s % 48) >= 11 && (s % 48) < 31; };
    int blindOnsets = 0;
    for (int s = 1; s < steps; ++s)
        blindOnsets += bTalks (s) && ! bTalks (s - 1) && s % period == period - 1 ? 1 : 0;
    lilt::LiveDecision a;
    a.prepare ({ 16000.0, 0, 20.0f, false });
    int heard = 0;
    const auto gainA = runWithALate (a, period, steps, [&] (int s)
    {
        return std::pair { bTalks (s) ? -36.0f : quiet, bTalks (s) ? -16.0f : quiet };
    }, heard);
    ASSERT_GT (blindOnsets, 100);
    ASSERT_TRUE (a.leakMeasured (1));
    const float highest = highestGain (gainA, 2000, steps);
    EXPECT_LE (highest, -6.0f) << "no first syllable of B, heard before its report, opens A";
}

TEST (LiveDecisionTest, APersonWhoStartsBesideALateMemberIsHeardOnceItsReportsAreIn)
{
    // Periods of 12 steps, A run first; B talks in syllables of 160 ms with gaps of 150 ms, its
    // bleed 20 dB down in A's mic. Every 3.72 s A starts a phrase in one of B's gaps, 1 dB under
    // B's loudest bleed, eight steps before a period starts: those steps are tested before B's
    // reports of them are in, while B might be in a syllable there. B's next syllable starts on
    // the step before the period does, and A's mic is under B's bleed from there on. Once B's
    // reports are in, A's first steps pass, and A opens at the period's start rather than in the
    // next gap of B whose steps are known in time (31 steps on).
    constexpr int period = 12, cycle = 12 * 31, steps = 25000;
    auto bTalks = [] (int s) { return s >= 1000 && s % 31 < 16; };
    auto aTalks = [] (int s) { return s >= 3000 && s % cycle >= 148 && s % cycle < 208; };
    lilt::LiveDecision a;
    a.prepare ({ 16000.0, 0, 20.0f, false });
    int heard = 0;
    const auto gainA = runWithALate (a, period, steps, [&] (int s)
    {
        const float levelA = levelInA (bTalks (s), aTalks (s), -37.0f);
        return std::pair { levelA, bTalks (s) ? -16.0f : quiet };
    }, heard);
    ASSERT_TRUE (a.leakMeasured (1));
    int turns = 0, latest = 0;
    for (int s = 3001; s + 40 < steps; ++s)
    {
        if (! aTalks (s) || aTalks (s - 1))
            continue;
        ASSERT_TRUE ((s + 8) % period == 0 && ! bTalks (s) && bTalks (s + 7));
        ++turns;
        // gainA[m + 1] is the gain at the end of output step m (a look-ahead of two steps).
        int m = s;
        while (m < s + 40 && gainA[(size_t) m + 1] <= -3.0f)
            ++m;
        latest = std::max (latest, m - s);
    }
    ASSERT_GT (turns, 50);
    EXPECT_LE (latest, 9) << "A opens once B's reports of its first steps are in";
}
