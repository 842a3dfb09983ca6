#include "editor/LiltEditor.h"

#include "plugin/PluginProcessor.h"

LiltEditor::LiltEditor (LiltProcessor& p) : juce::AudioProcessorEditor (p)
{
    setSize (800, 696);
}

LiltEditor::~LiltEditor() = default;

void LiltEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFFF8F4EC));
}
