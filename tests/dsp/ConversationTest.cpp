// Who talks, and how much voices leak, on generated conversations whose truth is known.

#include "dsp/LiltShaping.h"
#include "dsp/SpeakerDecision.h"
#include "fixtures/AnalysedMics.h"
#include "fixtures/Conversation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace
{
// leakDb is flat, indexed talker * talkers + mic, and holds positive dB of loss; accuracy is a
// fraction from 0 to 1 of soloSteps.
struct Outcome
{
    double accuracy = 0;
    int soloSteps = 0;
    std::vector<float> leakDb;
};

Outcome judge (const parlotest::Conversation& c)
{
    std::vector<std::vector<float>> levels;
    std::vector<float> floors;
    for (const auto& mic : c.mics)
    {
        levels.push_back (parlotest::levelsOf ({ mic.getReadPointer (0), mic.getReadPointer (0) + mic.getNumSamples() }, c.setup.sampleRate));
        // Pads or cuts each lane to the step count of the known truth, repeating the last level,
        // so that every later index by step is valid; it needs at least one measured level.
        levels.back().resize ((size_t) c.steps(), levels.back().back());
        floors.push_back (lilt::percentileDb (levels.back(), 0.1f));
    }
    const auto d = lilt::decideSpeakers (levels, floors, {}, lilt::Settings {}, nullptr);

    Outcome o;
    o.leakDb = d.leakDb;
    const auto solo = c.soloTalker();
    int right = 0;
    for (int s = 0; s < c.steps(); ++s)
    {
        if (solo[(size_t) s] < 0)
            continue;
        ++o.soloSteps;
        // A step is right only if all mics agree with the truth: the solo talker's flag set and
        // every other one clear, so a single mic fooled by bleed fails the step.
        bool ok = true;
        for (int i = 0; i < c.setup.talkers; ++i)
            ok = ok && (d.speaking[(size_t) i][(size_t) s] != 0) == (i == solo[(size_t) s]);
        right += ok ? 1 : 0;
    }
    o.accuracy = (double) right / std::max (1, o.soloSteps);
    return o;
}
} // namespace

TEST (ConversationTest, TheTalkerIsFoundInAt97PercentOfSoloStepsAndLeaksAreMeasuredWithin2Db)
{
    struct Case
    {
        int talkers;
        double bleed, delay;
        uint32_t seed;
    } cases[] = {
        { 2, 10.0, 1.0, 1 }, { 2, 15.0, 3.0, 2 }, { 2, 20.0, 6.0, 3 },
        { 3, 10.0, 2.0, 4 }, { 3, 15.0, 4.0, 5 }, { 3, 20.0, 5.0, 6 },
    };
    for (const auto& c : cases)
    {
        auto setup = parlotest::uniformSetup (c.talkers, 90.0, c.bleed, c.delay, c.seed);
        // The offsets between different mics come to 0 or +2 dB: at bleed 10, talker 0 reaches mic
        // 1 at 12 dB and mic 2 at 10 dB.
        if (c.talkers == 3) // paths of different strength
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < 3; ++i)
                    setup.bleedDb[(size_t) k][(size_t) i] = c.bleed + 2.0 * ((k + 2 * i) % 3) - 2.0;
        const auto conversation = parlotest::makeConversation (setup);
        const auto o = judge (conversation);

        SCOPED_TRACE (testing::Message() << c.talkers << " talkers, bleed " << c.bleed << " dB, seed " << c.seed);
        std::cout << c.talkers << " talkers, bleed " << c.bleed << " dB: " << 100.0 * o.accuracy << "% of " << o.soloSteps << " solo steps\n";
        EXPECT_GT (o.soloSteps, 3000);
        EXPECT_GE (o.accuracy, 0.97);
        // A leak of exactly 10.0f is taken as not measured and fails, even in the cases whose true
        // bleed is 10 dB.
        for (int k = 0; k < c.talkers; ++k)
            for (int i = 0; i < c.talkers; ++i)
                if (k != i && o.leakDb[(size_t) (k * c.talkers + i)] != 10.0f)
                    EXPECT_NEAR (o.leakDb[(size_t) (k * c.talkers + i)], setup.bleedDb[(size_t) k][(size_t) i], 2.0) << k << " into " << i;
                else if (k != i)
                    ADD_FAILURE() << "no leak measured from " << k << " into " << i;
    }
}
