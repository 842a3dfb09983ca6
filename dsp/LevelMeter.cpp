#include "dsp/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace lilt
{
namespace
{
double sumOfSquares (const float* x, int count) noexcept
{
    // Four independent sums keep the adds pipelined.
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
    return (a0 + a1) + (a2 + a3);
}

double finiteSumOfSquares (const float* x, int count) noexcept
{
    double a = 0;
    for (int j = 0; j < count; ++j)
        if (std::isfinite (x[j]))
            a += (double) x[j] * x[j];
    return a;
}
} // namespace

LevelMeter::LevelMeter (int channels, int step)
    : numChannels (std::max (channels, 1)), stepSamples (std::max (step, 1))
{
}

void LevelMeter::addStepPart (const float* const* channels, int from, int count)
{
    for (int c = 0; c < numChannels; ++c)
    {
        auto part = sumOfSquares (channels[c] + from, count);
        if (! std::isfinite (part))
            part = finiteSumOfSquares (channels[c] + from, count);
        acc += part;
    }
    pending += count;

    if (pending == stepSamples)
        closeStep();
}

void LevelMeter::closeStep()
{
    values.push_back ((float) (10.0 * std::log10 (acc / ((double) numChannels * pending) + 1e-10)));
    acc = 0.0;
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
}
} // namespace lilt
