#pragma once

// The readers a playback renderer plays its sources through.

#include "engine/AudioSourceReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace liltara
{
/** The one background thread per process that fills every renderer's buffered readers. */
class SharedTimeSliceThread final : public juce::TimeSliceThread
{
public:
    SharedTimeSliceThread();
    ~SharedTimeSliceThread() override;
};

/** A reader of one source: buffered ahead by the shared reading thread when the host may render
    in real time, else the source reader itself (reads then happen on the rendering thread). */
class PossiblyBufferedReader
{
public:
    /** [model thread] samplesToBuffer matters only for a buffered reader. */
    PossiblyBufferedReader (LiltAudioSource& source, bool buffered, juce::TimeSliceThread& thread, int samplesToBuffer);

    bool isBuffered() const noexcept { return buffering != nullptr; }

    /** True once the source the reader was made for is gone (or changed its shape). */
    bool isDetached() const { return sourceReader->isDetached(); }

    /** [audio thread] How long a buffered read may wait for the reading thread. */
    void setTimeout (int ms) noexcept
    {
        if (buffering != nullptr)
            buffering->setReadTimeout (ms);
    }

    juce::AudioFormatReader& get() noexcept { return *reader; }

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::BufferingAudioReader* buffering = nullptr;   // owned by reader
    AudioSourceReader* sourceReader = nullptr; // owned by reader
};
} // namespace liltara
