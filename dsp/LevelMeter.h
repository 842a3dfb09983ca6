#pragma once

// The level of a recording in 10 ms steps: mean power of all channels together,
// 10 * log10(sum of squares / (channels * samples) + 1e-10), one value per step and one for the
// final partial step. Samples that are not finite (NaN, infinity) count as silence, so a damaged
// recording still gives usable levels. Pure; the sums carry across blocks of any size.

#include <cstdint>
#include <vector>

namespace lilt
{
class LevelMeter
{
public:
    LevelMeter (int numChannels, int stepSamples);

    /** Measures numSamples samples of every channel (channels[c][0 .. numSamples)). */
    void add (const float* const* channels, int numSamples);

    /** Appends the final partial step, if any samples are pending; call once at the end. */
    void finish();

    std::vector<float> values;

private:
    void addStepPart (const float* const* channels, int from, int count);
    void closeStep();

    int numChannels, stepSamples;
    double acc = 0.0;   // sum of squares of the current step so far
    int pending = 0;    // samples of the current step so far
};
} // namespace lilt
