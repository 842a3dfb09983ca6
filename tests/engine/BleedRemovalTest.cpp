// Bleed removal through the whole system: paths measured by the bleed job from the solo moments
// the speaker decision finds, filters subtracted by the renderers. The system analyses the real
// conversation; then the sources are switched to one talker's voice alone (as every mic picks it
// up), which the renderers play with the lilts and the plan measured on the real conversation,
// with and without removal. Rendering is linear in the sources, so each talker's share of every
// output is known, in solo talk and in overlaps alike.

#include "engine/LiltDocumentController.h"
#include "fixtures/Conversation.h"
#include "fixtures/Room.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace
{
juce::AudioBuffer<float> bufferOf (const std::vector<float>& x)
{
    juce::AudioBuffer<float> b (1, (int) x.size());
    std::copy (x.begin(), x.end(), b.getWritePointer (0));
    return b;
}

/** Renders a track offline from 0 to the end. */
std::vector<float> renderTrack (parlohost::SessionHost& host, int track, int64_t length)
{
    std::vector<float> out ((size_t) length);
    juce::AudioBuffer<float> block (1, 4096);
    for (int64_t p = 0; p < length; p += 4096)
    {
        const int n = (int) std::min<int64_t> (4096, length - p);
        block.setSize (1, n, false, false, true);
        host.renderBlock (track, block, p);
        std::copy (block.getReadPointer (0), block.getReadPointer (0) + n, out.begin() + p);
    }
    return out;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Removal
{
    std::shared_ptr<const lilt::BleedPlan> plan;
    std::vector<double> soloDb;     // each talker's voice in each other mic, in their solo talk: how much lower with removal
    std::vector<double> ownDb;      // each talker's voice in their own mic in solo talk: the change with removal
    std::vector<double> overlapDb;  // each talker's voice in each other mic where two talk at once: how much lower
    std::vector<double> wholeDb;    // each mic as recorded, over the whole conversation: the change with removal
    bool finite = true;
};

Removal measureRemoval (const parlotest::Conversation& c)
{
    const int n = c.setup.talkers;
    const double rate = c.setup.sampleRate;
    std::vector<std::shared_ptr<parlohost::BufferAudio>> audios;
    for (int m = 0; m < n; ++m)
        audios.push_back (parlotest::memoryAudio ("mic" + std::to_string (m) + ".wav", rate, c.mics[(size_t) m]));

    // No decoded audio is kept: the renderers read the (switched) sources through their readers.
    parlohost::SessionHost host (parlotest::hostOptions (nullptr, 0));
    host.open (parlotest::sessionOf (audios));
    parlotest::settle (host);
    auto& dc = host.controller();

    Removal result;
    result.plan = dc.snapshot().bleed;
    if (result.plan == nullptr)
        return result;
    for (const auto& link : result.plan->links)
        std::cout << "  " << link.from << " in " << link.to << ": " << link.leakDb << " dB, " << link.delayMs << " ms\n";

    const auto length = (int64_t) c.mics[0].getNumSamples();
    const auto solo = c.soloTalker();
    auto inMask = [&] (int64_t s, bool overlap, int talker)
    {
        const auto step = (size_t) (s / (int64_t) (rate * 0.01));
        if (step >= solo.size())
            return false;
        if (! overlap)
        {
            // Well inside a solo stretch of the talker: 300 ms from either end.
            for (const int d : { -30, 0, 30 })
            {
                const auto j = (int64_t) step + d;
                if (j < 0 || j >= (int64_t) solo.size() || solo[(size_t) j] != talker)
                    return false;
            }
            return true;
        }
        int talking = 0;
        for (int k = 0; k < n; ++k)
            talking += c.truth[(size_t) k][step];
        return talking >= 2 && c.truth[(size_t) talker][step] != 0;
    };

    // Talker by talker (k < n), then the mics as recorded (k == n).
    for (int k = 0; k <= n; ++k)
    {
        for (int m = 0; m < n; ++m)
            audios[(size_t) m]->buffer = std::make_shared<const juce::AudioBuffer<float>> (k < n ? bufferOf (c.componentIn (k, m)) : c.mics[(size_t) m]);

        std::vector<std::vector<float>> off, on;
        for (const bool remove : { false, true })
        {
            auto settings = dc.getSettings();
            settings.bleedOn = remove;
            dc.setSettings (settings);
            parlotest::settle (host);
            host.prepare (rate, 4096, false);
            auto& outputs = remove ? on : off;
            for (int m = 0; m < n; ++m)
                outputs.push_back (renderTrack (host, m, length));
            for (int m = 0; m < n; ++m)
                host.processor (m).releaseResources(); // the next prepare reads the switched sources
        }

        if (k == n)
        {
            for (int m = 0; m < n; ++m)
            {
                double energyOff = 0, energyOn = 0;
                for (int64_t s = 0; s < length; ++s)
                {
                    energyOff += (double) off[(size_t) m][(size_t) s] * off[(size_t) m][(size_t) s];
                    energyOn += (double) on[(size_t) m][(size_t) s] * on[(size_t) m][(size_t) s];
                }
                result.wholeDb.push_back (10.0 * std::log10 (std::max (energyOn, 1e-30) / std::max (energyOff, 1e-30)));
            }
            break;
        }

        for (int m = 0; m < n; ++m)
            for (const bool overlap : { false, true })
            {
                double energyOff = 0, energyOn = 0;
                for (int64_t s = 0; s < length; ++s)
                {
                    if (! inMask (s, overlap, k))
                        continue;
                    const double a = off[(size_t) m][(size_t) s], b = on[(size_t) m][(size_t) s];
                    result.finite = result.finite && std::isfinite (b);
                    energyOff += a * a;
                    energyOn += b * b;
                }
                if (energyOff <= 0.0)
                    continue;
                const double lower = 10.0 * std::log10 (energyOff / std::max (energyOn, 1e-30));
                if (m == k && ! overlap)
                    result.ownDb.push_back (-lower);
                else if (m != k)
                    (overlap ? result.overlapDb : result.soloDb).push_back (lower);
            }
    }

    auto list = [] (const char* what, const std::vector<double>& v)
    {
        std::cout << "  " << what << ":";
        for (const double d : v)
            std::cout << " " << std::round (d * 10.0) / 10.0;
        std::cout << "\n";
    };
    list ("bleed lower in solo talk (dB)", result.soloDb);
    list ("own voice change (dB)", result.ownDb);
    list ("bleed lower in overlaps (dB)", result.overlapDb);
    list ("whole mics' change (dB)", result.wholeDb);
    return result;
}

parlotest::ConversationSetup turnsOf (parlotest::ConversationSetup setup, int turns, double turnSeconds)
{
    setup.turns.clear();
    for (int t = 0; t < turns; ++t)
        setup.turns.push_back ({ t % setup.talkers, 0.5 + turnSeconds * t, turnSeconds * (t + 1) });
    // Two overlaps, where one person starts before the other has finished.
    setup.turns.push_back ({ 1, turnSeconds * 2 - 1.5, turnSeconds * 2 + 1.0 });
    setup.turns.push_back ({ 0, turnSeconds * 4 - 1.5, turnSeconds * 4 + 1.0 });
    setup.seconds = turnSeconds * turns + 1.0;
    return setup;
}
} // namespace

TEST (BleedRemovalTest, PlainPathsFrom6To25DbAreFoundAndRemovedBy20Db)
{
    auto setup = parlotest::uniformSetup (3, 100.0, 15.0, 3.0, 52);
    const double db[3][3] = { { 0, 6, 25 }, { 14, 0, 18 }, { 22, 9, 0 } };
    const double ms[3][3] = { { 0, 1, 8 }, { 2.5, 0, 4 }, { 6, 3.2, 0 } };
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
        {
            setup.bleedDb[(size_t) k][(size_t) i] = db[k][i];
            setup.delayMs[(size_t) k][(size_t) i] = ms[k][i];
        }
    const auto c = parlotest::makeConversation (turnsOf (setup, 9, 10.0));
    const auto r = measureRemoval (c);

    ASSERT_NE (r.plan, nullptr);
    ASSERT_EQ (r.plan->links.size(), 6u) << "every path found";
    for (const auto& link : r.plan->links)
    {
        const int k = link.from.back() - '0', i = link.to.back() - '0';
        EXPECT_NEAR (link.leakDb, -db[k][i], 1.0) << link.from << " in " << link.to;
        EXPECT_NEAR (link.delayMs, c.delaySamples[(size_t) k][(size_t) i] / 48.0, 0.1) << link.from << " in " << link.to;
    }
    for (const double d : r.soloDb)
        EXPECT_GE (d, 20.0);
    for (const double d : r.ownDb)
        EXPECT_LE (std::abs (d), 0.5) << "the talker's own mic is left as it was";
    for (const double d : r.overlapDb)
        EXPECT_GE (d, 0.0) << "overlapping talk is not made worse";
    EXPECT_TRUE (r.finite);
}

TEST (BleedRemovalTest, InAReverberantRoomEveryPathIsFoundAndRemovedBy15Db)
{
    parlotest::RoomSetup room;
    room.reverbSeconds = 0.4;
    room.seed = 5;
    auto setup = parlotest::uniformSetup (3, 100.0, 15.0, 3.0, 53);
    setup.roomResponses = parlotest::roomResponses (room, parlotest::tableLayout (room, 3, 0.15));
    const auto r = measureRemoval (parlotest::makeConversation (turnsOf (setup, 9, 10.0)));

    ASSERT_NE (r.plan, nullptr);
    EXPECT_EQ (r.plan->links.size(), 6u) << "every path found";
    ASSERT_EQ (r.soloDb.size(), 6u);
    EXPECT_GE (median (r.soloDb), 15.0);
    for (const double d : r.soloDb)
        EXPECT_GE (d, 8.0);
    for (const double d : r.ownDb)
        EXPECT_LE (std::abs (d), 0.5);
    for (const double d : r.overlapDb)
        EXPECT_GE (d, 0.0);
    EXPECT_TRUE (r.finite);
}

TEST (BleedRemovalTest, HeadsetMicsGetNoFeedOrOnesThatChangeNothing)
{
    // Every voice 45 dB down in the other mics: at the level of the room noise.
    auto setup = parlotest::uniformSetup (3, 100.0, 45.0, 3.0, 54);
    const auto r = measureRemoval (parlotest::makeConversation (turnsOf (setup, 9, 10.0)));
    ASSERT_NE (r.plan, nullptr);
    EXPECT_TRUE (r.plan->feeds.empty()) << "bleed at the mics' own noise is not worth subtracting";
    ASSERT_EQ (r.wholeDb.size(), 3u);
    for (const double d : r.wholeDb)
        EXPECT_LE (std::abs (d), 0.5);
    for (const double d : r.ownDb)
        EXPECT_LE (std::abs (d), 0.5);
    EXPECT_TRUE (r.finite);
}

TEST (BleedRemovalTest, SilentBrokenAndLonelyMicsGetNoFeedAndNeverANumberThatIsNot)
{
    // Mic 2 is silent, mic 3 has damaged samples, and talker 1 never talks alone (always with 0).
    auto setup = parlotest::uniformSetup (4, 60.0, 12.0, 2.0, 55);
    setup.turns = { { 0, 0.5, 20.0 }, { 1, 5.0, 20.0 }, { 0, 25.0, 45.0 }, { 3, 46.0, 59.0 } };
    auto c = parlotest::makeConversation (setup);
    c.mics[2].clear();
    for (int i = 0; i < c.mics[3].getNumSamples(); i += 997)
        c.mics[3].setSample (0, i, (i / 997) % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity());

    std::vector<std::shared_ptr<parlohost::BufferAudio>> audios;
    for (int m = 0; m < 4; ++m)
        audios.push_back (parlotest::memoryAudio ("mic" + std::to_string (m) + ".wav", 48000, c.mics[(size_t) m]));
    parlohost::SessionHost host (parlotest::hostOptions (nullptr, 0));
    host.open (parlotest::sessionOf (audios));
    auto settings = host.controller().getSettings();
    settings.bleedOn = true;
    host.controller().setSettings (settings);
    parlotest::settle (host);

    const auto plan = host.controller().snapshot().bleed;
    ASSERT_NE (plan, nullptr);
    for (const auto& link : plan->links)
    {
        EXPECT_NE (link.from, "mic1") << "no solo talk, no path";
        EXPECT_NE (link.from, "mic2") << "a silent mic has no path";
        EXPECT_NE (link.to, "mic2");
        EXPECT_TRUE (std::isfinite (link.leakDb) && std::isfinite (link.delayMs));
    }

    host.prepare (48000, 4096, false);
    for (int m = 0; m < 4; ++m)
    {
        const auto out = renderTrack (host, m, c.mics[0].getNumSamples());
        for (size_t s = 0; s < out.size(); ++s)
            ASSERT_FALSE (std::isnan (out[s])) << "mic " << m << " sample " << s;
    }
}

TEST (BleedRemovalTest, MicsAtAnotherSampleRateGetNoFeed)
{
    const auto c = parlotest::makeConversation (turnsOf (parlotest::uniformSetup (2, 60.0, 12.0, 2.0, 56), 6, 9.0));
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ parlotest::memoryAudio ("a.wav", 48000, c.mics[0]), parlotest::memoryAudio ("b.wav", 44100, c.mics[1]) }));
    parlotest::settle (host);
    const auto plan = host.controller().snapshot().bleed;
    ASSERT_NE (plan, nullptr);
    EXPECT_TRUE (plan->feeds.empty());
}
