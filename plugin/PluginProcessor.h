#pragma once

// The audio processor the host creates once per mic track. Bound to an ARA document, it forwards
// every block to its playback renderer. Unbound (every Linux host), it mixes live: the instances
// of one group find each other in a room and each one turns its own mic down while another
// person talks (engine/LiveMixer.h). It is the only object the editor talks to (LiltEditorHost).

#include "base/Records.h"
#include "engine/LiltDocumentController.h"
#include "engine/LiveMixer.h"
#include "plugin/LiltDefaults.h"
#include "plugin/LiltDisplay.h"
#include "plugin/LiltEditorHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class LiltProcessor final : public juce::AudioProcessor,
                            public juce::AudioProcessorARAExtension,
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
    void updateTrackProperties (const TrackProperties& properties) override;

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
    std::vector<juce::ARAPlaybackRegion*> allRegions() const;

    /** [message thread] Writes the instance's state line to the log when it changed. */
    void logStateIfChanged();

    /** The state line as it would be logged now. */
    juce::String stateLine() const;

    juce::ValueTree& getStateTree() noexcept { return state; }

    /** The live mixer of the unbound instance (for tests and parlo mix --live). */
    liltlive::LiveMixer& liveMixer() noexcept { return *live; }

    /** [message thread] Brings the live mixer's room, name and lead up to date with the
        parameters; the timer calls it every 100 ms. */
    void updateLiveLink();

    /** [message thread] Rooms of this instance are looked for within scope (instead of the one
        PARLO_ROOMS names; instances of different scopes never link) and reach: parlo mix links
        its own instances, in this process only. Before prepareToPlay. */
    void useRooms (std::string scope, liltlive::Reach reach);

    /** The parameters of the live mix. */
    juce::AudioParameterChoice* groupParameter() const noexcept { return group; }
    juce::AudioParameterFloat* lookaheadParameter() const noexcept { return lookahead; }
    juce::AudioParameterBool* leadParameter() const noexcept { return lead; }

    static constexpr float defaultLookaheadMs = 20.0f;

protected:
    void didBindToARA() noexcept override;

private:
    /** The live mixer made ready for this rate and block size, with the instance's settings. */
    void prepareLive (double sampleRate, int samplesPerBlock);
    void timerCallback() override;
    /** [any thread] What the window says of the live link. */
    std::string liveStatus() const;
    std::string linkStatus() const;

    EditorFactory editorFactory;
    juce::AudioParameterBool* bypass = nullptr;
    juce::AudioParameterChoice* group = nullptr;
    juce::AudioParameterFloat* lookahead = nullptr;
    juce::AudioParameterBool* lead = nullptr;

    std::unique_ptr<liltlive::LiveMixer> live = std::make_unique<liltlive::LiveMixer>();
    bool livePrepared = false;        // prepared unbound: the live mixer plays
    juce::String joinedGroup;         // the group letter of the room joined; empty: none
    std::string roomScope;            // rooms are named "<scope>/<group>", or "<group>" without one
    liltlive::Reach roomReach = liltlive::Reach::machine;
    // The shared room of the group was refused because another user holds its name: only the
    // instances of this process link, and the window and the log say so.
    static constexpr const char* heldByOtherText = "linked in this process only: the room is held by another user";
    std::atomic<bool> roomHeldByOther { false };
    bool joinedLead = false;
    std::string joinedName;
    int timerTicks = 0;
    std::atomic<int> largestBlock { 0 }; // the longest block the host sent, for the log
    mutable std::mutex trackNameLock;
    std::string trackName;            // the host's name for the track, when it gives one
    juce::ValueTree state { "LILTSTATE" };
    ThemeState theme { state };
    lilt::Settings settings;
    juce::String lastStateLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LiltProcessor)
};
