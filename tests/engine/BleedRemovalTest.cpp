// Bleed removal through the whole system: measured by the bleed job, subtracted by the renderers.

#include "engine/LiltDocumentController.h"
#include "engine/LiltPlaybackRenderer.h"
#include "fixtures/Conversation.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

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

/** How far bleed removal lowers each talker's voice in the other mics, in dB, during that
    talker's turns (the steady part). The system analyses the real conversation; the sources are
    then switched to one talker's voice alone (as every mic picks it up), which the renderers play
    with the lilts and the bleed plan measured on the real conversation. */
std::vector<double> reductions (const parlotest::Conversation& c)
{
    const int n = c.setup.talkers;
    std::vector<std::shared_ptr<parlohost::BufferAudio>> audios;
    for (int m = 0; m < n; ++m)
        audios.push_back (parlotest::memoryAudio ("mic" + std::to_string (m) + ".wav", c.setup.sampleRate, c.mics[(size_t) m]));

    // No decoded audio is kept: the renderers read the (switched) sources through their readers.
    parlohost::SessionHost host (parlotest::hostOptions (nullptr, 0));
    host.open (parlotest::sessionOf (audios));
    parlotest::settle (host);
    auto& dc = host.controller();
    const auto bleed = dc.snapshot().bleed;
    EXPECT_NE (bleed, nullptr);
    if (bleed == nullptr)
        return {};
    std::cout << bleed->feeds.size() << " bleed paths measured\n";

    std::vector<double> result;
    const auto length = (int64_t) c.mics[0].getNumSamples();
    for (int k = 0; k < n; ++k)
    {
        for (int m = 0; m < n; ++m)
            audios[(size_t) m]->buffer = std::make_shared<const juce::AudioBuffer<float>> (bufferOf (c.componentIn (k, m)));

        std::vector<std::vector<float>> off, on;
        for (const bool remove : { false, true })
        {
            auto settings = dc.getSettings();
            settings.bleedOn = remove;
            dc.setSettings (settings);
            parlotest::settle (host);
            host.prepare (c.setup.sampleRate, 4096, false);
            auto& outputs = remove ? on : off;
            for (int m = 0; m < n; ++m)
                outputs.push_back (renderTrack (host, m, length));
            for (int m = 0; m < n; ++m)
                host.processor (m).releaseResources(); // the next prepare reads the switched sources
        }

        for (int m = 0; m < n; ++m)
        {
            if (m == k)
                continue;
            double energyOff = 0, energyOn = 0;
            for (const auto& turn : c.setup.turns)
            {
                if (turn.talker != k)
                    continue;
                for (auto s = (int64_t) ((turn.start + 0.5) * c.setup.sampleRate); s < (int64_t) ((turn.end - 0.3) * c.setup.sampleRate); ++s)
                {
                    energyOff += (double) off[(size_t) m][(size_t) s] * off[(size_t) m][(size_t) s];
                    energyOn += (double) on[(size_t) m][(size_t) s] * on[(size_t) m][(size_t) s];
                }
            }
            result.push_back (10.0 * std::log10 (energyOff / std::max (energyOn, 1e-30)));
            std::cout << "talker " << k << " in mic " << m << ": bleed lowered by " << result.back() << " dB\n";
        }
    }
    return result;
}
} // namespace

TEST (BleedRemovalTest, RemovalLowersEachVoiceInTheOtherMicsByAtLeast15Db)
{
    auto setup = parlotest::uniformSetup (2, 60.0, 14.0, 3.0, 51);
    setup.bleedDb = { { 0.0, 16.0 }, { 22.0, 0.0 } };
    setup.delayMs = { { 0.0, 2.5 }, { 4.0, 0.0 } };
    setup.turns.clear();
    for (int t = 0; t < 6; ++t)
        setup.turns.push_back ({ t % 2, 0.5 + 9.5 * t, 9.5 + 9.5 * t });
    for (const double db : reductions (parlotest::makeConversation (setup)))
        EXPECT_GE (db, 15.0);
}

TEST (BleedRemovalTest, WithThreeMicsTheBleedOfTheBleedLimitsRemovalLittle)
{
    // Every mic hears both others 20 dB down: subtracting a neighbour's mic also subtracts the
    // talker's voice in that neighbour (40 dB down), which bounds what removal can reach.
    auto setup = parlotest::uniformSetup (3, 90.0, 20.0, 3.0, 52);
    setup.turns.clear();
    for (int t = 0; t < 9; ++t)
        setup.turns.push_back ({ t % 3, 0.5 + 9.5 * t, 9.5 + 9.5 * t });
    for (const double db : reductions (parlotest::makeConversation (setup)))
        EXPECT_GE (db, 15.0);
}
