#pragma once

// The audio processor the host creates once per mic track. It does no signal processing of its
// own: bound to an ARA document, it forwards every block to its playback renderer; unbound, it
// passes audio through. It is the only object the editor talks to (LiltEditorHost).

#include "base/Records.h"
#include "engine/LiltDocumentController.h"
#include "aramodel/ProcessorExtension.h"
#include "plugin/LiltDefaults.h"
#include "plugin/LiltDisplay.h"
#include "plugin/LiltEditorHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace aramodel
{
class PlaybackRegion;
}

class LiltProcessor final : public juce::AudioProcessor,
                            public aramodel::ProcessorExtension,
                            public LiltEditorHost,
                            private juce::Timer
{
public:
    /** Makes the instance's window; the plug-in's entry point and hosts that show windows give
        one (the window sits above the processor and is not known to it). */
    using EditorFactory = std::function<juce::AudioProcessorEditor* (LiltProcessor&)>;

    explicit LiltProcessor (EditorFactory editorFactory = {});
    ~LiltProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "Parlo"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return editorFactory != nullptr; }
    juce::AudioProcessorEditor* createEditor() override;
    double getTailLengthSeconds() const override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypass; }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    /** [audio thread] No allocation, no lock, no logging. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    //==============================================================================
    // LiltEditorHost. [message thread]
    LiltDisplay getDisplay() const override;
    bool isBoundToHost() const override { return isBoundToARA(); }
    lilt::Settings getSettings() const override;
    void setSettings (const lilt::Settings& settings) override;
    void seekTo (double seconds) override;
    LiltPlayhead playheadNow() const override;
    void setFavoured (const std::string& laneId, bool favoured) override;
    std::string autoSettings() override;
    bool isDarkMode() const override { return theme.isDark(); }
    void setDarkMode (bool dark) override { theme.setDark (dark); }
    bool isBypassed() const override;
    void setBypassed (bool b) override;

    //==============================================================================
    /** The document controller of the bound document, looked up anew on every call. */
    liltara::LiltDocumentController* findController() const;

    /** The instance's playback regions: the playback renderer's, else the editor renderer's. */
    std::vector<aramodel::PlaybackRegion*> allRegions() const;

    /** [message thread] Writes the instance's state line to the log when it changed. */
    void logStateIfChanged();

    /** The state line as it would be logged now. */
    juce::String stateLine() const;

    juce::ValueTree& getStateTree() noexcept { return state; }

protected:
    void didBindToARA() noexcept override;

private:
    void timerCallback() override { logStateIfChanged(); }

    EditorFactory editorFactory;
    juce::AudioParameterBool* bypass = nullptr;
    juce::ValueTree state { "LILTSTATE" };
    ThemeState theme { state };
    lilt::Settings settings;
    juce::String lastStateLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LiltProcessor)
};
