#pragma once

#include "editor/LiltEditorContent.h"

#include <juce_audio_processors/juce_audio_processors.h>

class LiltProcessor;

/** The plug-in window of one instance: the content, resizable by the host and by a corner
    resizer within 560 x 560 to 2400 x 1600, reopening at the size it last closed with.
    [message thread] */
class LiltEditor final : public juce::AudioProcessorEditor
{
public:
    explicit LiltEditor (LiltProcessor& processor);

    /** Saves the window size as the user's default when it is not the size the window opened
        at (a window nobody resized writes no file), then destroys the content. */
    ~LiltEditor() override;

    void resized() override;

    /** A saved size clamped to the limits. */
    static juce::Point<int> clampedSize (juce::Point<int> saved);

    LiltEditorContent content;

private:
    juce::Point<int> openedSize;
};
