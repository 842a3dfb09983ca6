// parlo view with bad input: one sentence and a non-zero status, before any window opens.

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace
{
struct Run
{
    // Stays -1 when the process does not start or does not finish in time, which matches none of
    // the statuses expected below.
    int status = -1;
    juce::String output;
};

Run runParlo (const juce::StringArray& args)
{
    juce::StringArray command { PARLO_BINARY };
    command.addArray (args);
    juce::ChildProcess process;
    Run run;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    // Standard output and standard error arrive in this one string, so the checks hold whichever
    // of them the program writes to.
    run.output = process.readAllProcessOutput();
    if (process.waitForProcessToFinish (60000))
        run.status = (int) process.getExitCode();
    return run;
}
} // namespace

TEST (EditorViewCommandTest, BadInputGivesOneSentenceAndAFailureStatus)
{
    struct Case
    {
        juce::StringArray args;
        // 2 for a command line that cannot be understood, 1 for a well-formed one whose file is
        // not there.
        int status;
        const char* says;
    };
    // A full path, so the result does not depend on the working directory; the check looks for the
    // file name alone, as the temporary folder differs between machines.
    const auto missing = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("no-such-mic.wav").getFullPathName();
    const Case cases[] = {
        { { "view" }, 2, "Give the mic files to view" },
        { { "view", "--track" }, 2, "--track needs a track name" },
        { { "view", "--loud", "a.wav" }, 2, "Unknown option '--loud'" },
        { { "view", missing }, 1, "no-such-mic.wav" },
    };
    for (const auto& c : cases)
    {
        const auto run = runParlo (c.args);
        SCOPED_TRACE (c.args.joinIntoString (" "));
        EXPECT_EQ (run.status, c.status);
        EXPECT_TRUE (run.output.startsWith ("parlo: ")) << run.output;
        EXPECT_TRUE (run.output.contains (c.says)) << run.output;
        // The newline that ends the sentence is trimmed first, so one that remains means a second
        // line.
        EXPECT_EQ (run.output.trimEnd().indexOfChar ('\n'), -1) << "one line: " << run.output;
    }

    const auto help = runParlo ({ "view", "--help" });
    EXPECT_EQ (help.status, 0);
    EXPECT_TRUE (help.output.startsWith ("Usage: parlo view"));
}
