#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace family
{
/** Remembers which component a mouse button is held down on: added as a mouse listener of a
    window's content (hearing all nested children), `held` is the innermost component under the
    mouse from a press until its release. [message thread] */
class HoldTracker final : public juce::MouseListener
{
public:
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    juce::WeakReference<juce::Component> held;
};
} // namespace family
