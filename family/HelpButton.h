#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The round "?" button that switches pop-up help on and off for every plug-in of the family
    at once: an orange disc while help is on, an outlined mark while it is off. [message thread] */
class HelpButton final : public juce::Button
{
public:
    HelpButton();

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};
