/*
 * Paints a 16 px icon centred in the button, brighter while hovered or pressed.
 */
#include "editor/ThemeButton.h"

#include "family/FamilyLookAndFeel.h"

ThemeButton::ThemeButton() : juce::Button ("theme")
{
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
}

void ThemeButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto& p = familyPalette (*this);
    g.setColour (highlighted || down ? p.text : p.textSoft);

    const float ox = ((float) getWidth() - 16.0f) * 0.5f, oy = ((float) getHeight() - 16.0f) * 0.5f;
    g.drawEllipse (ox + 0.75f, oy + 0.75f, 14.5f, 14.5f, 1.5f);

    juce::Path half;
    // JUCE measures pie angles clockwise from twelve o'clock, so 0 to pi fills the right half.
    half.addPieSegment (ox + 2.5f, oy + 2.5f, 11.0f, 11.0f, 0.0f, juce::MathConstants<float>::pi, 0.0f);
    g.fillPath (half);
}
