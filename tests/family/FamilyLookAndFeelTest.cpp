/*
 * These tests pin down how the family look and feel sets its colours, draws sliders and buttons,
 * and picks its font. The drawing tests render a component, or call the look and feel's drawing
 * method directly, into an image and then count or read pixels, because the results have no other
 * observable form. Expected colours come partly from the palette under test and partly from
 * literal values, so a changed palette entry can fail here as well. Each look and feel is a local
 * that components only refer to, so it is detached before the test ends.
 */
#include "editor/EditorFixtures.h"
#include "family/FamilyLookAndFeel.h"

#include <gtest/gtest.h>

TEST (EditorLookAndFeelTest, DarkThenLightRestoresTheLightPaletteAndColourIds)
{
    // Going dark first matters: if the way back changed only the palette, the text box colour
    // would still be 0xFF958E83 instead of 0xFF8F897E and the loop would catch it.
    FamilyLookAndFeel lnf;
    lnf.setDark (true);
    EXPECT_EQ (lnf.palette, FamilyPalette::dark());
    EXPECT_EQ (lnf.findColour (juce::Slider::textBoxTextColourId), juce::Colour (0xFF958E83));
    lnf.setDark (false);

    EXPECT_FALSE (lnf.dark);
    EXPECT_EQ (lnf.palette, FamilyPalette::light());
    const std::pair<int, juce::Colour> ids[] = {
        { juce::Slider::textBoxTextColourId, juce::Colour (0xFF8F897E) },
        { juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack },
        { juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack },
        { juce::Slider::textBoxHighlightColourId, juce::Colour (0x40EF7D2D) },
        { juce::Label::textColourId, juce::Colour (0xFF8F897E) },
        { juce::TextEditor::textColourId, juce::Colour (0xFF26231E) },
        { juce::TextEditor::backgroundColourId, juce::Colour (0xFFE6E0D4) },
        { juce::TextEditor::highlightColourId, juce::Colour (0x4CEF7D2D) },
        { juce::CaretComponent::caretColourId, juce::Colour (0xFFEF7D2D) },
    };
    // The id is printed in hex on failure, since the loop gives no other sign of which entry
    // differs.
    for (const auto& [id, colour] : ids)
        EXPECT_EQ (lnf.findColour (id), colour) << std::hex << id;
}

TEST (EditorLookAndFeelTest, ComponentsOutsideTheFamilyUseTheLightPalette)
{
    juce::Component plain;
    EXPECT_EQ (familyPalette (plain), FamilyPalette::light());

    FamilyLookAndFeel lnf;
    lnf.setDark (true);
    juce::Component parent, child;
    // addChildComponent leaves the child invisible, which does not matter here: JUCE looks up the
    // parent chain for a look and feel whether or not a component is shown.
    parent.addChildComponent (child);
    parent.setLookAndFeel (&lnf);
    EXPECT_EQ (familyPalette (child), FamilyPalette::dark()) << "inherited from the parent";
    parent.setLookAndFeel (nullptr);
}

TEST (EditorLookAndFeelTest, ARotarySliderAtItsMinimumDrawsOnlyItsThumb)
{
    FamilyLookAndFeel lnf;
    juce::Slider slider (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    slider.setLookAndFeel (&lnf);
    slider.setRange (0.0, 1.0);
    slider.setBounds (0, 0, 100, 100);
    const auto accent = lnf.palette.accent;

    slider.setValue (0.0);
    auto image = editortest::render (slider);
    const int atMinimum = editortest::countNear (image, image.getBounds(), accent, 30);
    EXPECT_LT (atMinimum, 30) << "no value arc, only the dot";

    // The dot at 1.2 pi from twelve o'clock (lower left), on the arc of radius 44 - 2 about the centre.
    const float a = 1.2f * juce::MathConstants<float>::pi;
    // Worked through, sin (1.2 pi) is about -0.588 and cos about -0.809, so the dot is centred
    // near x = 50 - 24.7 = 25 and y = 50 + 34 = 84. All 9 pixels of the 3 by 3 square there must
    // have the accent colour.
    const juce::Point<int> dot (juce::roundToInt (50.0f + 42.0f * std::sin (a)), juce::roundToInt (50.0f - 42.0f * std::cos (a)));
    EXPECT_EQ (editortest::countNear (image, { dot.x - 1, dot.y - 1, 3, 3 }, accent, 30), 9);

    slider.setValue (1.0);
    image = editortest::render (slider);
    EXPECT_GT (editortest::countNear (image, image.getBounds(), accent, 30), 400) << "the whole arc";

    // A range around zero draws its arc from zero: at zero there is none.
    slider.setRange (-1.0, 1.0);
    slider.setValue (0.0);
    // Only the bounds of the earlier image are used here; they still fit because the slider has
    // kept its size.
    EXPECT_LT (editortest::countNear (editortest::render (slider), image.getBounds(), accent, 30), 30);
    slider.setLookAndFeel (nullptr);
}

TEST (EditorLookAndFeelTest, ButtonsArePillsThatLightenWhenHoveredAndDarkenWhenPressed)
{
    FamilyLookAndFeel lnf;
    juce::TextButton button ("Auto");
    button.setBounds (0, 0, 88, 32);
    button.setLookAndFeel (&lnf);

    // Red is passed as the button colour yet the accent is expected, so the drawing must ignore
    // that argument. The pixel read at (6, 16) lies halfway down, just inside the left end of the
    // pill.
    auto centreAfter = [&] (bool highlighted, bool down)
    {
        juce::Image image (juce::Image::ARGB, 88, 32, true);
        juce::Graphics g (image);
        lnf.drawButtonBackground (g, button, juce::Colours::red, highlighted, down);
        return image.getPixelAt (6, 16);
    };
    EXPECT_EQ (centreAfter (false, false), juce::Colour (0xFFEF7D2D));
    EXPECT_EQ (centreAfter (true, false), juce::Colour (240, 136, 64));
    // Pressed wins over hovered when both are set: every channel falls below the resting 239, 125,
    // 45, where hovering alone raises them.
    EXPECT_EQ (centreAfter (true, true), juce::Colour (199, 104, 37));

    button.setEnabled (false);
    EXPECT_EQ (centreAfter (false, false), lnf.palette.laneFill);
    const auto image = editortest::render (button);
    EXPECT_GT (editortest::countNear (image, { 20, 8, 48, 16 }, lnf.palette.textSoft, 30), 10) << "soft text";
    EXPECT_EQ (editortest::countNear (image, image.getBounds(), lnf.palette.accent, 30), 0);
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0) << "the corners are round";
    button.setLookAndFeel (nullptr);
}

TEST (EditorLookAndFeelTest, TheFamilyFontKeepsLightAndRegularApart)
{
    const auto& face = family::fontFace();
    EXPECT_TRUE (juce::Font::findAllTypefaceNames().contains (face.name)) << "an installed family, or text would not show";
    EXPECT_NE (face.lightStyle, face.regularStyle);

    // The second argument chooses the light cut, and both fonts share one height, so the ink
    // comparison below sees only the difference in style.
    const auto light = familyFont (24.0f, true), regular = familyFont (24.0f, false);
    EXPECT_EQ (light.getTypefacePtr()->getName(), face.name);
    EXPECT_EQ (light.getTypefacePtr()->getStyle(), face.lightStyle);
    EXPECT_EQ (regular.getTypefacePtr()->getStyle(), face.regularStyle);
    EXPECT_FLOAT_EQ (light.getHeight(), 24.0f);

    auto ink = [] (const juce::Font& f)
    {
        juce::Image image (juce::Image::ARGB, 200, 40, true);
        juce::Graphics g (image);
        g.setColour (juce::Colours::black);
        g.setFont (f);
        g.drawText ("parlo", 0, 0, 200, 40, juce::Justification::centredLeft, false);
        // The image starts fully transparent, so the summed alpha measures only the strokes of the
        // text. 64 bits leave ample room for 8000 pixels of up to 255.
        int64_t sum = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 200; ++x)
                sum += image.getPixelAt (x, y).getAlpha();
        return sum;
    };
    EXPECT_GT (ink (regular), 0);
    EXPECT_LT (ink (light), ink (regular) * 9 / 10) << "light strokes are thinner";
}

TEST (EditorLookAndFeelTest, OpacitiesBecomeAlphaBytes)
{
    // 0.16 * 255 = 40.8 must give 41 and 0.5 * 255 = 127.5 must give 128, so fractions are rounded
    // rather than cut off. Values outside 0 to 1 are held at 0 and 255 instead of wrapping round
    // in the byte.
    const std::pair<float, int> cases[] = { { -0.5f, 0 }, { 0.0f, 0 }, { 0.16f, 41 }, { 0.5f, 128 }, { 1.0f, 255 }, { 3.2f, 255 } };
    for (const auto& [opacity, alpha] : cases)
        EXPECT_EQ ((int) family::alphaOf (opacity), alpha) << opacity;
}

TEST (EditorLookAndFeelTest, NoButtonAtAnyDepthTakesKeyboardFocus)
{
    juce::Component root, box;
    juce::TextButton outer, inner;
    juce::Slider slider;
    root.addChildComponent (outer);
    root.addChildComponent (box);
    box.addChildComponent (inner);
    box.addChildComponent (slider);
    // Switched on explicitly, so the last check can tell that the call left a non-button alone.
    slider.setWantsKeyboardFocus (true);

    family::noKeysOnButtons (root);
    // inner sits one level below box, so a walk over root's direct children alone would miss it.
    for (auto* b : { &outer, &inner })
    {
        EXPECT_FALSE (b->getWantsKeyboardFocus());
        EXPECT_FALSE (b->getMouseClickGrabsKeyboardFocus());
    }
    EXPECT_TRUE (slider.getWantsKeyboardFocus()) << "only buttons";
}
