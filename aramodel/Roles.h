#pragma once

// The roles a host gives a plug-in instance: a playback renderer (plays the instance's regions),
// an editor renderer (previews edits) and an editor view. The document controller creates them;
// the instance's ProcessorExtension owns them.

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace aramodel
{
class DocumentController;
class PlaybackRegion;

enum class AlwaysNonRealtime { no, yes };

class Renderer
{
public:
    explicit Renderer (DocumentController& controller);
    virtual ~Renderer();

    DocumentController& getDocumentController() const noexcept { return documentController; }

    /** The regions the host has assigned to this role, in the host's order. Changed by the host
        on the message thread while the role is not rendering. */
    const std::vector<PlaybackRegion*>& getPlaybackRegions() const noexcept { return regions; }

    /** [message thread] Host calls. */
    void addPlaybackRegion (PlaybackRegion* region);
    void removePlaybackRegion (PlaybackRegion* region);

    /** [message thread] */
    virtual void prepareToPlay (double sampleRate, int maximumSamplesPerBlock, int numChannels,
                                juce::AudioProcessor::ProcessingPrecision precision,
                                AlwaysNonRealtime alwaysNonRealtime = AlwaysNonRealtime::no);
    virtual void releaseResources() {}

    /** [message thread] Called after the host added or removed a region. */
    virtual void didChangePlaybackRegions() {}

    /** [audio thread] Renders one block; returns false when rendering failed. */
    virtual bool processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                               const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept = 0;

private:
    friend class DocumentController;
    DocumentController& documentController;
    std::vector<PlaybackRegion*> regions;
};

/** Replaces the output with the audio of its regions. */
class PlaybackRenderer : public Renderer
{
public:
    using Renderer::Renderer;
};

/** Adds previews of edits to the output; Parlo's does nothing. */
class EditorRenderer : public Renderer
{
public:
    using Renderer::Renderer;
    bool processBlock (juce::AudioBuffer<float>&, juce::AudioProcessor::Realtime,
                       const juce::AudioPlayHead::PositionInfo&) noexcept override { return true; }
};

class EditorView
{
public:
    explicit EditorView (DocumentController& controller) : documentController (controller) {}
    virtual ~EditorView() = default;

    DocumentController& getDocumentController() const noexcept { return documentController; }

private:
    DocumentController& documentController;
};
} // namespace aramodel
