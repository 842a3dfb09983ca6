// Pop-up help and the help text audit.

#include "editor/EditorFixtures.h"
#include "editor/LiltEditorContent.h"
#include "family/FamilyPreferences.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// The help switch outlives a single test and family::switchHelp() can only flip it, so the fixture
// checks the state before switching, both before and after each test.
class EditorHelpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parlotest::resetUserFiles();
        if (! family::helpOn())
            family::switchHelp();
    }

    void TearDown() override
    {
        // The environment belongs to the whole process. Left set, the variable would start the
        // audit in later tests.
        unsetenv ("BA_TIPS");
        if (! family::helpOn())
            family::switchHelp();
    }

    editortest::FakeHost host;
};

// Dropping empty lines lets the audit test index and count only lines that carry text.
juce::StringArray linesOf (const std::string& text)
{
    juce::StringArray lines;
    lines.addLines (juce::String::fromUTF8 (text.c_str()));
    lines.removeEmptyStrings();
    return lines;
}
} // namespace

TEST_F (EditorHelpTest, WithHelpOffOnlyTheHelpButtonExplainsItself)
{
    LiltEditorContent content (host);
    using Window = family::HelpTooltipWindow;
    EXPECT_TRUE (Window::tipsAllowedFor (content.turnDownSlider));

    // Calls the handler directly, so the new state can be checked on the next line without waiting
    // for a message to be delivered.
    content.helpButton.onClick();
    EXPECT_FALSE (family::helpOn()) << "switched at once";
    EXPECT_FALSE (Window::tipsAllowedFor (content.turnDownSlider));
    EXPECT_FALSE (Window::tipsAllowedFor (content.lanes));
    EXPECT_TRUE (Window::tipsAllowedFor (content.helpButton));
    EXPECT_EQ (content.tooltipWindow.getTipFor (content.turnDownSlider), "");
    EXPECT_EQ (content.helpButton.getTooltip(), "Pop-up help: on or off");

    content.helpButton.onClick();
    EXPECT_TRUE (Window::tipsAllowedFor (content.turnDownSlider));
}

TEST_F (EditorHelpTest, TheAuditRunsOnlyWhenAskedFor)
{
    {
        // This content is built and destroyed before the variable is set, so it shows the default.
        // The second one shows that the variable is already honoured when construction ends.
        LiltEditorContent content (host);
        EXPECT_FALSE (content.tooltipWindow.auditor.isTimerRunning());
    }
    setenv ("BA_TIPS", "", 1);
    LiltEditorContent content (host);
    EXPECT_TRUE (content.tooltipWindow.auditor.isTimerRunning()) << "set to anything, even nothing";
    EXPECT_EQ (content.tooltipWindow.auditor.getTimerInterval(), 120);
}

TEST_F (EditorHelpTest, TheAuditListsEveryControlWithItsPlaceAndHelpText)
{
    setenv ("BA_TIPS", "1", 1);
    LiltEditorContent content (host);
    content.stopTimer();
    // Strips one control of its help, so that the audit has a gap to report. Its row below must
    // end in NO HELP TEXT.
    content.autoButton.setTooltip ({});

    testing::internal::CaptureStdout();
    // The audit prints when its timer fires, so calling the callback between the start and end of
    // the capture collects the whole listing without the 120 ms wait.
    content.tooltipWindow.auditor.timerCallback();
    const auto lines = linesOf (testing::internal::GetCapturedStdout());
    EXPECT_FALSE (content.tooltipWindow.auditor.isTimerRunning()) << "once";

    ASSERT_GE (lines.size(), 11);
    EXPECT_EQ (lines[0], "--- help text audit of LiltEditorContent (800x696)");

    // Returns the first line with this prefix, or an empty string, which then fails the
    // expectation. Leading spaces count, so a nested control is found only with its indentation.
    auto lineOf = [&] (const juce::String& start)
    {
        for (const auto& line : lines)
            if (line.startsWith (start))
                return line;
        return juce::String();
    };
    // Rebuilds the fixed part of an audit line, padding included. Type names are filled up to 28
    // characters and x and y to 4, so a control at 40, 94 reads "  40,  94". A control that moves
    // or changes size no longer matches its prefix.
    auto row = [] (const char* type, int x, int y, int w, int h, const char* text)
    {
        char buffer[200];
        std::snprintf (buffer, sizeof buffer, "%-28s %4d,%4d  %dx%d  [%s]  ", type, x, y, w, h, text);
        return juce::String (buffer);
    };

    EXPECT_TRUE (lineOf (row ("LiltLanesView", 40, 94, 720, 292, "")).endsWith ("a lead mic wins."));
    EXPECT_TRUE (lineOf (row ("ZoomButtons", 330, 66, 148, 22, "")).endsWith ("follow the playhead."));
    EXPECT_TRUE (lineOf (row ("juce::Slider", 48, 442, 150, 92, "")).endsWith ("keeps the room sounding natural."));
    EXPECT_TRUE (lineOf (row ("juce::Slider", 232, 442, 150, 92, "")).endsWith ("shorter is tighter."));
    EXPECT_TRUE (lineOf (row ("juce::Slider", 416, 442, 150, 92, "")).endsWith ("alone in the pauses."));
    EXPECT_TRUE (lineOf (row ("juce::Slider", 600, 442, 150, 92, "")).endsWith ("opening mics."));
    EXPECT_EQ (lineOf (row ("juce::TextButton", 664, 556, 88, 32, "Auto")), row ("juce::TextButton", 664, 556, 88, 32, "Auto") + "NO HELP TEXT");
    EXPECT_TRUE (lineOf (row ("SegmentedSwitch", 408, 556, 240, 30, "")).endsWith ("already reduces most of the phasing."));
    EXPECT_EQ (lineOf (row ("ThemeButton", 748, 20, 28, 28, "theme")), row ("ThemeButton", 748, 20, 28, 28, "theme") + "Switch light / dark");
    EXPECT_EQ (lineOf (row ("HelpButton", 714, 20, 28, 28, "help")), row ("HelpButton", 714, 20, 28, 28, "help") + "Pop-up help: on or off");
    // The position is relative to the strip: in a window 800 wide the toggle starts at 800 - 108 =
    // 692.
    EXPECT_TRUE (lineOf ("  " + row ("family::BypassToggle", 692, 10, 84, 26, "Bypass")).endsWith ("does the same."))
        << "one level deeper, inside the bypass strip";

    // One heading and the eleven controls checked above make 12.
    EXPECT_EQ (lines.size(), 12) << "nothing else: no slider text boxes, no hidden tooltip window, no strip\n"
                                 << lines.joinIntoString ("\n");
}
