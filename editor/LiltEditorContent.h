#pragma once

// The component that fills the plug-in window: the lanes view with its zoom strip, the four
// settings of the automatic mixer, Auto, the bleed switch, the summary sentence, the theme and
// help buttons and the bypass strip. It talks to its processor only through LiltEditorHost and
// polls it every 66 ms for a display snapshot.
//
// Everything here runs on the message thread.

#include "base/SettingsLimits.h"
#include "family/HelpButton.h"
#include "editor/LiltLanesView.h"
#include "editor/SegmentedSwitch.h"
#include "editor/ThemeButton.h"
#include "editor/ZoomButtons.h"
#include "family/BypassStrip.h"
#include "family/FamilyLookAndFeel.h"
#include "family/HelpTooltipWindow.h"
#include "family/HoldTracker.h"
#include "plugin/LiltDisplay.h"
#include "plugin/LiltEditorHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

class LiltEditorContent final : public juce::Component, public juce::Timer
{
public:
    explicit LiltEditorContent (LiltEditorHost& host);
    ~LiltEditorContent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** [message thread] Every 66 ms: bypass and theme from the host, a new snapshot, the lanes
        view's display, the slider hint and the zoom strip's state. */
    void timerCallback() override;

    /** [message thread] Copies the settings in `display` into the controls, leaving alone a
        slider that a mouse button is held down on. */
    void syncFromHost();

    /** [message thread] The controls' settings to the host: read, change what the controls set,
        hand back. */
    void pushSettings();

    /** The sliders in screen order: Turn down others, Fade time, Between talkers, Speech starts at. */
    std::array<juce::Slider*, 4> sliders();

    /** The caption of a slider as the user reads it ("Turn down others", ...). */
    static juce::String captionOf (int sliderIndex);

    /** The texts the content paints, from `display` and the host's state. */
    juce::String headerText() const;   // "3 MICS", or "NO MICS YET"
    juce::String statusText() const;   // "reading 2 of 3...", or the one-mic advice
    juce::String summaryText() const;  // what the settings do, or Auto's message
    juce::String bleedNoteText() const;

    LiltEditorHost& host;
    FamilyLookAndFeel lookAndFeel;
    family::HelpTooltipWindow tooltipWindow { this, 700 };
    LiltLanesView lanes { host };
    ZoomButtons zoomButtons;
    juce::Slider turnDownSlider, betweenTalkersSlider, speechStartsAtSlider, fadeTimeSlider;
    juce::TextButton autoButton { "Auto" };
    juce::String autoMessage;
    SegmentedSwitch bleedSwitch { juce::StringArray { "Keep bleed", "Remove bleed" } };
    ThemeButton themeButton;
    family::BypassStrip bypassStrip;
    HelpButton helpButton;
    LiltDisplay display;
    family::HoldTracker holdTracker;
    juce::Rectangle<int> lanesArea, controlsArea, summaryArea, bleedNoteArea;

private:
    void setUpSlider (juce::Slider&, const lilt::SettingLimit&, std::function<juce::String (double)> valueText, const juce::String& helpText);
    void paintPanel (juce::Graphics&, juce::Rectangle<int> area);
    bool isTouched (juce::Slider&) const;
};
