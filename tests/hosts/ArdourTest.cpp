// Parlo in a real workstation that binds no ARA: Debian's Ardour 7, run headless from Lua
// (ardour-mix.lua), with the LV2 build on each of three mic tracks. The instances find each other
// and mix live while Ardour exports the session.

#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

#ifdef PARLO_LV2_BUNDLE

namespace
{
double rmsDb (const float* x, int64_t from, int64_t to)
{
    double acc = 0;
    for (int64_t i = from; i < to; ++i)
        acc += (double) x[i] * x[i];
    return 10.0 * std::log10 (acc / (double) std::max<int64_t> (1, to - from) + 1e-20);
}
} // namespace

TEST (ArdourTest, InstancesOnThreeMicTracksLinkAndTurnTheListenersDown)
{
    if (! juce::File ("/usr/bin/ardour7-lua").existsAsFile())
        GTEST_SKIP() << "Ardour 7 is not installed (scripts/install-deps.sh installs it)";
    parlotest::resetUserFiles();
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("parlo-ardour", "");
    folder.createDirectory();

    auto setup = parlotest::uniformSetup (3, 24.0, 14.0, 3.0, 31);
    setup.turns = { { 0, 0.5, 5.5 }, { 1, 6.2, 11.5 }, { 2, 12.2, 17.5 }, { 0, 18.2, 23.5 } };
    const auto conversation = parlotest::makeConversation (setup);
    juce::StringArray command { "ardour7-lua", PARLO_SOURCE_DIR "/tests/hosts/ardour-mix.lua", folder.getChildFile ("session").getFullPathName(),
                                folder.getChildFile ("out").getFullPathName(), PARLO_LV2_URI };
    for (int m = 0; m < 3; ++m)
    {
        const auto file = folder.getChildFile ("mic" + juce::String (m) + ".wav");
        parlotest::writeWav (file, conversation.mics[(size_t) m], setup.sampleRate, 32);
        command.add (file.getFullPathName());
    }

    // Ardour keeps its configuration under HOME, which the tests point at a folder of their own.
    setenv ("LV2_PATH", PARLO_LV2_BUNDLE "/..", 1);
    juce::ChildProcess ardour;
    ASSERT_TRUE (ardour.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    const auto output = ardour.readAllProcessOutput();
    ASSERT_TRUE (ardour.waitForProcessToFinish (300000));
    ASSERT_EQ (ardour.getExitCode(), 0u) << output;
    EXPECT_TRUE (output.contains ("latency 960")) << "the look-ahead is reported to the host: " << output;

    for (int m = 0; m < 3; ++m)
    {
        const auto mixed = parlotest::readWav (folder.getChildFile ("out/mic" + juce::String (m) + ".wav"));
        ASSERT_GE (mixed.getNumSamples(), conversation.mics[(size_t) m].getNumSamples()) << output;
        for (const auto& turn : setup.turns)
        {
            // The steady part of a turn: once the previous talker was held and faded (1.5 s) to half
            // a second before it ends.
            const auto from = (int64_t) ((turn.start + 1.5) * setup.sampleRate), to = (int64_t) ((turn.end - 0.5) * setup.sampleRate);
            const double change = rmsDb (mixed.getReadPointer (0), from, to) - rmsDb (conversation.mics[(size_t) m].getReadPointer (0), from, to);
            if (turn.talker == m)
                EXPECT_NEAR (change, 0.0, 1.0) << "mic " << m << " in its own turn at " << turn.start << " s";
            else
                EXPECT_LT (change, -8.0) << "mic " << m << " while " << turn.talker << " talks at " << turn.start << " s";
        }
    }
    folder.deleteRecursively();
}

#endif
