#pragma once

// The audio behind one source of a session: a file (host/AudioFile.h), or samples held in memory
// (tests, generated sessions). Each host reader is used by one thread at a time, so readers on
// different threads never share state.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>

namespace parlohost
{
/** Reads the samples of one audio source for the plug-in (ARA's audio reader, host side). One
    reader is used by one thread at a time. */
class HostAudioReader
{
public:
    virtual ~HostAudioReader() = default;

    /** Reads count samples of every channel from position on into buffers (one per channel),
        with silence outside the audio. Returns false when the audio cannot be delivered. */
    virtual bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept = 0;
};

class SessionAudio
{
public:
    virtual ~SessionAudio() = default;

    std::string name;           // what the host calls the source, usually the file name
    double sampleRate = 0.0;
    int numChannels = 0;
    int64_t numSamples = 0;

    /** A reader for one thread; null when the audio cannot be opened. */
    virtual std::unique_ptr<HostAudioReader> createReader() const = 0;
};

/** Samples held in memory. */
class BufferAudio final : public SessionAudio
{
public:
    BufferAudio (std::string sourceName, double rate, juce::AudioBuffer<float> samples);

    std::unique_ptr<HostAudioReader> createReader() const override;

    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    /** Reads fail from this many samples on (simulates a failing disk); -1 never fails. */
    std::shared_ptr<std::atomic<int64_t>> failFrom = std::make_shared<std::atomic<int64_t>> (-1);
    /** How many reads the host has served. */
    std::shared_ptr<std::atomic<int64_t>> reads = std::make_shared<std::atomic<int64_t>> (0);
    /** Every read waits this long first (simulates a slow disk or network share). */
    std::shared_ptr<std::atomic<int>> readDelayMs = std::make_shared<std::atomic<int>> (0);
};
} // namespace parlohost
