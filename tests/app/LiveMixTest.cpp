// The live mix against the offline one on the same generated conversations: parlo mix --live
// plays one unbound instance per track, linked in one room, block by block; the offline mix is
// the document's. Both are measured per 10 ms step against the truth of who talks.

#include "fixtures/Conversation.h"
#include "support/MixFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
struct Figures
{
    double cutShare = 0.0;   // solo steps of a talker whose own mic was more than 3 dB down
    double onsetDb = 0.0;    // mean gain of the talker's mic over the first 100 ms of its turns
    double othersDb = 0.0;   // median gain of the other mics while one person talks alone
    int soloSteps = 0, onsets = 0;
};

double stepDb (const float* x, int64_t from, int length)
{
    double acc = 0.0;
    for (int i = 0; i < length; ++i)
        acc += (double) x[from + i] * x[from + i];
    return 10.0 * std::log10 (acc / length + 1e-20);
}

Figures measure (const parlotest::Conversation& c, const juce::File& out)
{
    const int step = (int) std::lround (c.setup.sampleRate * 0.01);
    const int mics = (int) c.mics.size();
    std::vector<juce::AudioBuffer<float>> written;
    for (int m = 0; m < mics; ++m)
        written.push_back (parlotest::readWav (out.getChildFile ("mic" + juce::String (m) + ".wav")));

    // The gain of mic m at step j, where its input is well above the room noise.
    auto gain = [&] (int m, int j) -> double
    {
        const auto in = stepDb (c.mics[(size_t) m].getReadPointer (0), (int64_t) j * step, step);
        if (in < c.setup.noiseDb + 12.0)
            return NAN;
        return stepDb (written[(size_t) m].getReadPointer (0), (int64_t) j * step, step) - in;
    };

    Figures f;
    std::vector<double> others;
    const auto solo = c.soloTalker();
    int cut = 0;
    for (int j = 0; j < (int) solo.size(); ++j)
    {
        if (solo[(size_t) j] < 0)
            continue;
        const int k = solo[(size_t) j];
        if (const double g = gain (k, j); std::isfinite (g))
        {
            ++f.soloSteps;
            cut += g < -3.0 ? 1 : 0;
        }
        for (int m = 0; m < mics; ++m)
            if (m != k)
                if (const double g = gain (m, j); std::isfinite (g))
                    others.push_back (g);
    }
    f.cutShare = f.soloSteps > 0 ? (double) cut / f.soloSteps : 1.0;
    std::nth_element (others.begin(), others.begin() + (long) others.size() / 2, others.end());
    f.othersDb = others.empty() ? 0.0 : others[others.size() / 2];

    // Turn onsets: the first 10 steps of every stretch a talker talks.
    double onsetSum = 0.0;
    for (int k = 0; k < mics; ++k)
        for (int j = 1; j + 10 < c.steps(); ++j)
            if (c.truth[(size_t) k][(size_t) j] != 0 && c.truth[(size_t) k][(size_t) j - 1] == 0)
            {
                double sum = 0.0;
                int n = 0;
                for (int i = j; i < j + 10; ++i)
                    if (const double g = gain (k, i); std::isfinite (g))
                        sum += std::pow (10.0, g / 20.0), ++n;
                if (n > 0)
                {
                    onsetSum += 20.0 * std::log10 (sum / n);
                    ++f.onsets;
                }
            }
    f.onsetDb = f.onsets > 0 ? onsetSum / f.onsets : -100.0;
    return f;
}
} // namespace

TEST (LiveMixTest, LiveInstancesKeepTheTalkerOpenAndTheOthersDownAsTheOfflineMixDoes)
{
    parlotest::MixFolder mf ("parlo-live");

    struct Case
    {
        const char* name;
        parlotest::ConversationSetup setup;
    } cases[] = {
        { "2 talkers, bleed 15 dB", parlotest::uniformSetup (2, 90.0, 15.0, 3.0, 41) },
        { "3 talkers, bleed 14 dB", parlotest::uniformSetup (3, 90.0, 14.0, 3.0, 31) },
        { "4 talkers, bleed 12 dB", parlotest::uniformSetup (4, 90.0, 12.0, 2.0, 52) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto conversation = parlotest::makeConversation (c.setup);
        const auto files = mf.writeMics (conversation, 32);
        // Offline; live in blocks of 512 samples; live in blocks of 2048, where a member the host
        // runs first in a block period sees the others' reports four steps late.
        Figures figures[3];
        const char* const modes[] = { "offline", "live 512", "live 2048" };
        for (int live = 0; live < 3; ++live)
        {
            const auto out = live ? "live" : "offline";
            std::vector<std::string> more { "--format", "float", "--quiet" };
            if (live > 0)
                more.insert (more.end(), { "--live", "--block", live == 1 ? "512" : "2048" });
            std::string o, e;
            ASSERT_EQ (mf.mix (files, out, more, o, e), 0) << e;
            EXPECT_EQ (o.find ("mixed live") != std::string::npos, live > 0) << o;
            figures[live] = measure (conversation, mf.file (out));
        }
        for (int live = 0; live < 3; ++live)
        {
            const auto& f = figures[live];
            std::printf ("[ figures  ] %s, %-9s: talker cut > 3 dB in %.2f%% of %d solo steps, first 100 ms of %d turns %.2f dB, "
                         "others %.1f dB (median)\n",
                         c.name, modes[live], 100.0 * f.cutShare, f.soloSteps, f.onsets, f.onsetDb, f.othersDb);
            EXPECT_LE (f.cutShare, 0.02);
            EXPECT_GE (f.onsetDb, -1.0);
            EXPECT_LE (f.othersDb, -8.0);
        }
    }
}
