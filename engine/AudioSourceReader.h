#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace liltara
{
class LiltAudioSource;

/** Reads an audio source through the host's ARA audio access, as float samples.

    Reads fail cleanly (silence and false) while the source's sample access is off, after the
    source changed its audio or shape or was destroyed (the reader is then detached for good), or
    while the host changes the source. Create it on the model thread (the thread that hosts the
    document controller, as ARA demands); it may then be read, and destroyed, on one other thread.
    JUCE's ARAAudioSourceReader cannot be destroyed off the message thread, which the analysis
    jobs need. */
class AudioSourceReader final : public juce::AudioFormatReader
{
public:
    /** [model thread] */
    explicit AudioSourceReader (LiltAudioSource& source);
    ~AudioSourceReader() override;

    /** True while reads can succeed. */
    bool isValid() const;

    /** True once the source this reader was made for is gone, or changed its audio or shape. */
    bool isDetached() const;

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

private:
    friend class LiltAudioSource;

    /** [model thread] Under the registry lock. */
    void invalidate (bool stillReadable);
    void suspend();
    void recreateHostReader();

    LiltAudioSource* source;                                      // null once detached
    std::unique_ptr<ARA::PlugIn::HostAudioReader> hostReader;
    juce::ReadWriteLock lock;                                     // write: the host reader changes; read: readSamples
    juce::HeapBlock<float> scratch;                               // numChannels x scratchLength
    std::vector<float*> scratchPointers;
    static constexpr int scratchLength = 2048;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSourceReader)
};
} // namespace liltara
