/*
 * Draws buttons, toggles and sliders as pills, tracks and arcs in the colours of one palette.
 * setDark swaps that palette and copies parts of it into the JUCE colour ids, while the drawing
 * methods read it afresh at each call. Two component properties change the drawing: quiet turns a
 * filled button into an outlined one, and leaf gives a rotary slider its own colour. Free
 * functions at the end hand the palette to other components and offer shared helpers.
 */
#include "family/FamilyLookAndFeel.h"

#include <cmath>

namespace
{
juce::Rectangle<float> insetBounds (const juce::Component& c)
{
    return { 1.0f, 1.0f, (float) juce::jmax (0, c.getWidth() - 2), (float) juce::jmax (0, c.getHeight() - 2) };
}

void fillPill (juce::Graphics& g, juce::Rectangle<float> r)
{
    g.fillRoundedRectangle (r, r.getHeight() * 0.5f);
}

void outlinePill (juce::Graphics& g, juce::Rectangle<float> r, float thickness)
{
    g.drawRoundedRectangle (r, r.getHeight() * 0.5f, thickness);
}

bool isQuiet (const juce::Component& c)
{
    // A component without the property counts as not quiet.
    return (bool) c.getProperties().getWithDefault ("quiet", false);
}

// Applies channel to red, green and blue alone; alpha passes through unchanged.
juce::Colour scaled (juce::Colour c, float (*channel) (juce::uint8))
{
    return juce::Colour ((juce::uint8) channel (c.getRed()), (juce::uint8) channel (c.getGreen()),
                         (juce::uint8) channel (c.getBlue()), c.getAlpha());
}

// Moves a channel about a eleventh of the way to 255, so 45 becomes 64 and 255 stays put. The
// darker version takes off a sixth: 45 becomes 37.
float lighterChannel (juce::uint8 c) { return std::trunc (255.0f - (255.0f - (float) c) * 0.90909f); }
float darkerChannel (juce::uint8 c) { return std::trunc ((float) c * 0.83333f); }

void dropShadow (juce::Graphics& g, const juce::Path& path, float opacity, int radius, juce::Point<int> offset)
{
    juce::DropShadow (juce::Colours::black.withAlpha (family::alphaOf (opacity)), radius, offset).drawForPath (g, path);
}

// Both comparisons are strict: -1..1 straddles zero, 0..1 does not and fills from its start.
bool straddlesZero (const juce::Slider& s)
{
    return s.getMinimum() < 0.0 && s.getMaximum() > 0.0;
}
} // namespace

FamilyLookAndFeel::FamilyLookAndFeel()
{
    // Without this the palette would hold transparent colours until the owner first called
    // setDark.
    setDark (false);
}

void FamilyLookAndFeel::setDark (bool d)
{
    dark = d;
    // Must come before the setColour calls, which store copies of these colours and would
    // otherwise keep the previous column.
    palette = d ? FamilyPalette::dark() : FamilyPalette::light();

    setColour (juce::Slider::textBoxTextColourId, palette.textSoft);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxHighlightColourId, palette.accent.withAlpha ((juce::uint8) 0x40));
    setColour (juce::Label::textColourId, palette.textSoft);
    setColour (juce::TextEditor::textColourId, palette.text);
    setColour (juce::TextEditor::backgroundColourId, palette.laneFill);
    setColour (juce::TextEditor::highlightColourId, palette.accent.withAlpha ((juce::uint8) 0x4C));
    setColour (juce::CaretComponent::caretColourId, palette.accent);
}

void FamilyLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                              bool highlighted, bool down)
{
    const auto r = insetBounds (button);

    // Tested before quiet, so a disabled button looks the same whether it is quiet or not.
    if (! button.isEnabled())
    {
        g.setColour (palette.laneFill);
        fillPill (g, r);
        return;
    }

    if (isQuiet (button))
    {
        // A resting quiet button gets no fill at all, just the outline below.
        const float opacity = down ? 0.25f : (highlighted ? 0.15f : 0.0f);
        if (opacity > 0.0f)
        {
            g.setColour (palette.accent.withMultipliedAlpha (opacity));
            fillPill (g, r);
        }
        g.setColour (palette.accent.withAlpha ((juce::uint8) 0xB2));
        // Inset by 1.5 px, so the 1.2 px stroke reaches out to 0.9 px from the edge and stays
        // inside the button.
        outlinePill (g, { 1.5f, 1.5f, (float) juce::jmax (0, button.getWidth() - 3), (float) juce::jmax (0, button.getHeight() - 3) }, 1.2f);
        return;
    }

    auto colour = palette.accent;
    // Down is tested first because a pressed button is normally highlighted too.
    if (down)
        colour = scaled (colour, darkerChannel);
    else if (highlighted)
        colour = scaled (colour, lighterChannel);
    g.setColour (colour);
    fillPill (g, r);
}

void FamilyLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // Same order of tests as drawButtonBackground, so the text colour suits the pill beneath it.
    if (! button.isEnabled())
        g.setColour (palette.textSoft);
    else if (isQuiet (button))
        g.setColour (palette.accent);
    else
        g.setColour (palette.onAccent);

    g.setFont (familyFont (13.0f, false));
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}

void FamilyLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    const auto r = insetBounds (button);
    const float w = (float) button.getWidth(), h = (float) button.getHeight();

    if (button.getToggleState())
    {
        g.setColour (palette.accent.withAlpha ((juce::uint8) (highlighted ? 0x3D : 0x2B)));
        fillPill (g, r);
        g.setColour (palette.accent);
        outlinePill (g, { 1.5f, 1.5f, w - 3.0f, h - 3.0f }, 1.3f);
        g.setColour (palette.text);
    }
    else
    {
        g.setColour (highlighted ? palette.textSoft : palette.laneFill);
        outlinePill (g, r, 1.3f);
        g.setColour (palette.text.withAlpha ((juce::uint8) 0xBF));
    }

    g.setFont (familyFont (13.0f, false));
    g.drawText (button.getButtonText(), r, juce::Justification::centred, true);
}

juce::Font FamilyLookAndFeel::getLabelFont (juce::Label&)
{
    return familyFont (12.0f, true);
}

// Here pos is an x coordinate in pixels, unlike the 0..1 proportion that drawRotarySlider gets.
void FamilyLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float pos, float, float,
                                          juce::Slider::SliderStyle, juce::Slider& slider)
{
    // Every linear slider of the family is drawn lying down, whatever its style.
    const float left = (float) x + 14.0f, right = (float) (x + width) - 14.0f;
    const float cy = (float) y + (float) height * 0.5f;
    const bool centred = straddlesZero (slider);
    // The middle of the track stands for zero, which fits a symmetrical range such as -12..12;
    // other ranges fill from the left.
    const float z = centred ? (left + right) * 0.5f : left;

    g.setColour (palette.laneFill);
    g.fillRoundedRectangle ({ left - 6.0f, cy - 3.0f, right - left + 12.0f, 6.0f }, 3.0f);

    g.setColour (palette.accent.withAlpha ((juce::uint8) (dark ? 0xB2 : 0x8C)));
    // jmin and abs let the fill run either way from z: with z at 100, a pos of 40 gives a bar from
    // 40, 60 wide.
    g.fillRoundedRectangle ({ juce::jmin (pos, z), cy - 3.0f, std::abs (pos - z), 6.0f }, 3.0f);

    if (centred)
    {
        g.setColour (palette.textSoft.withAlpha ((juce::uint8) 0x80));
        // Drawn before the thumb, whose 26 px disc covers this 18 px mark when the value sits in
        // the middle.
        g.fillRoundedRectangle ({ z - 0.75f, cy - 9.0f, 1.5f, 18.0f }, 0.75f);
    }

    juce::Path thumb;
    thumb.addEllipse (pos - 13.0f, cy - 13.0f, 26.0f, 26.0f);
    // The light palette's shadow of 1.0 gives 0.18 and the dark one's 3.2 gives 0.576, just under
    // the cap.
    dropShadow (g, thumb, juce::jmin (0.6f, 0.18f * palette.shadow), 8, { 0, 2 });
    g.setColour (palette.knob);
    g.fillPath (thumb);

    g.setColour (palette.accent);
    g.fillEllipse (pos - 4.5f, cy - 4.5f, 9.0f, 9.0f);
}

void FamilyLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float pos,
                                          float startAngle, float endAngle, juce::Slider& slider)
{
    const bool leaf = (bool) slider.getProperties().getWithDefault ("leaf", false);
    const auto colour = leaf ? palette.leaf : palette.accent;

    // The 6 px margin makes room for the thumb, which reaches past the arc. At 60 by 60 the radius
    // is 24 and the arc's 22, so the 6 px thumb ends 28 from the centre, within the 30 available.
    const juce::Rectangle<float> area ((float) x + 6.0f, (float) y + 6.0f, (float) juce::jmax (0, width - 12), (float) juce::jmax (0, height - 12));
    const auto c = area.getCentre();
    const float radius = juce::jmin (area.getWidth(), area.getHeight()) * 0.5f;
    const float arcRadius = radius - 2.0f;
    const juce::PathStrokeType stroke (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path background;
    background.addCentredArc (c.x, c.y, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (palette.laneFill);
    g.strokePath (background, stroke);

    // Zero's place along the arc, taken from the slider's own mapping: a linear -10..30 gives
    // 0.25, and a pos of 0.1 then fills from 0.1 to 0.25.
    const float z = straddlesZero (slider) ? (float) slider.valueToProportionOfLength (0.0) : 0.0f;
    const float from = startAngle + juce::jmin (pos, z) * (endAngle - startAngle);
    const float to = startAngle + juce::jmax (pos, z) * (endAngle - startAngle);
    // At zero the two angles meet and there is no arc to stroke.
    if (to - from > 0.001f)
    {
        juce::Path value;
        value.addCentredArc (c.x, c.y, arcRadius, arcRadius, 0.0f, from, to, true);
        g.setColour (colour);
        g.strokePath (value, stroke);
    }

    const float a = startAngle + pos * (endAngle - startAngle);
    // Angles run clockwise from twelve o'clock, as in addCentredArc, hence sine for x and minus
    // cosine for y: 0 is the top, a quarter turn the right.
    const juce::Point<float> p (c.x + arcRadius * std::sin (a), c.y - arcRadius * std::cos (a));

    juce::Path thumb;
    thumb.addEllipse (p.x - 6.0f, p.y - 6.0f, 12.0f, 12.0f);
    dropShadow (g, thumb, juce::jmin (0.6f, 0.16f * palette.shadow), 5, { 0, 1 });
    g.setColour (palette.knob);
    g.fillPath (thumb);

    g.setColour (colour);
    g.fillEllipse (p.x - 2.5f, p.y - 2.5f, 5.0f, 5.0f);
}

int FamilyLookAndFeel::getSliderThumbRadius (juce::Slider& slider)
{
    switch (slider.getSliderStyle())
    {
        case juce::Slider::LinearHorizontal:
        case juce::Slider::LinearBar:
        case juce::Slider::TwoValueHorizontal:
        case juce::Slider::ThreeValueHorizontal:
            // One pixel more than the 13 px radius drawLinearSlider draws.
            return 14;
        default:
            // Narrow sliders get half their width: 16 px gives 8, and from 24 px on it is 12.
            return juce::jmin (12, slider.getWidth() / 2);
    }
}

const FamilyPalette& familyPalette (const juce::Component& component)
{
    // The reference points into the look and feel, so it shows later setDark changes and must not
    // outlive that object.
    if (auto* lnf = dynamic_cast<const FamilyLookAndFeel*> (&component.getLookAndFeel()))
        return lnf->palette;
    // Static, so that the returned reference stays valid after the call.
    static const FamilyPalette fallback = FamilyPalette::light();
    return fallback;
}

namespace family
{
juce::uint8 alphaOf (float opacity)
{
    // Written as a negated test so that NaN also gives 0 instead of reaching lround.
    if (! (opacity > 0.0f))
        return 0;
    if (opacity >= 1.0f)
        return 0xFF;
    return (juce::uint8) std::lround (opacity * 255.0f);
}

void drawCaption (juce::Graphics& g, const FamilyLookAndFeel& lnf, const juce::String& text, juce::Rectangle<int> area)
{
    g.setColour (lnf.palette.textSoft);
    g.setFont (familyFont (10.5f, false).withExtraKerningFactor (0.12f));
    g.drawText (text.toUpperCase(), area.getX(), area.getY(), area.getWidth(), 14, juce::Justification::centred, true);
}

void noKeysOnButtons (juce::Component& root)
{
    // Covers the children present now; buttons added later need another call.
    for (auto* child : root.getChildren())
    {
        if (auto* button = dynamic_cast<juce::Button*> (child))
        {
            button->setWantsKeyboardFocus (false);
            button->setMouseClickGrabsKeyboardFocus (false);
        }
        // Outside the if, so the search goes through plain containers as well as buttons.
        noKeysOnButtons (*child);
    }
}
} // namespace family
