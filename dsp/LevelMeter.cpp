/*
 * Cuts incoming blocks into fixed steps and turns the energy of each into one dB value. add()
 * feeds addStepPart(), which closes a step once it is full; finish() closes the partial one, then
 * picks the plain or the filtered series. Both are gathered side by side because that choice needs
 * the energy of the whole recording.
 */
#include "dsp/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace lilt
{
LevelMeter::LevelMeter (int channels, int step)
    : numChannels (std::max (channels, 1)), stepSamples (std::max (step, 1))
{
}

LevelMeter::LevelMeter (int channels, int step, double sampleRate) : LevelMeter (channels, step)
{
    filtered = true;
    rumble.prepare (sampleRate, numChannels);
}

void LevelMeter::addStepPart (const float* const* channels, int from, int count)
{
    for (int c = 0; c < numChannels; ++c)
    {
        acc += finiteSumOfSquares (channels[c] + from, count);
        if (filtered)
            accFiltered += rumble.filteredEnergy (c, channels[c] + from, count);
    }
    pending += count;

    if (pending == stepSamples)
        closeStep();
}

void LevelMeter::closeStep()
{
    values.push_back (levelDbOf (acc, (double) numChannels * pending));
    if (filtered)
    {
        filteredValues.push_back (levelDbOf (accFiltered, (double) numChannels * pending));
        plainEnergy += acc;
        filteredEnergy += accFiltered;
        measuredValues += (int64_t) numChannels * pending;
    }
    acc = accFiltered = 0.0;
    pending = 0;
}

void LevelMeter::add (const float* const* channels, int numSamples)
{
    int done = 0;
    while (done < numSamples)
    {
        // No part crosses a step's end, so addStepPart() can test for a full step with ==: with
        // 480-sample steps, a first block of 512 splits into 480 and 32.
        const int count = std::min (numSamples - done, stepSamples - pending);
        addStepPart (channels, done, count);
        done += count;
    }
}

void LevelMeter::finish()
{
    if (pending >= 1)
        closeStep();
    // Under a second there is too little to tell a rumble from a voice.
    if (filtered && filteredValues.size() >= 100)
    {
        // nth_element reorders its range, so it gets a copy: filteredValues must stay in time
        // order in case it becomes the result. With 200 steps the index is 195.
        auto sorted = filteredValues;
        const auto at = sorted.begin() + (std::ptrdiff_t) ((double) (sorted.size() - 1) * 0.98);
        std::nth_element (sorted.begin(), at, sorted.end());
        // The max keeps rounding from giving log10 a negative argument, and 1e-20 makes nothing
        // removed read as -200 dB.
        const double rumbleDb = 10.0 * std::log10 (std::max (0.0, plainEnergy - filteredEnergy) / (double) std::max<int64_t> (1, measuredValues) + 1e-20);
        measuredFiltered = rumbleDecides (rumbleDb, *at);
    }
    if (measuredFiltered)
    {
        values.swap (filteredValues);
    }
    filteredValues = {};
}
} // namespace lilt
