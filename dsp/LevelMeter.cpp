#include "dsp/LevelMeter.h"

#include <algorithm>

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
        rumbleSteps += values.back() - filteredValues.back() > rumbleStepDb ? 1 : 0;
    }
    acc = accFiltered = 0.0;
    pending = 0;
}

void LevelMeter::add (const float* const* channels, int numSamples)
{
    int done = 0;
    while (done < numSamples)
    {
        const int count = std::min (numSamples - done, stepSamples - pending);
        addStepPart (channels, done, count);
        done += count;
    }
}

void LevelMeter::finish()
{
    if (pending >= 1)
        closeStep();
    if (filtered && rumbleDecides (rumbleSteps, (int64_t) values.size()))
    {
        values.swap (filteredValues);
        measuredFiltered = true;
    }
    filteredValues = {};
}
} // namespace lilt
