/*
 * Draws the toggle as a pill in the palette of its look and feel, filled while on and only
 * outlined while off.
 */
#include "family/BypassToggle.h"

#include "family/FamilyLookAndFeel.h"

namespace family
{
BypassToggle::BypassToggle() : juce::ToggleButton ("Bypass")
{
    setClickingTogglesState (true);
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
}

void BypassToggle::paintButton (juce::Graphics& g, bool highlighted, bool)
{
    const auto& p = familyPalette (*this);
    // The one-pixel inset leaves room for the outline, which is stroked half outside this
    // rectangle; jmax keeps a tiny button from giving a negative size.
    const juce::Rectangle<float> r (1.0f, 1.0f, (float) juce::jmax (0, getWidth() - 2), (float) juce::jmax (0, getHeight() - 2));
    const float corner = r.getHeight() * 0.5f;

    if (getToggleState())
    {
        g.setColour (p.warning);
        g.fillRoundedRectangle (r, corner);
        g.setColour (p.onAccent);
    }
    else
    {
        g.setColour (highlighted ? p.textSoft : p.laneFill);
        g.drawRoundedRectangle (r, corner, 1.3f);
        g.setColour (p.text.withAlpha ((juce::uint8) 0xBF));
    }

    g.setFont (familyFont (13.0f, false));
    g.drawText (getButtonText(), r, juce::Justification::centred, true);
}
} // namespace family
