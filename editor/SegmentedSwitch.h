#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** A row of labelled segments of which one is selected (the bleed switch). The owner sets
    `selected` directly and repaints; a user's pick goes through userPicked(). [message thread] */
class SegmentedSwitch : public juce::Component, public juce::SettableTooltipClient
{
public:
    explicit SegmentedSwitch (const juce::StringArray& segmentLabels);

    /** A segment picked by the user: selects it (clamped), repaints, then calls onPick. */
    virtual void userPicked (int index);

    /** The segment under x (clamped to the segments). */
    int segmentAt (int x) const;

    void paint (juce::Graphics&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    std::function<void (int)> onPick;
    juce::StringArray items;
    int selected = 0;
    int hovered = -1;
};
