// The Standalone build of the plug-in (a host without ARA) on a virtual display: its window
// opens and shows the editor. Skipped when the plug-in is not built or the display tools are
// missing.

#include "family/FamilyPalette.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Hands a shell script the path of the built program and a temporary file, then judges the run by
// the script's exit status and the colours in the picture it leaves there.
TEST (EditorStandaloneTest, TheStandaloneWindowOpensOnAVirtualDisplay)
{
   #ifndef PARLO_STANDALONE
    GTEST_SKIP() << "built without the plug-in (PARLO_BUILD_PLUGIN=OFF)";
   #else
    const auto shot = juce::File::createTempFile (".png");
    juce::ChildProcess process;
    ASSERT_TRUE (process.start (juce::StringArray { "/bin/sh", PARLO_SOURCE_DIR "/scripts/standalone-screenshot.sh",
                                                    shot.getFullPathName(), PARLO_STANDALONE },
                                juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    // Draining the pipe until it closes comes before the wait, so a talkative child cannot block
    // on a full pipe while the test waits for it.
    const auto output = process.readAllProcessOutput();
    ASSERT_TRUE (process.waitForProcessToFinish (60000));
    const auto status = (int) process.getExitCode();
    // Has to come before the check for 0, which would turn this skip into a failure.
    if (status == 77)
        GTEST_SKIP() << output;
    ASSERT_EQ (status, 0) << output;

    const auto image = juce::ImageFileFormat::loadFrom (shot);
    // The picture is already decoded in memory, so the file can go before the checks that may end
    // the test.
    shot.deleteFile();
    ASSERT_TRUE (image.isValid());

    const auto palette = FamilyPalette::light();
    int accent = 0, background = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            // Each channel is compared by itself: with a tolerance of 10, a red of 200 matches 190
            // to 210.
            auto near = [&] (juce::Colour k, int tolerance)
            {
                return std::abs (c.getRed() - k.getRed()) <= tolerance && std::abs (c.getGreen() - k.getGreen()) <= tolerance
                       && std::abs (c.getBlue() - k.getBlue()) <= tolerance;
            };
            accent += near (palette.accent, 24) ? 1 : 0;
            background += near (palette.backgroundTop, 10) ? 1 : 0;
        }
    EXPECT_GT (accent, 300) << "the logo, the value arcs and the Auto button";
    EXPECT_GT (background, 100000) << "the window's background, about 800 x 696";
   #endif
}
