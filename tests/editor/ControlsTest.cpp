/*
 * Tests the editor's small controls without a window: the two-way switch, the zoom strip, the help
 * button and the bypass strip. Clicks are simulated by calling the mouse handlers or the click
 * callback directly, and the outcome is read from callbacks and public fields. Looks are checked
 * by drawing a control into an image and counting the pixels near a palette colour, so the areas
 * used depend on the sizes set at the top of each test. The fixture puts the saved files and the
 * help flag back first, since both outlast a single test.
 */
#include "editor/EditorFixtures.h"
#include "family/HelpButton.h"
#include "editor/SegmentedSwitch.h"
#include "editor/ZoomButtons.h"
#include "family/BypassStrip.h"
#include "family/FamilyLookAndFeel.h"
#include "family/FamilyPreferences.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
class EditorControlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The files are reset before the flag is looked at. A flag still off is then switched on,
        // which the help button test needs at its start.
        parlotest::resetUserFiles();
        if (! family::helpOn()) // the flag a test before may have left, for up to half a second
            family::switchHelp();
    }
};

/** The component drawn over the light background, as it sits in the window. */
juce::Image onBackground (juce::Component& c)
{
    // The image takes the component's size, so setSize must come first, and pixel positions equal
    // the component's own coordinates.
    juce::Image image (juce::Image::RGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (FamilyPalette::light().backgroundTop);
    // Passing true ignores an alpha set on the component as a whole, so any fading measured later
    // comes from its painting.
    c.paintEntireComponent (g, true);
    return image;
}

/** The largest distance of any pixel in area from the background. */
int strongest (const juce::Image& image, juce::Rectangle<int> area)
{
    // The distance is the largest difference in a single colour channel, 0 to 255. The area has to
    // lie inside the image, as pixels outside it read as transparent black and would count as a
    // strong mark.
    const auto bg = FamilyPalette::light().backgroundTop;
    int best = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            best = std::max ({ best, std::abs (c.getRed() - bg.getRed()), std::abs (c.getGreen() - bg.getGreen()), std::abs (c.getBlue() - bg.getBlue()) });
        }
    return best;
}
} // namespace

TEST_F (EditorControlsTest, TheSwitchPicksTheSegmentUnderAReleaseInsideIt)
{
    SegmentedSwitch s ({ "Keep bleed", "Remove bleed" });
    s.setSize (240, 30);
    std::vector<int> picks;
    s.onPick = [&] (int i) { picks.push_back (i); };

    // Each segment is 120 wide, so 119 and 120 fall on either side of the border. Positions off
    // the ends are clamped to the nearest segment.
    EXPECT_EQ (s.segmentAt (119), 0);
    EXPECT_EQ (s.segmentAt (120), 1);
    EXPECT_EQ (s.segmentAt (-20), 0);
    EXPECT_EQ (s.segmentAt (900), 1);

    // Because segmentAt clamps, x = 250 would map to segment 1; the release has to be checked
    // against the bounds first. The second release is at y = 30, one row below a control 30 high.
    s.mouseUp (editortest::mouseAt (s, { 250.0f, 10.0f }));
    s.mouseUp (editortest::mouseAt (s, { 130.0f, 30.0f }));
    EXPECT_TRUE (picks.empty()) << "released outside: nothing picked";

    s.mouseUp (editortest::mouseAt (s, { 130.0f, 10.0f }));
    EXPECT_EQ (picks, std::vector<int> { 1 });
    EXPECT_EQ (s.selected, 1);

    s.selected = 0; // the owner setting it is no pick
    EXPECT_EQ (picks.size(), 1u);

    s.userPicked (7);
    EXPECT_EQ (s.selected, 1) << "clamped";

    s.mouseMove (editortest::mouseAt (s, { 10.0f, 10.0f }));
    EXPECT_EQ (s.hovered, 0);
    s.mouseExit (editortest::mouseAt (s, { -10.0f, 10.0f }));
    EXPECT_EQ (s.hovered, -1);
}

TEST_F (EditorControlsTest, TheZoomStripIgnoresGapsAndDisabledButtons)
{
    // The buttons are 30, 30, 40 and 30 wide with gaps of 6, which adds up to the strip's 148.
    // Each start is inclusive and each end exclusive: 29 is still button 0, 30 is not.
    const std::pair<int, int> hits[] = { { 0, 0 },   { 29, 0 },   { 30, -1 }, { 32, -1 }, { 36, 1 },  { 65, 1 },  { 66, -1 },
                                         { 72, 2 },  { 111, 2 },  { 112, -1 }, { 118, 3 }, { 147, 3 }, { 148, -1 }, { -1, -1 } };
    for (const auto& [x, button] : hits)
        EXPECT_EQ (ZoomButtons::buttonAt (x), button) << "x = " << x;

    ZoomButtons z;
    z.setSize (148, 22);
    std::vector<int> calls;
    z.onZoomOut = [&] { calls.push_back (0); };
    z.onZoomIn = [&] { calls.push_back (1); };
    z.onFit = [&] { calls.push_back (2); };
    z.onFollow = [&] { calls.push_back (3); };

    // The first release lands in the gap after button 0, the second on button 1 just after it was
    // disabled.
    z.mouseUp (editortest::mouseAt (z, { 32.0f, 11.0f }));
    z.enabled[1] = false;
    z.mouseUp (editortest::mouseAt (z, { 40.0f, 11.0f }));
    EXPECT_TRUE (calls.empty());

    for (const float x : { 5.0f, 80.0f, 130.0f })
        z.mouseUp (editortest::mouseAt (z, { x, 60.0f })); // whatever the height
    // Button 1 is missing because it was not clicked in this loop; 5, 80 and 130 fall on buttons
    // 0, 2 and 3.
    EXPECT_EQ (calls, (std::vector<int> { 0, 2, 3 }));
}

TEST_F (EditorControlsTest, TheFollowPillIsOrangeWhenOnAndDisabledLabelsFade)
{
    ZoomButtons z;
    z.setSize (148, 22);
    const auto palette = FamilyPalette::light();
    const juce::Rectangle<int> followEdge (121, 4, 4, 14); // inside the pill, off the icon
    const juce::Rectangle<int> plusLabel (36, 0, 30, 22);

    auto lit = onBackground (z);
    // The edge area is 4 by 14, or 56 pixels, so more than 40 leaves room for the pill's rounded
    // corners. The checks for no orange use a wider tolerance of 40, which makes them stricter.
    EXPECT_GT (editortest::countNear (lit, followEdge, palette.accent, 20), 40);
    EXPECT_GT (editortest::countNear (lit, { 128, 4, 12, 14 }, palette.onAccent, 30), 8) << "the icon in onAccent";
    const int enabledLabel = strongest (lit, plusLabel);

    z.followOn = false;
    EXPECT_EQ (editortest::countNear (onBackground (z), followEdge, palette.accent, 40), 0);

    z.followOn = true;
    z.enabled = { false, false, false, false };
    const auto off = onBackground (z);
    EXPECT_EQ (editortest::countNear (off, followEdge, palette.accent, 40), 0) << "a disabled follow pill is not lit";
    const int disabledLabel = strongest (off, plusLabel);
    // The bounds of 30 and 50 % bracket the expected 40 %. With an enabled strength of 200, the
    // disabled one must lie between 60 and 100. Multiplying before dividing keeps the integer
    // maths from dropping to zero.
    EXPECT_GT (disabledLabel, enabledLabel * 3 / 10);
    EXPECT_LT (disabledLabel, enabledLabel * 5 / 10) << "labels at 40 % when disabled";
}

TEST_F (EditorControlsTest, TheHelpButtonShowsTheFlagAtOnceAndTwoClicksRestoreIt)
{
    HelpButton button;
    button.setSize (28, 28);
    const auto palette = FamilyPalette::light();
    const juce::Rectangle<int> disc (7, 7, 14, 14);
    // Each call draws the button afresh, so the count shows the flag as it is at that moment.
    auto orange = [&] { return editortest::countNear (onBackground (button), disc, palette.accent, 20); };

    ASSERT_TRUE (family::helpOn());
    EXPECT_GT (orange(), 80) << "help on: an orange disc";

    button.onClick();
    EXPECT_FALSE (family::helpOn());
    EXPECT_EQ (orange(), 0) << "help off: an outlined mark";
    EXPECT_GT (editortest::countNear (onBackground (button), { 5, 5, 18, 18 }, palette.textSoft, 30), 20);
    // The fallback is true, so false can only come from a value that the click has saved.
    EXPECT_FALSE (family::openPreferences (family::helpSettingsOptions())->getBoolValue ("help", true)) << "saved for the family";

    button.onClick();
    EXPECT_TRUE (family::helpOn());
    EXPECT_GT (orange(), 80);
}

TEST_F (EditorControlsTest, BypassOnIsARedPillWithItsTextOnTop)
{
    family::BypassStrip strip;
    strip.setSize (800, 46);
    auto& toggle = strip.bypassToggle;
    // The right edge is at 776, 24 from the strip's end, and 10 above and below centres the 26
    // high toggle in 46.
    EXPECT_EQ (toggle.getBounds(), juce::Rectangle<int> (692, 10, 84, 26));
    EXPECT_EQ (toggle.getButtonText(), "Bypass");
    const auto palette = FamilyPalette::light();

    auto image = editortest::render (strip);
    EXPECT_EQ (editortest::countNear (image, toggle.getBounds(), palette.warning, 30), 0);
    // The area has 12000 pixels and the count must exceed 11990, so at most 9 may differ from the
    // background colour.
    EXPECT_GT (editortest::countNear (image, { 0, 20, 600, 20 }, palette.backgroundBottom, 2), 600 * 20 - 10);

    // No listener is told, so the red pill has to follow from the toggle state alone.
    toggle.setToggleState (true, juce::dontSendNotification);
    image = editortest::render (strip);
    EXPECT_GT (editortest::countNear (image, toggle.getBounds(), palette.warning, 20), 84 * 26 / 2);
    // Trimming 20 from each side and 6 from top and bottom leaves 44 by 14 in the middle, away
    // from the pill's edge, so light pixels there belong to the text.
    EXPECT_GT (editortest::countNear (image, toggle.getBounds().reduced (20, 6), palette.onAccent, 30), 20) << "the text";
}
