#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class LiltProcessor;

/** The plug-in window of one instance. */
class LiltEditor final : public juce::AudioProcessorEditor
{
public:
    explicit LiltEditor (LiltProcessor& processor);
    ~LiltEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override {}
};
