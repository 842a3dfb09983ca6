#pragma once

#include "family/BypassToggle.h"

namespace family
{
/** The strip along the bottom of a family plug-in's window, holding its bypass toggle at the
    right. [message thread] */
class BypassStrip final : public juce::Component
{
public:
    BypassStrip();

    void paint (juce::Graphics&) override;
    void resized() override;

    BypassToggle bypassToggle;
};
} // namespace family
