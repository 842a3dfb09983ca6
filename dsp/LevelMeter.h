#pragma once

// The level of a recording in 10 ms steps: mean power of all channels together,
// 10 * log10(sum of squares / (channels * samples) + 1e-10), one value per step and one for the
// final partial step. Given the sample rate, the meter also measures the recording through a
// RumbleFilter and, where DC or rumble under the voice is strong enough to sway the decisions
// (see rumbleDecides), gives those levels instead, so an offset or a hum does not read as a
// mic's floor or as talk. Any other recording keeps its plain levels to the bit. The
// audio itself is left as it is. Samples that are not finite (NaN, infinity) count as silence, so a damaged
// recording still gives usable levels. Pure; the sums carry across blocks of any size.

#include "dsp/RumbleFilter.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace lilt
{
/** The sum of squares of x[0 .. count), samples that are not finite counted as silence. Pure and
    allocation free: the live mixer measures its steps on the audio thread with it. */
inline double finiteSumOfSquares (const float* x, int count) noexcept
{
    // Four independent sums keep the adds pipelined; only a block with a non-finite sample takes
    // the second, checking pass.
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    int j = 0;
    for (; j + 4 <= count; j += 4)
    {
        const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
        a0 += x0 * x0;
        a1 += x1 * x1;
        a2 += x2 * x2;
        a3 += x3 * x3;
    }
    for (; j < count; ++j)
        a0 += (double) x[j] * x[j];
    const double sum = (a0 + a1) + (a2 + a3);
    if (std::isfinite (sum))
        return sum;

    double a = 0;
    for (int k = 0; k < count; ++k)
        if (std::isfinite (x[k]))
            a += (double) x[k] * x[k];
    return a;
}

/** The level in dB of values samples (channels x samples) whose squares sum to sumOfSquares. */
inline float levelDbOf (double sumOfSquares, double values) noexcept
{
    return (float) (10.0 * std::log10 (sumOfSquares / values + 1e-10));
}

class LevelMeter
{
public:
    LevelMeter (int numChannels, int stepSamples);

    /** Measures through a RumbleFilter at RumbleFilter::meteringCornerHz too, for finish(). */
    LevelMeter (int numChannels, int stepSamples, double sampleRate);

    /** Measures numSamples samples of every channel (channels[c][0 .. numSamples)). */
    void add (const float* const* channels, int numSamples);

    /** Appends the final partial step, if any samples are pending; call once at the end. With
        the filter, values become the filtered levels where rumbleDecides says so. */
    void finish();

    /** Whether DC or rumble under the voice is strong enough to sway the decisions: its mean
        power (what the filter takes off, over the whole recording) comes within rumbleMarginDb
        of the recording's loud steps (the 98th percentile of its filtered levels), where the
        floor it makes could reach the speech under the largest "Speech starts at". A quiet
        rumbly room (brown noise 40 dB under the voice) keeps its plain levels. */
    static bool rumbleDecides (double rumblePowerDb, double loudDb) { return rumblePowerDb > loudDb - rumbleMarginDb; }
    static constexpr double rumbleMarginDb = 24.0;

    std::vector<float> values;
    bool measuredFiltered = false; // after finish(): values are the filtered levels

private:
    void addStepPart (const float* const* channels, int from, int count);
    void closeStep();

    int numChannels, stepSamples;
    double acc = 0.0;   // sum of squares of the current step so far
    int pending = 0;    // samples of the current step so far
    bool filtered = false;
    RumbleFilter rumble;
    double accFiltered = 0.0;      // the same through the filter
    std::vector<float> filteredValues;
    double plainEnergy = 0.0, filteredEnergy = 0.0; // of the whole recording
    int64_t measuredValues = 0;
};
} // namespace lilt
