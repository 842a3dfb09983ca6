/*
 * Turns a lane's stepwise gain curve into one gain per sample and multiplies the channels by it.
 * Each block runs startBlock, then process for its parts, then endBlock; the gain process leaves
 * in current is where the next crossfade starts.
 */
#include "engine/GainPlayer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>

namespace liltara
{
void GainPlayer::prepare (double rate, int maximumBlockSize)
{
    sampleRate = rate;
    gains.assign ((size_t) std::max (1, maximumBlockSize), 1.0f);
}

void GainPlayer::reset() noexcept
{
    lastSerial = 0;
    current = 1.0f;
    rampFrom = 1.0f;
    rampRemaining = 0;
}

void GainPlayer::startBlock (uint64_t serial) noexcept
{
    // Serial 0 never starts a fade, and the first result after a reset plays at once.
    if (serial == 0 || serial == lastSerial)
        return;
    if (lastSerial != 0)
    {
        // A result arriving during a fade starts from the gain reached so far, so there is no
        // jump. At 48 kHz the fade lasts 1920 samples.
        rampFrom = current;
        rampRemaining = (int32_t) (sampleRate * 0.04);
    }
    lastSerial = serial;
}

void GainPlayer::endBlock (int numSamples) noexcept
{
    rampRemaining = std::max (rampRemaining - numSamples, 0);
}

float GainPlayer::process (const lilt::Lilts& lilts, const lilt::Lane& lane, int64_t from, int outputOffset,
                           float* const* channels, int numChannels, int count) noexcept
{
    const auto& g = lane.gain;
    const auto last = (int64_t) g.size() - 1;
    const double stepsPerSample = 1.0 / (sampleRate * lilts.stepSeconds);
    const int rampLength = std::max (1, (int) (sampleRate * 0.04));
    float* out = gains.data();
    for (int i = 0; i < count; ++i)
    {
        // At 48 kHz with 10 ms steps, sample 720 gives p = 1.5, halfway between g[1] and g[2].
        const double p = (double) (from + i) * stepsPerSample;
        float value;
        if (p < 0.0)
        {
            value = g[0];
        }
        else
        {
            const auto k = std::clamp ((int64_t) p, (int64_t) 0, last);
            if (k < last)
                value = g[(size_t) k] + (g[(size_t) k + 1] - g[(size_t) k]) * (float) (p - (double) k);
            else if (lilts.cut)
                value = p < (double) last + 1.0 ? g[(size_t) last] + (1.0f - g[(size_t) last]) * (float) (p - (double) last) : 1.0f;
            else
                value = g[(size_t) last];
        }
        // rampRemaining counts from the block's start and changes only in endBlock, hence the
        // offset. With 480 of 1920 samples left, the old gain still weighs a quarter.
        const int rem = rampRemaining - outputOffset - i;
        if (rem > 0)
            value += (rampFrom - value) * (float) rem / (float) rampLength;
        out[i] = value;
    }
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::multiply (channels[c], out, count);
    current = out[count - 1];
    return current;
}
} // namespace liltara
