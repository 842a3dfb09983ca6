/*
 * Checks the editor's whole content against a FakeHost, in both directions. Towards the editor, a
 * test changes the host's fields, calls tick() and reads the controls and texts. Towards the host,
 * it fires a control's callback and reads what the fake recorded. SetUp stops the content's and
 * the lanes view's timers, so a snapshot arrives only through a tick or a handler that refreshes
 * by itself. The saved window size is the exception: it is tested with a real processor and
 * LiltEditor.
 */
#include "editor/EditorFixtures.h"
#include "editor/LiltEditor.h"
#include "editor/LiltEditorContent.h"
#include "plugin/LiltDefaults.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
using R = juce::Rectangle<int>;

class EditorContentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reset comes before the content is built, so that files saved by an earlier test
        // cannot affect it.
        parlotest::resetUserFiles();
        content = std::make_unique<LiltEditorContent> (host);
        content->stopTimer(); // the tests tick it by hand
        content->lanes.stopTimer();
    }

    void tick() { content->timerCallback(); }

    // Declared before the content, which refers to it. Members are destroyed in reverse order, so
    // the host outlives the content.
    editortest::FakeHost host;
    std::unique_ptr<LiltEditorContent> content;
};

// Expected geometry for one window size, in the content's coordinates. The sliders share one
// width, height and y, so a pitch, the distance between two left edges, stands in for four
// rectangles.
struct Layout
{
    int w, h;
    R theme, help, bypass, lanesArea, lanes, zoom, controls;
    int sliderWidth, sliderPitch, sliderY;
    R autoButton, bleedSwitch, bleedNote, summary;
};
} // namespace

TEST_F (EditorContentTest, LayoutAtTheDefaultSizeAndAtTheLimits)
{
    // The heights add up from the top: 58 px above the lanes panel, a 14 px gap, 214 px of
    // controls, 24 px of space and the 46 px strip. The lanes panel gets the rest, 696 - 356 =
    // 340, but no less than 200, which is why the 500 px case overruns. Across, the sliders span
    // the width less 96 px: at 800 the pitch is (704 - 150) / 3 = 184, rounded down, and at 560
    // each slider shrinks to 464 / 4 = 116 with no gap.
    const Layout layouts[] = {
        { 800, 696, R (748, 20, 28, 28), R (714, 20, 28, 28), R (0, 650, 800, 46), R (24, 58, 752, 340), R (40, 94, 720, 292),
          R (330, 66, 148, 22), R (24, 412, 752, 214), 150, 184, 442, R (664, 556, 88, 32), R (408, 556, 240, 30), R (408, 592, 240, 18),
          R (48, 552, 340, 62) },
        { 560, 560, R (508, 20, 28, 28), R (474, 20, 28, 28), R (0, 514, 560, 46), R (24, 58, 512, 204), R (40, 94, 480, 156),
          R (210, 66, 148, 22), R (24, 276, 512, 214), 116, 116, 306, R (424, 420, 88, 32), R (168, 420, 240, 30), R (168, 456, 240, 18),
          R (48, 416, 120, 62) },
        { 2400, 1600, R (2348, 20, 28, 28), R (2314, 20, 28, 28), R (0, 1554, 2400, 46), R (24, 58, 2352, 1244), R (40, 94, 2320, 1196),
          R (1130, 66, 148, 22), R (24, 1316, 2352, 214), 150, 718, 1346, R (2264, 1460, 88, 32), R (2008, 1460, 240, 30),
          R (2008, 1496, 240, 18), R (48, 1456, 1940, 62) },
        // A host that ignores the limits: the panels keep their heights and run past the bottom.
        { 800, 500, R (748, 20, 28, 28), R (714, 20, 28, 28), R (0, 454, 800, 46), R (24, 58, 752, 200), R (40, 94, 720, 152),
          R (330, 66, 148, 22), R (24, 272, 752, 214), 150, 184, 302, R (664, 416, 88, 32), R (408, 416, 240, 30), R (408, 452, 240, 18),
          R (48, 412, 340, 62) },
    };

    // The same content goes through all the sizes in turn, so this also shows that a layout
    // depends on the current size and not on the one before.
    for (const auto& l : layouts)
    {
        SCOPED_TRACE (juce::String (l.w) + " x " + juce::String (l.h));
        content->setSize (l.w, l.h);
        EXPECT_EQ (content->themeButton.getBounds(), l.theme);
        EXPECT_EQ (content->helpButton.getBounds(), l.help);
        EXPECT_EQ (content->bypassStrip.getBounds(), l.bypass);
        // The toggle's bounds are relative to the strip, so y stays 10 at every window height. Its
        // right edge keeps 108 - 84 = 24 px from the strip's.
        EXPECT_EQ (content->bypassStrip.bypassToggle.getBounds(), R (l.w - 108, 10, 84, 26));
        EXPECT_EQ (content->lanesArea, l.lanesArea);
        EXPECT_EQ (content->lanes.getBounds(), l.lanes);
        EXPECT_EQ (content->zoomButtons.getBounds(), l.zoom);
        EXPECT_EQ (content->controlsArea, l.controls);
        const auto sliders = content->sliders();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ (sliders[(size_t) i]->getBounds(), R (48 + i * l.sliderPitch, l.sliderY, l.sliderWidth, 92)) << "slider " << i;
        EXPECT_EQ (content->autoButton.getBounds(), l.autoButton);
        EXPECT_EQ (content->bleedSwitch.getBounds(), l.bleedSwitch);
        EXPECT_EQ (content->bleedNoteArea, l.bleedNote);
        EXPECT_EQ (content->summaryArea, l.summary);
    }
}

TEST_F (EditorContentTest, TheWindowReopensAtItsSavedSizeClampedToTheLimits)
{
    LiltProcessor processor;
    struct Case
    {
        // No value means that nothing was saved, and the editor then opens at its default size.
        std::optional<juce::Point<int>> saved;
        juce::Point<int> opens;
    };
    // Width and height are clamped separately: 300 x 700 is only widened to 560, while 9000 x -5
    // is corrected on both axes.
    const Case cases[] = {
        { std::nullopt, { 800, 696 } },
        { juce::Point<int> (300, 700), { 560, 700 } },
        { juce::Point<int> (900, 5000), { 900, 1600 } },
        { juce::Point<int> (9000, -5), { 2400, 560 } },
    };
    for (const auto& c : cases)
    {
        // The editor of the previous round saved its own size when it was destroyed. Without this
        // reset that size would still be on file for the next case.
        parlotest::resetUserFiles();
        if (c.saved)
            liltdefaults::saveSize (*c.saved);
        LiltEditor editor (processor);
        EXPECT_EQ (editor.getWidth(), c.opens.x);
        EXPECT_EQ (editor.getHeight(), c.opens.y);
        EXPECT_EQ (editor.content.getBounds(), editor.getLocalBounds());
    }

    {
        // The inner scope matters, because the size is written when the editor is destroyed. It
        // can only be read back after the closing brace.
        LiltEditor editor (processor);
        editor.setSize (1000, 800);
    }
    EXPECT_EQ (liltdefaults::loadSize ({ 0, 0 }), juce::Point<int> (1000, 800)) << "closing saves the size";
}

TEST_F (EditorContentTest, SlidersShowTheirValuesAndReturnToTheirDefaults)
{
    struct Case
    {
        juce::Slider* slider;
        double min, max, defaultValue;
        const char* defaultText;
        double other;
        const char* otherText;
    };
    // The other values are chosen to test the text both ways: a half step, a time in whole
    // milliseconds, the top of a negative range, and a value whose plus sign must survive parsing.
    const Case cases[] = {
        { &content->turnDownSlider, 3.0, 24.0, 10.0, "10.0 dB", 3.5, "3.5 dB" },
        { &content->fadeTimeSlider, 100.0, 2000.0, 700.0, "700 ms", 1234.0, "1234 ms" },
        { &content->betweenTalkersSlider, -24.0, 0.0, -6.0, "-6.0 dB", 0.0, "0.0 dB" },
        { &content->speechStartsAtSlider, 4.0, 24.0, 10.0, "+10.0 dB", 23.5, "+23.5 dB" },
    };
    for (const auto& c : cases)
    {
        auto& s = *c.slider;
        SCOPED_TRACE (c.defaultText);
        EXPECT_EQ (s.getMinimum(), c.min);
        EXPECT_EQ (s.getMaximum(), c.max);
        // No test data has been set, so this also ties the slider's starting value to the default
        // in lilt::Settings.
        EXPECT_EQ (s.getValue(), c.defaultValue);
        EXPECT_EQ (s.getTextFromValue (s.getValue()), c.defaultText);
        EXPECT_EQ (s.getTextFromValue (c.other), c.otherText);
        EXPECT_EQ (s.getValueFromText (c.otherText), c.other) << "typed back into the text box";
        EXPECT_TRUE (s.isDoubleClickReturnEnabled());
        EXPECT_EQ (s.getDoubleClickReturnValue(), c.defaultValue);
        EXPECT_EQ (s.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_TRUE (s.isTextBoxEditable());
    }
    EXPECT_TRUE (host.pushed.empty()) << "setting up the sliders sends nothing";
    // A skew of 0.5 gives short times more of the travel. Halfway round, the value is 100 + 1900 *
    // 0.25 = 575 ms instead of 1050 ms.
    EXPECT_EQ (content->fadeTimeSlider.getSkewFactor(), 0.5);
    // At one decimal, -0.01 rounds to zero but would keep its minus sign in plain formatting.
    EXPECT_EQ (content->betweenTalkersSlider.getTextFromValue (-0.01), "0.0 dB") << "never -0.0";
}

TEST_F (EditorContentTest, ASliderOrTheBleedSwitchHandsTheHostEverySettingKeepingTheFixedOnes)
{
    // Set after the content was built and with no tick to follow. The attack and hold expected
    // below can therefore only come from the host's settings as they stand when the slider moves.
    host.settings.attack = 123.0f;
    host.settings.hold = 321.0f;
    host.settings.amount = 0.5f;

    // The synchronous notification runs the slider's handler before setValue returns, so the
    // pushed settings can be checked right away.
    content->turnDownSlider.setValue (15.0, juce::sendNotificationSync);
    // This has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_EQ (host.pushed.size(), 1u);
    auto s = host.pushed.back();
    // The amount is not carried over like attack and hold: the host had 0.5, and any change made
    // here sends 1.
    EXPECT_EQ (s.amount, 1.0f);
    EXPECT_EQ (s.range2, 15.0f);
    EXPECT_EQ (s.idle2, -6.0f);
    EXPECT_EQ (s.threshold, 10.0f);
    EXPECT_EQ (s.release2, 700.0f);
    EXPECT_FALSE (s.bleedOn);
    EXPECT_EQ (s.attack, 123.0f);
    EXPECT_EQ (s.hold, 321.0f);

    content->fadeTimeSlider.setValue (1500.0, juce::sendNotificationSync);
    content->betweenTalkersSlider.setValue (-12.0, juce::sendNotificationSync);
    content->speechStartsAtSlider.setValue (14.5, juce::sendNotificationSync);
    content->bleedSwitch.userPicked (1);
    // One push from the first slider plus one for each of the four changes above. A control that
    // notified twice would show up here.
    ASSERT_EQ (host.pushed.size(), 5u);
    // The last push still holds the values of the earlier changes, so each change adds to the
    // settings and does not reset the others.
    s = host.pushed.back();
    EXPECT_EQ (s.range2, 15.0f);
    EXPECT_EQ (s.release2, 1500.0f);
    EXPECT_EQ (s.idle2, -12.0f);
    EXPECT_EQ (s.threshold, 14.5f);
    EXPECT_TRUE (s.bleedOn);
}

TEST_F (EditorContentTest, TheSnapshotsSettingsReachTheControlsWithoutBeingSentBack)
{
    host.settings.range2 = 18.0f;
    host.settings.release2 = 250.0f;
    host.settings.idle2 = 0.0f;
    host.settings.threshold = 6.0f;
    host.settings.bleedOn = true;
    // FakeHost::getDisplay() copies host.settings into the snapshot, so setting the fields above
    // is enough for the tick to deliver them.
    tick();
    EXPECT_EQ (content->turnDownSlider.getValue(), 18.0);
    EXPECT_EQ (content->fadeTimeSlider.getValue(), 250.0);
    EXPECT_EQ (content->betweenTalkersSlider.getValue(), 0.0);
    EXPECT_EQ (content->speechStartsAtSlider.getValue(), 6.0);
    EXPECT_EQ (content->bleedSwitch.selected, 1);
    // The controls must take the snapshot without notifying. Otherwise every change made by the
    // host would come back to it as an edit by the user.
    EXPECT_TRUE (host.pushed.empty());
}

TEST_F (EditorContentTest, PanelHeaderSaysHowManyMicsAndHowManyAreRead)
{
    struct Case
    {
        bool bound;
        int tracks, ready;
        const char* header;
        const char* status;
    };
    // The status counts progress until every track is read. After that it stays empty, except with
    // a single mic, where there is no other mic to turn down and the user is told to add more. The
    // header switches to the plural from two mics on.
    const Case cases[] = {
        { false, 0, 0, "NO MICS YET", "" },
        { true, 0, 0, "NO MICS YET", "" },
        { true, 1, 0, "1 MIC", "reading 0 of 1..." },
        { true, 1, 1, "1 MIC", "put Parlo on every mic's track" },
        { true, 3, 2, "3 MICS", "reading 2 of 3..." },
        { true, 3, 3, "3 MICS", "" },
    };
    for (const auto& c : cases)
    {
        host.bound = c.bound;
        host.display.trackCount = c.tracks;
        host.display.readyTrackCount = c.ready;
        tick();
        EXPECT_EQ (content->headerText(), c.header);
        EXPECT_EQ (content->statusText(), c.status);
    }
}

TEST_F (EditorContentTest, SummaryAndBleedNoteSayWhatTheSettingsDoAndWhatWasFound)
{
    struct Case
    {
        float range2, idle2;
        const char* summary;
    };
    // Levels are rounded to whole decibels, 12.4 to 12 and 9.6 to 10. The sentence about pauses
    // depends on the rounded value too: -0.4 becomes 0 and the sentence is left out. An idle level
    // of -6 is written as "down 6 dB", without its sign.
    const Case cases[] = {
        { 10.0f, 0.0f, "When someone speaks, the other mics go down 10 dB." },
        { 12.4f, -0.4f, "When someone speaks, the other mics go down 12 dB." },
        { 9.6f, -6.0f, "When someone speaks, the other mics go down 10 dB. In pauses, the mic of the last speaker stays open and the others go down 6 dB." },
    };
    for (const auto& c : cases)
    {
        host.settings.range2 = c.range2;
        host.settings.idle2 = c.idle2;
        tick();
        EXPECT_EQ (content->summaryText(), c.summary);
    }

    // Two tracks but no lilts: nothing has been measured yet, so the note must not claim that
    // there is no bleed.
    host.display.trackCount = 2;
    tick();
    EXPECT_EQ (content->bleedNoteText(), "") << "no lilts yet";

    host.display.lilts = editortest::makeLilts (10.0, 2);
    tick();
    EXPECT_EQ (content->bleedNoteText(), "no bleed found between these mics");

    // The note spells out the first link, with -18.4 rounded to -18, and only counts the others:
    // two links give "+1 more". With a single link the suffix disappears.
    host.display.bleedLinks = { { "Anna", "Ben", -18.4f, 1.0f, 0.5f }, { "Ben", "Anna", -20.0f, 1.0f, 0.5f } };
    tick();
    EXPECT_EQ (content->bleedNoteText(), "Anna in Ben: -18 dB   +1 more");
    host.display.bleedLinks.pop_back();
    tick();
    EXPECT_EQ (content->bleedNoteText(), "Anna in Ben: -18 dB");

    // The lilts from above are still in place, so the empty note comes from the track count alone.
    host.display.bleedLinks.clear();
    host.display.trackCount = 1;
    tick();
    EXPECT_EQ (content->bleedNoteText(), "") << "one mic: nothing to say about bleed";

    // The track count is back at two, which leaves the missing binding as the reason for the empty
    // note.
    host.bound = false;
    host.display.trackCount = 2;
    tick();
    EXPECT_EQ (content->bleedNoteText(), "");
}

TEST_F (EditorContentTest, AutoShowsItsMessageInPlaceOfTheSummaryUnlessItIsEmpty)
{
    // Building the content may already have taken snapshots, so only the difference is compared.
    const int displaysBefore = host.displaysTaken;
    // The host's text is still empty here, so the click must leave the usual summary in place.
    content->autoButton.onClick();
    EXPECT_EQ (host.autoCalls, 1);
    EXPECT_EQ (content->summaryText(), "When someone speaks, the other mics go down 10 dB. In pauses, the mic of the last speaker stays open and the others go down 6 dB.");

    host.autoText = "Turn down others: 14 dB (the mics leak 11 dB into each other).";
    // Stands in for the host changing its own settings during autoSettings(). The fake only
    // returns the text.
    host.settings.range2 = 14.0f;
    content->autoButton.onClick();
    EXPECT_EQ (content->summaryText(), juce::String (host.autoText));
    EXPECT_EQ (content->turnDownSlider.getValue(), 14.0) << "the new settings show at once";
    // Each of the two clicks takes exactly one new snapshot, and no tick is needed.
    EXPECT_EQ (host.displaysTaken, displaysBefore + 2);
    // Auto's changes are made by the host, so the editor must show them without pushing settings
    // of its own.
    EXPECT_TRUE (host.pushed.empty());
}

TEST_F (EditorContentTest, BypassAndThemeFollowTheHostWithinATick)
{
    auto& toggle = content->bypassStrip.bypassToggle;
    host.bypassed = true;
    tick();
    EXPECT_TRUE (toggle.getToggleState());
    EXPECT_TRUE (host.bypassCalls.empty()) << "host automation is not sent back";

    toggle.setToggleState (false, juce::dontSendNotification); // a click flips the state first
    toggle.onClick();
    // Exactly one entry: the click sent the new state once, and the tick before it sent nothing.
    EXPECT_EQ (host.bypassCalls, std::vector<bool> { false });

    host.dark = true;
    tick();
    EXPECT_TRUE (content->lookAndFeel.dark);
    EXPECT_EQ (content->lookAndFeel.palette, FamilyPalette::dark());
    // The lanes view uses the content's look and feel, so a new palette reaches it without a
    // separate call.
    EXPECT_EQ (&content->lanes.getLookAndFeel(), &content->lookAndFeel);

    // The click only tells the host. The colours follow from the host's state at the next tick,
    // the same path a change of theme from elsewhere takes.
    content->themeButton.onClick();
    EXPECT_FALSE (host.dark);
    EXPECT_EQ (host.darkModeCalls, 1);
    EXPECT_TRUE (content->lookAndFeel.dark) << "the window changes with the next tick";
    tick();
    EXPECT_FALSE (content->lookAndFeel.dark);
}

TEST_F (EditorContentTest, AHeldSliderGivesTheLanesViewItsHintEvenFromItsTextBox)
{
    struct Case
    {
        juce::Component* held;
        // Selects what the lanes view illustrates. Turn down and speech start share kind 1, and 0
        // means no hint.
        int kind;
        const char* text;
    };
    // The first case holds a child of the slider, so the slider has to be found through its
    // parent. The button and the null pointer come after the sliders on purpose: each must clear
    // the hint the fourth case left behind.
    const Case cases[] = {
        { content->turnDownSlider.getChildComponent (0), 1, "TURN DOWN OTHERS  10.0 dB" },
        { &content->fadeTimeSlider, 2, "FADE TIME  700 ms" },
        { &content->betweenTalkersSlider, 3, "BETWEEN TALKERS  -6.0 dB" },
        { &content->speechStartsAtSlider, 1, "SPEECH STARTS AT  +10.0 dB" },
        { &content->autoButton, 0, "" },
        { nullptr, 0, "" },
    };
    for (const auto& c : cases)
    {
        // Sets the held component directly in place of a real mouse press.
        content->holdTracker.held = c.held;
        tick();
        EXPECT_EQ (content->lanes.hintKind, c.kind);
        EXPECT_EQ (content->lanes.hintText, c.text);
    }
}

TEST_F (EditorContentTest, TheZoomStripFollowsWhatTheLanesViewCanDo)
{
    using E = std::array<bool, 4>;
    tick();
    // The second flag is zooming in and the fourth is follow. The first and third come on together
    // once the view is shorter than the timeline.
    EXPECT_EQ (content->zoomButtons.enabled, (E { false, false, false, false })) << "no lilts";

    // A one-second timeline is already shorter than the closest zoom of two seconds, so neither
    // direction has room.
    host.display.lilts = editortest::makeLilts (1.0, 2);
    tick();
    EXPECT_EQ (content->zoomButtons.enabled, (E { false, false, false, true })) << "a one-second timeline";

    host.display.lilts = editortest::makeLilts (10.0, 2);
    tick();
    EXPECT_EQ (content->zoomButtons.enabled, (E { false, true, false, true }));
    content->zoomButtons.onZoomIn();
    tick();
    EXPECT_EQ (content->zoomButtons.enabled, (E { true, true, true, true }));
    // The first press left 10 / 1.6 = 6.25 s. The next ones give about 3.9 and 2.4, then stop at
    // 2, so the last two change nothing.
    for (int i = 0; i < 5; ++i)
        content->zoomButtons.onZoomIn();
    tick();
    EXPECT_EQ (content->zoomButtons.enabled, (E { true, false, true, true })) << "zoomed in to two seconds";

    EXPECT_TRUE (content->zoomButtons.followOn);
    // The press changes the lanes view at once, but the strip shows it only after the tick.
    content->zoomButtons.onFollow();
    tick();
    EXPECT_FALSE (content->zoomButtons.followOn);

    content->zoomButtons.onFit();
    EXPECT_DOUBLE_EQ (content->lanes.viewLength, 10.0);
}

TEST_F (EditorContentTest, NoButtonInTheWindowTakesKeyboardFocus)
{
    // A std::function, because the lambda has to call itself by name.
    std::function<void (juce::Component&)> check = [&] (juce::Component& c)
    {
        for (auto* child : c.getChildren())
        {
            if (auto* b = dynamic_cast<juce::Button*> (child))
            {
                EXPECT_FALSE (b->getWantsKeyboardFocus()) << b->getName();
                EXPECT_FALSE (b->getMouseClickGrabsKeyboardFocus()) << b->getName();
            }
            // getChildren() returns direct children only. Without this call a nested button, such
            // as the toggle in the bypass strip, would go unchecked.
            check (*child);
        }
    };
    check (*content);
}
