#include "host/SessionAudio.h"

#include <filesystem>
#include <limits>

namespace parlohost
{
juce::AudioFormatManager& formats()
{
    static juce::AudioFormatManager* manager = []
    {
        auto* m = new juce::AudioFormatManager();
        m->registerBasicFormats();
        return m;
    }();
    return *manager;
}

namespace
{
class FileReader final : public aramodel::HostAudioReader
{
public:
    explicit FileReader (std::unique_ptr<juce::AudioFormatReader> r) : reader (std::move (r)) {}

    bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept override
    {
        if (count < 0 || count > std::numeric_limits<int>::max())
            return false;
        return reader->read (buffers, (int) reader->numChannels, position, (int) count);
    }

    std::unique_ptr<juce::AudioFormatReader> reader;
};

class BufferReader final : public aramodel::HostAudioReader
{
public:
    BufferReader (std::shared_ptr<const juce::AudioBuffer<float>> b, std::shared_ptr<std::atomic<int64_t>> f,
                  std::shared_ptr<std::atomic<int64_t>> r, std::shared_ptr<std::atomic<int>> d)
        : buffer (std::move (b)), failFrom (std::move (f)), reads (std::move (r)), delayMs (std::move (d)) {}

    bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept override
    {
        if (const int ms = delayMs->load(); ms > 0)
            juce::Thread::sleep (ms);
        ++*reads;
        const auto fail = failFrom->load();
        if (fail >= 0 && position + count > fail)
            return false;
        const int64_t length = buffer->getNumSamples();
        const auto first = std::clamp<int64_t> (-position, 0, count);
        const auto last = std::clamp<int64_t> (length - position, first, count);
        for (int c = 0; c < buffer->getNumChannels(); ++c)
        {
            std::fill (buffers[c], buffers[c] + first, 0.0f);
            if (last > first)
                std::copy (buffer->getReadPointer (c) + position + first, buffer->getReadPointer (c) + position + last, buffers[c] + first);
            std::fill (buffers[c] + last, buffers[c] + count, 0.0f);
        }
        return true;
    }

    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    std::shared_ptr<std::atomic<int64_t>> failFrom, reads;
    std::shared_ptr<std::atomic<int>> delayMs;
};
} // namespace

std::shared_ptr<FileAudio> FileAudio::open (const juce::File& file, juce::String& error)
{
    if (! file.existsAsFile())
    {
        error = "The file '" + file.getFullPathName() + "' does not exist.";
        return nullptr;
    }
    std::error_code ec;
    if (! std::filesystem::is_regular_file (file.getFullPathName().toStdString(), ec))
    {
        error = "'" + file.getFullPathName() + "' is not a regular file.";
        return nullptr;
    }
    std::unique_ptr<juce::AudioFormatReader> reader (formats().createReaderFor (file));
    if (reader == nullptr)
    {
        error = "The file '" + file.getFullPathName() + "' is not an audio file Parlo can read (WAV, AIFF, FLAC or Ogg Vorbis).";
        return nullptr;
    }
    if (reader->sampleRate <= 0 || reader->numChannels < 1 || reader->lengthInSamples <= 0)
    {
        error = "The file '" + file.getFullPathName() + "' holds no audio.";
        return nullptr;
    }

    auto audio = std::make_shared<FileAudio>();
    audio->file = file;
    audio->name = file.getFileName().toStdString();
    audio->sampleRate = reader->sampleRate;
    audio->numChannels = (int) reader->numChannels;
    audio->numSamples = reader->lengthInSamples;
    return audio;
}

std::unique_ptr<aramodel::HostAudioReader> FileAudio::createReader() const
{
    // Read through the file rather than mapping it: the host keeps one reader per source and
    // role, and mapped pages of every reader would count as this process's memory.
    std::unique_ptr<juce::AudioFormatReader> reader (formats().createReaderFor (file));
    if (reader == nullptr)
        return nullptr;
    return std::make_unique<FileReader> (std::move (reader));
}

BufferAudio::BufferAudio (std::string sourceName, double rate, juce::AudioBuffer<float> samples)
{
    name = std::move (sourceName);
    sampleRate = rate;
    numChannels = samples.getNumChannels();
    numSamples = samples.getNumSamples();
    buffer = std::make_shared<const juce::AudioBuffer<float>> (std::move (samples));
}

std::unique_ptr<aramodel::HostAudioReader> BufferAudio::createReader() const
{
    return std::make_unique<BufferReader> (buffer, failFrom, reads, readDelayMs);
}
} // namespace parlohost
