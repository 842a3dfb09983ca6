#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

/** The zoom strip above the lanes: zoom out, zoom in, fit and follow, as four pills. The owner
    sets `enabled` and `followOn` on every tick. [message thread] */
class ZoomButtons final : public juce::Component, public juce::SettableTooltipClient
{
public:
    enum Button { zoomOut = 0, zoomIn = 1, fit = 2, followPlayhead = 3 };

    /** The button under x, whatever the height, or -1 in the gaps and beyond. */
    static int buttonAt (int x);

    /** The pill of a button, in the component's coordinates. */
    juce::Rectangle<float> pillOf (int button) const;

    void paint (juce::Graphics&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    /** What a release at x does: the enabled button under it calls its callback. */
    void releasedAt (int x);

    std::function<void()> onZoomOut, onZoomIn, onFit, onFollow;
    std::array<bool, 4> enabled { true, true, true, true };
    bool followOn = true;
    int hovered = -1;
};
