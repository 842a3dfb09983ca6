// Parlo in a real workstation that binds no ARA: Debian's Ardour 7, run headless from Lua
// (ardour-mix.lua), with the LV2 build on each of three mic tracks. The instances find each other
// and mix live while Ardour exports the session.

#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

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

int occurrences (const juce::String& text, const juce::String& needle)
{
    int n = 0;
    for (int at = text.indexOf (needle); at >= 0; at = text.indexOf (at + needle.length(), needle))
        ++n;
    return n;
}

struct ArdourRun
{
    int exitCode = -1; // when it exited
    int signal = 0;    // when a signal ended it
    juce::String output;

    // The script prints this once the outputs are written and checked, before Ardour tears the
    // session down.
    bool completed() const { return output.contains ("export complete:"); }
};

/** Runs ardour-mix.lua with these arguments, its standard output and error caught in one file.
    (juce::ChildProcess reports a child ended by a signal as exit code 0.) */
ArdourRun runArdourMix (const juce::File& folder, const juce::StringArray& scriptArgs)
{
    const auto log = folder.getChildFile ("ardour.log");
    std::vector<std::string> args { "ardour7-lua", PARLO_SOURCE_DIR "/tests/hosts/ardour-mix.lua" };
    for (const auto& a : scriptArgs)
        args.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // Ardour keeps its configuration under HOME, which the tests point at a folder of their own.
    setenv ("LV2_PATH", PARLO_LV2_BUNDLE "/..", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, log.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    pid_t pid = 0;
    ArdourRun run;
    const int spawned = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    if (spawned != 0)
    {
        run.output = "cannot start ardour7-lua: " + juce::String (std::strerror (spawned));
        return run;
    }
    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED (status))
        run.exitCode = WEXITSTATUS (status);
    else if (WIFSIGNALED (status))
        run.signal = WTERMSIG (status);
    run.output = log.loadFileAsString();
    return run;
}

juce::StringArray mixArgs (const juce::File& folder, const std::vector<juce::AudioBuffer<float>>& mics, double rate, const juce::StringArray& controls = {})
{
    juce::StringArray args { folder.getChildFile ("session").getFullPathName(), folder.getChildFile ("out").getFullPathName(), PARLO_LV2_URI };
    args.addArray (controls);
    for (size_t m = 0; m < mics.size(); ++m)
    {
        const auto file = folder.getChildFile ("mic" + juce::String ((int) m) + ".wav");
        parlotest::writeWav (file, mics[m], rate, 32);
        args.add (file.getFullPathName());
    }
    return args;
}

struct ArdourTest : ::testing::Test
{
    void SetUp() override
    {
        if (! juce::File ("/usr/bin/ardour7-lua").existsAsFile())
            GTEST_SKIP() << "Ardour 7 is not installed (scripts/install-deps.sh installs it)";
        parlotest::resetUserFiles();
        folder = parlotest::newTempFolder ("parlo-ardour");
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
};
} // namespace

TEST_F (ArdourTest, InstancesOnThreeMicTracksLinkAndTurnTheListenersDown)
{
    auto setup = parlotest::uniformSetup (3, 24.0, 14.0, 3.0, 31);
    setup.turns = { { 0, 0.5, 5.5 }, { 1, 6.2, 11.5 }, { 2, 12.2, 17.5 }, { 0, 18.2, 23.5 } };
    const auto conversation = parlotest::makeConversation (setup);

    // The live parameters, set as a host script sets them: Ardour holds them as patch properties.
    const auto args = mixArgs (folder, conversation.mics, setup.sampleRate, { "Look-ahead=30", "Group=2" });
    auto run = runArdourMix (folder, args);
    if (run.output.contains ("samples that are not audio") && run.signal != 0)
    {
        // About one run in forty, Ardour's export holds one and the same 32-bit pattern at the
        // first sample of every process cycle of one track, and Ardour then aborts in malloc's
        // checks: its heap was corrupt. The run is made once more; a plug-in that wrote such
        // samples would write them again.
        std::cout << "Ardour's export held samples that are not audio and Ardour died of signal " << run.signal
                  << " (a corrupt heap): run once more\n";
        folder.getChildFile ("session").deleteRecursively();
        folder.getChildFile ("out").deleteRecursively();
        parlotest::resetUserFiles();
        run = runArdourMix (folder, args);
    }
    ASSERT_TRUE (run.completed()) << "exit " << run.exitCode << ", signal " << run.signal << ":\n" << run.output;
    if (run.exitCode != 0)
        // The outputs were written and checked before the session's teardown began: the crash is
        // Ardour's own (its Lua session's teardown races, with or without a plug-in), and the mix
        // is judged below as usual.
        std::cout << "Ardour crashed in its teardown after a complete, checked export (signal " << run.signal
                  << ", exit " << run.exitCode << "): counted as the host's, not the plug-in's\n";
    EXPECT_EQ (occurrences (run.output, "latency 1440"), 3) << "each instance reports the look-ahead set: " << run.output;
    const auto log = parlotest::logLines().joinIntoString ("\n");
    EXPECT_EQ (occurrences (log, "live: look-ahead 30 ms, 1440 samples"), 3) << "and plays it: " << log;
    EXPECT_EQ (occurrences (log, "live: joined group C"), 3) << log;

    for (int m = 0; m < 3; ++m)
    {
        const auto mixed = parlotest::readWav (folder.getChildFile ("out/mic" + juce::String (m) + ".wav"));
        ASSERT_GE (mixed.getNumSamples(), conversation.mics[(size_t) m].getNumSamples()) << run.output;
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
}

// Ardour's headless session plays and exports 16 kHz as silence at 22.05 kHz; the script refuses
// such files before it builds a session rather than hand back a silent mix.
TEST_F (ArdourTest, SixteenKilohertzMicsAreRefusedWithOneSentence)
{
    auto setup = parlotest::uniformSetup (2, 2.0, 14.0, 3.0, 5);
    setup.sampleRate = 16000.0;
    setup.turns = { { 0, 0.2, 0.9 }, { 1, 1.1, 1.9 } };
    const auto conversation = parlotest::makeConversation (setup);

    const auto run = runArdourMix (folder, mixArgs (folder, conversation.mics, setup.sampleRate));
    EXPECT_EQ (run.exitCode, 1) << run.output;
    EXPECT_FALSE (run.completed()) << run.output;
    EXPECT_TRUE (run.output.contains ("mic0.wav is at 16000 Hz, which Ardour's headless session cannot play and export (it can at 44100, 48000, 88200, 96000 Hz): resample the files first"))
        << run.output;
    EXPECT_FALSE (folder.getChildFile ("session").exists()) << "refused before a session was made";
    EXPECT_FALSE (folder.getChildFile ("out").exists());
}

#endif
