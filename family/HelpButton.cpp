#include "family/HelpButton.h"

#include "family/FamilyLookAndFeel.h"
#include "family/FamilyPreferences.h"

HelpButton::HelpButton() : juce::Button ("help")
{
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
    // The new value is seen at once by this button, the tooltip window and every other editor
    // of the process; other processes see it within half a second.
    onClick = [this]
    {
        family::switchHelp();
        repaint();
    };
}

void HelpButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto& p = familyPalette (*this);
    const float ox = ((float) getWidth() - 18.0f) * 0.5f, oy = ((float) getHeight() - 18.0f) * 0.5f;

    if (family::helpOn())
    {
        g.setColour (p.accent);
        g.fillEllipse (ox, oy, 18.0f, 18.0f);
        g.setColour (p.onAccent);
    }
    else
    {
        g.setColour (highlighted || down ? p.text : p.textSoft);
        g.drawEllipse (ox + 0.75f, oy + 0.75f, 16.5f, 16.5f, 1.5f);
    }

    g.setFont (familyFont (13.0f, false));
    g.drawText ("?", juce::Rectangle<int> (juce::roundToInt (ox), juce::roundToInt (oy), 18, 18), juce::Justification::centred, false);
}
