/*
 * Serves audio held in memory through the host's reader interface. BufferAudio owns the samples
 * and the counters, and each reader it creates shares them by pointer, so a change to failFrom or
 * the delay also reaches readers that already exist, and a reader may outlive its BufferAudio.
 */
#include "host/SessionAudio.h"

#include <filesystem>
#include <limits>

namespace parlohost
{
namespace
{
class BufferReader final : public HostAudioReader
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
        // A read that ends exactly at fail still succeeds: with fail at 100, 10 samples from 90
        // pass and 11 do not.
        if (fail >= 0 && position + count > fail)
            return false;
        const int64_t length = buffer->getNumSamples();
        // first and last bound the part of the request inside the audio. Position -3, count 10 and
        // length 5 give 3 and 8: three zeros, five samples, two zeros.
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

BufferAudio::BufferAudio (std::string sourceName, double rate, juce::AudioBuffer<float> samples)
{
    name = std::move (sourceName);
    sampleRate = rate;
    // The shape is read before samples is moved from below.
    numChannels = samples.getNumChannels();
    numSamples = samples.getNumSamples();
    buffer = std::make_shared<const juce::AudioBuffer<float>> (std::move (samples));
}

std::unique_ptr<HostAudioReader> BufferAudio::createReader() const
{
    return std::make_unique<BufferReader> (buffer, failFrom, reads, readDelayMs);
}
} // namespace parlohost
