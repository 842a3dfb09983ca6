/*
 * Paints the strip as a flat band under a one-pixel line and places the toggle.
 */
#include "family/BypassStrip.h"

#include "family/FamilyLookAndFeel.h"

namespace family
{
BypassStrip::BypassStrip()
{
    addAndMakeVisible (bypassToggle);
}

void BypassStrip::paint (juce::Graphics& g)
{
    const auto& p = familyPalette (*this);
    g.fillAll (p.backgroundBottom);
    g.setColour (p.textSoft.withAlpha ((juce::uint8) 0x40));
    g.fillRect (0, 0, getWidth(), 1);
}

void BypassStrip::resized()
{
    // Leaves 24 px free at the right: 108 - 84.
    bypassToggle.setBounds (getWidth() - 108, 10, 84, 26);
}
} // namespace family
