#pragma once

// The look and feel of the maker's family of plug-ins: rounded pills, one font family, a light
// and a dark palette. The editor content owns one and sets it on itself, so every child uses
// it; custom components read its palette through familyPalette(). [message thread]

#include "family/FamilyFont.h"
#include "family/FamilyPalette.h"

#include <juce_gui_basics/juce_gui_basics.h>

class FamilyLookAndFeel : public juce::LookAndFeel_V4
{
public:
    FamilyLookAndFeel();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getLabelFont (juce::Label&) override;
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                           float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
    int getSliderThumbRadius (juce::Slider&) override;

    /** Fills the palette with the light or dark column and sets the library colour ids that
        follow it. The owner then sends a look-and-feel change to its components. */
    void setDark (bool dark);

    FamilyPalette palette;
    bool dark = false;
};

/** The palette of the component's look and feel when that is a FamilyLookAndFeel, else the
    light palette. */
const FamilyPalette& familyPalette (const juce::Component& component);

namespace family
{
/** An opacity 0..1 as an alpha byte: rounded, 0 below 0 and 0xFF at 1 or more. */
juce::uint8 alphaOf (float opacity);

/** A caption above a control: upper case, soft colour, Regular 10.5 with wide letter spacing,
    centred in the 14 px band at the top of area, shortened with an ellipsis if too long. */
void drawCaption (juce::Graphics&, const FamilyLookAndFeel&, const juce::String& text, juce::Rectangle<int> area);

/** No button under root (at any depth) takes keyboard focus, by click or otherwise. */
void noKeysOnButtons (juce::Component& root);
} // namespace family
