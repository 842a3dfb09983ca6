/*
 * Reads the --channels value, folds a wider track's samples into one channel, and words the
 * summary line on the mix's width.
 */
#include "app/MixChannels.h"

namespace parloapp
{
bool parseMixChannels (const std::string& text, int& channels, std::string& error)
{
    if (text == "mono" || text == "stereo")
    {
        channels = text == "mono" ? 1 : 2;
        return true;
    }
    error = "The option --channels takes mono or stereo, not '" + text + "'.";
    return false;
}

void foldForMix (juce::AudioBuffer<float>& chunk, int numSamples, int written) noexcept
{
    const int channels = chunk.getNumChannels();
    // Only a fold to one channel is done here; a track written with two or more channels is left
    // untouched.
    if (written >= channels || written != 1)
        return;
    float* first = chunk.getWritePointer (0);
    for (int c = 1; c < channels; ++c)
        juce::FloatVectorOperations::add (first, chunk.getReadPointer (c), numSamples);
    // Samples 0.5 and 0.3 have added up to 0.8 and become 0.4; the other channels keep their old
    // samples.
    juce::FloatVectorOperations::multiply (first, 1.0f / (float) channels, numSamples);
}

std::string channelsSentence (int mixChannels, int asked, const std::string& stereoInput)
{
    const std::string width = mixChannels == 2 ? "stereo" : "mono";
    // parseMixChannels gives 1 or 2, so 0 means that no width was asked for.
    if (asked != 0)
        return "mix: " + width + " (as asked)" + (asked == 1 && ! stereoInput.empty() ? ", stereo inputs folded to mono" : "");
    if (mixChannels == 2 && ! stereoInput.empty())
        return "mix: stereo, because '" + stereoInput + "' is stereo (--channels mono makes a mono mix)";
    return {}; // mono mics, a mono mix: nothing to say
}
} // namespace parloapp
