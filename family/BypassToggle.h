#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace family
{
/** The family's bypass toggle: a pill reading "Bypass", red while bypassed. Clicking flips the
    state first, then onClick reports it. Never takes keyboard focus. [message thread] */
class BypassToggle final : public juce::ToggleButton
{
public:
    BypassToggle();

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};
} // namespace family
