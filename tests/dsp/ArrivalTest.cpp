// Arrival times: which mic heard a sound later, from a weighted cross-correlation.

#include "dsp/ArrivalMeasurement.h"
#include "fixtures/AnalysedMics.h"
#include "fixtures/Conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

namespace
{

/** Lanes and their audio (held in caches) from mono signals at 48 kHz. */
struct Mics
{
    explicit Mics (const std::vector<std::vector<float>>& signals) : analysed (parlotest::AnalysedMics::of (signals, 48000.0)) {}

    lilt::ArrivalHints measure() const { return lilt::measureArrival (analysed->lanes, analysed->audio, 48000.0, nullptr, {}); }

    std::unique_ptr<parlotest::AnalysedMics> analysed;
};

/** 1 s of room noise, then 3 s of a broadband talker, in mic a; mic b hears it through `path`. */
std::vector<std::vector<float>> pair (const std::function<float (const std::vector<float>&, int64_t)>& path)
{
    // The fixed seed gives each path the same talker and the same noise, so results differ only by
    // the path.
    std::mt19937 rng (5);
    std::normal_distribution<float> g (0.0f, 1.0f);
    const int64_t n = 48000 * 4;
    std::vector<float> talker ((size_t) n, 0.0f), a ((size_t) n), b ((size_t) n);
    // The first second stays silent: that is hint steps 0 to 9, which marks() skips by default.
    for (int64_t i = 48000; i < n; ++i)
        talker[(size_t) i] = 0.1f * g (rng) * (0.6f + 0.4f * std::sin ((float) i * 0.0008f));
    for (int64_t i = 0; i < n; ++i)
    {
        a[(size_t) i] = talker[(size_t) i] + 0.0003f * g (rng);
        // The path gets the clean talker, not mic a, and each mic has noise of its own. The talker
        // is thus the only sound the two share, and the noise carries no delay between them.
        b[(size_t) i] = path (talker, i) + 0.0003f * g (rng);
    }
    return { a, b };
}

float at (const std::vector<float>& x, int64_t i)
{
    // Silence outside the signal, so a path may look back before the start or ahead past the end.
    return i >= 0 && i < (int64_t) x.size() ? x[(size_t) i] : 0.0f;
}

// Counts the steps in which a lane is marked late, from fromStep on; the flags are 0 or 1, so
// their sum is the count.
int marks (const lilt::ArrivalHints& hints, size_t lane, int fromStep = 10)
{
    int count = 0;
    for (size_t h = (size_t) fromStep; h < hints.late[lane].size(); ++h)
        count += hints.late[lane][h];
    return count;
}
} // namespace

TEST (ArrivalTest, AMicOneMetreFurtherIsMarkedLateWhereBothAreStrong)
{
    // 140 samples at 48 kHz are 2.9 ms, about one metre of travel for sound, and the gain of 0.5
    // puts mic b 6 dB lower.
    const Mics mics (pair ([] (const std::vector<float>& t, int64_t i) { return 0.5f * at (t, i - 140); }));
    const auto hints = mics.measure();
    ASSERT_EQ (hints.keys.size(), 2u);
    // 4 s in steps of 0.1 s.
    ASSERT_EQ (hints.late[1].size(), 40u);
    EXPECT_EQ (marks (hints, 0), 0);
    EXPECT_GE (marks (hints, 1), 26) << "nearly every hint step of the 3 s talk";
    // Counting from step 0 and taking off the count from step 10 leaves the marks of the first
    // second.
    EXPECT_EQ (marks (hints, 1, 0) - marks (hints, 1), 0) << "nothing in the room noise";
}

TEST (ArrivalTest, UnclearDelaysMarkNothing)
{
    struct Case
    {
        const char* what;
        std::function<float (const std::vector<float>&, int64_t)> path;
    } cases[] = {
        { "0.3 ms (14 samples) is below the smallest delay that counts", [] (const std::vector<float>& t, int64_t i) { return 0.5f * at (t, i - 14); } },
        { "equal peaks at +5 and -5 ms", [] (const std::vector<float>& t, int64_t i) { return 0.35f * (at (t, i - 240) + at (t, i + 240)); } },
        { "the later mic is the louder one", [] (const std::vector<float>& t, int64_t i) { return 2.0f * at (t, i - 140); } },
    };
    for (const auto& c : cases)
    {
        const auto hints = Mics (pair (c.path)).measure();
        // Both lanes are summed, so a mark on the wrong mic fails the case as well.
        EXPECT_EQ (marks (hints, 0) + marks (hints, 1), 0) << c.what;
    }
}

TEST (ArrivalTest, ShortDocumentsAndSingleLanesGiveNoMarks)
{
    // 4300 samples are 89.6 ms, less than one 0.1 s step, so there are no steps at all. The lanes
    // still have keys, so code that reads the hints has to check the length of late and not only
    // whether keys exist.
    const Mics shortMics ({ std::vector<float> (4300, 0.1f), std::vector<float> (4300, 0.1f) }); // 90 ms
    auto hints = shortMics.measure();
    EXPECT_EQ (hints.keys.size(), 2u) << "H = 0: keys, and";
    EXPECT_TRUE (hints.late[0].empty()) << "empty flag vectors";
    EXPECT_EQ (hints.stepSeconds, 0.1);

    const Mics one ({ std::vector<float> (48000, 0.1f) });
    hints = one.measure();
    // With nothing to compare against, even the keys are missing.
    EXPECT_TRUE (hints.keys.empty());
    // Two usable lanes but no audio for them also give empty hints. The temporary Mics lives until
    // the whole expression is done, so its lanes stay valid during the call.
    EXPECT_TRUE (lilt::measureArrival (Mics (pair ([] (const std::vector<float>& t, int64_t i) { return at (t, i); })).analysed->lanes, {}, 48000.0, nullptr, {}).keys.empty());
}

TEST (ArrivalTest, AtVeryHighRatesTheSearchStaysInsideItsBuffer)
{
    // At 705.6 and 768 kHz, 25 ms is more lag than the correlation buffer holds: the search once
    // indexed before it. Bursts of talk in mic a, heard 6 dB down and 1 ms later in mic b, make
    // both mics strong, so every burst step is searched; the hints prove the search ran.
    for (const double rate : { 705600.0, 768000.0 })
    {
        std::mt19937 rng (9);
        std::normal_distribution<float> g (0.0f, 1.0f);
        const auto n = (size_t) (rate * 2.0);
        // 706 samples at 705.6 kHz and 768 at 768 kHz.
        const auto delay = (size_t) std::lround (rate * 0.001);
        std::vector<float> talker (n, 0.0f), a (n), b (n);
        // Talk in every other half second: 0 to 0.5 s and 1 to 1.5 s, which makes 10 of the 20
        // hint steps.
        for (size_t i = 0; i < n; ++i)
            if ((int) ((double) i / (rate * 0.5)) % 2 == 0)
                talker[i] = 0.1f * g (rng);
        for (size_t i = 0; i < n; ++i)
        {
            a[i] = talker[i] + 0.0001f * g (rng);
            // The indices are unsigned, so i - delay would wrap to a huge number for the first
            // samples without the check.
            b[i] = (i >= delay ? 0.5f * talker[i - delay] : 0.0f) + 0.0001f * g (rng);
        }
        const auto analysed = parlotest::AnalysedMics::of ({ a, b }, rate);
        const auto hints = lilt::measureArrival (analysed->lanes, analysed->audio, rate, nullptr, {});
        ASSERT_EQ (hints.late.size(), 2u);
        ASSERT_EQ (hints.late[0].size(), 20u);
        const auto lateSteps = std::count (hints.late[1].begin(), hints.late[1].end(), 1);
        EXPECT_GE (lateSteps, 6) << rate << " Hz: b is marked late where a talks (10 steps of talk)";
        EXPECT_EQ (std::count (hints.late[0].begin(), hints.late[0].end(), 1), 0) << rate << " Hz";
    }
}

TEST (ArrivalTest, HintsMarkTheTrulyLaterMicOnGeneratedConversations)
{
    int right = 0, wrong = 0;
    for (uint32_t seed : { 41u, 42u })
    {
        auto setup = parlotest::uniformSetup (3, 60.0, 14.0, 3.0, seed);
        // The factors of 5 cancel out, so each delay is a whole number from 1 to 6 ms. With seed
        // 41, talker 2 into mic 1 gives (4 + 1 + 41) % 6 = 4, so 5 ms.
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i)
                setup.delayMs[(size_t) k][(size_t) i] = 1.0 + 5.0 * ((k * 2 + i + (int) seed) % 6) / 5.0; // 1 to 6 ms
        const auto c = parlotest::makeConversation (setup);

        std::vector<std::vector<float>> signals;
        for (const auto& mic : c.mics)
            signals.emplace_back (mic.getReadPointer (0), mic.getReadPointer (0) + mic.getNumSamples());
        const auto hints = Mics (signals).measure();

        // Judge the marks made where one person talks through the whole 100 ms.
        for (size_t h = 0; h < hints.late[0].size(); ++h)
        {
            int talker = -1;
            bool solo = true;
            // The truth has one value per 10 ms, so ten of them make up one hint step. The loop
            // stops at the first one that rules the step out.
            for (size_t s = h * 10; s < h * 10 + 10 && solo; ++s)
            {
                int who = -1, count = 0;
                for (int k = 0; k < 3; ++k)
                    if (c.truth[(size_t) k][s] != 0)
                    {
                        who = k;
                        ++count;
                    }
                // Exactly one person talks, and it is the same one as before; talker < 0 lets the
                // first 10 ms choose who that is. After a failure talker may hold anything, but
                // then the step is skipped.
                solo = count == 1 && (talker < 0 || who == talker);
                talker = who;
            }
            if (! solo)
                continue;
            // The talker's own mic should hear them first, so a mark on another mic is right and
            // one on their own mic is wrong. One step can add two right marks.
            for (int m = 0; m < 3; ++m)
                if (hints.late[(size_t) m][h] != 0)
                    (m != talker ? right : wrong)++;
        }
    }
    std::cout << "arrival marks in solo talk: " << right << " right, " << wrong << " wrong\n";
    // The minimum count keeps a handful of lucky marks from passing the share below. With 301
    // right, at most 15 may be wrong: 301 / 316 is 0.953, 301 / 317 is just under 0.95.
    EXPECT_GT (right, 300);
    EXPECT_GE ((double) right / (right + wrong), 0.95);
}
