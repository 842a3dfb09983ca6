#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace aramodel
{
class AudioSource;
class HostAudioReader;

/** Reads an audio source through the host's audio access, as float samples.

    Reads fail cleanly (silence and false) while the source's sample access is off, after the
    source was destroyed, or while the host changes the source. Create it on the message thread;
    it may then be read, and destroyed, on one other thread. */
class AudioSourceReader final : public juce::AudioFormatReader
{
public:
    explicit AudioSourceReader (AudioSource* source);
    ~AudioSourceReader() override;

    /** True while reads can succeed. */
    bool isValid() const;

    /** True once the source this reader was made for has been destroyed. */
    bool isDetached() const;

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

private:
    friend class AudioSource;

    /** [message thread] The source changed its readability. Called under the registry lock. */
    void invalidate (bool stillReadable);
    void recreateHostReader();

    AudioSource* source;                       // null once the source is gone
    std::unique_ptr<HostAudioReader> hostReader;
    juce::ReadWriteLock lock;                  // write: invalidation; read: readSamples
    juce::HeapBlock<float> scratch;            // numChannels x scratchLength
    std::vector<float*> scratchPointers;
    static constexpr int scratchLength = 2048;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSourceReader)
};
} // namespace aramodel
