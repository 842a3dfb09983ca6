/*
 * Wraps the content in a host window: the constructor clamps the stored default size and remembers
 * it as openedSize, resized() stretches the content over the whole window, and the destructor
 * compares the final size with openedSize to decide whether to store it.
 */
#include "editor/LiltEditor.h"

#include "plugin/LiltDefaults.h"
#include "plugin/PluginProcessor.h"

LiltEditor::LiltEditor (LiltProcessor& p) : juce::AudioProcessorEditor (p), content (p)
{
    addAndMakeVisible (content);
    setResizable (true, true);
    setResizeLimits (560, 560, 2400, 1600);

    openedSize = clampedSize (liltdefaults::loadSize ({ 800, 696 }));
    setSize (openedSize.x, openedSize.y);
}

LiltEditor::~LiltEditor()
{
    if (juce::Point<int> (getWidth(), getHeight()) != openedSize)
        liltdefaults::saveSize ({ getWidth(), getHeight() });
}

juce::Point<int> LiltEditor::clampedSize (juce::Point<int> saved)
{
    return { juce::jlimit (560, 2400, saved.x), juce::jlimit (560, 1600, saved.y) };
}

void LiltEditor::resized()
{
    content.setBounds (getLocalBounds());
}
