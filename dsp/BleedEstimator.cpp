#include "dsp/BleedEstimator.h"

#include <algorithm>
#include <cmath>

namespace lilt
{
BleedEstimator::BleedEstimator (double rate)
    : sampleRate (rate), cross ((size_t) RealTransform::bins)
{
}

void BleedEstimator::addBlock (const float* source, const float* target)
{
    double es = 0.0, et = 0.0;
    for (int i = 0; i < blockLength; ++i)
    {
        es += (double) source[i] * source[i];
        et += (double) target[i] * target[i];
    }
    sourceEnergy += es;
    targetEnergy += et;
    ++blocks;

    // Each block zero-padded to twice its length, so the correlation does not wrap around (the
    // upper halves of both signals stay zero).
    std::copy (source, source + blockLength, sourceTransform.signal());
    std::copy (target, target + blockLength, targetTransform.signal());
    sourceTransform.forward();
    targetTransform.forward();

    const auto* s = sourceTransform.spectrum();
    const auto* t = targetTransform.spectrum();
    for (size_t k = 0; k < cross.size(); ++k)
        cross[k] += std::conj (s[k]) * t[k];
}

std::optional<BleedEstimator::Estimate> BleedEstimator::estimate()
{
    if (sourceEnergy < 1e-9 || targetEnergy < 1e-9)
        return std::nullopt;

    // r[l] = sum over blocks of a[i] c[i + l]; a negative lag l sits at index N + l.
    std::copy (cross.begin(), cross.end(), sourceTransform.spectrum());
    sourceTransform.inverse();
    const float* r = sourceTransform.signal();
    auto at = [&] (int64_t lag) { return r[(size_t) (((lag % transformSize) + transformSize) % transformSize)]; };

    // Blocks of blockLength zero-padded to transformSize hold lags up to blockLength - 1 either
    // way; beyond that the correlation would wrap around, so the search stops there (above
    // about 200 kHz the 40 ms would reach past it).
    constexpr int64_t representable = blockLength - 1;
    const auto lowest = -std::min ((int64_t) std::lround (0.002 * sampleRate), representable);
    const auto highest = std::min ((int64_t) std::lround (0.04 * sampleRate), representable);
    float best = 0.0f;
    int64_t d = 0;
    for (auto lag = lowest; lag <= highest; ++lag)
        if (std::abs (at (lag)) > best)
        {
            best = std::abs (at (lag));
            d = lag;
        }

    const double y1 = std::abs (at (d - 1)), y2 = std::abs (at (d)), y3 = std::abs (at (d + 1));
    const double den = y1 - 2.0 * y2 + y3;
    const double frac = std::abs (den) > 1e-12 ? std::clamp (0.5 * (y1 - y3) / den, -0.5, 0.5) : 0.0;

    Estimate e;
    e.delaySamples = (double) d + frac;
    e.gain = (float) (at (d) / sourceEnergy);
    e.correlation = (float) (std::abs (at (d)) / std::sqrt (sourceEnergy * targetEnergy));

    if (! (e.correlation >= 0.15f) || ! (std::abs (e.gain) >= 0.003f && std::abs (e.gain) <= 0.7f))
        return std::nullopt;
    return e;
}
} // namespace lilt
