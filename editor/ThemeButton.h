#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The round light/dark button: a ring with its right half filled. [message thread] */
class ThemeButton final : public juce::Button
{
public:
    ThemeButton();

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};
