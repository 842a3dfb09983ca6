#pragma once

// The bleed of one ordered pair of mics: how much of the source mic's signal the target mic
// holds, and how much later. Blocks where the source's person talks alone are added up as a
// cross-spectrum; the peak of the cross-correlation between -2 ms and +40 ms gives the delay
// (refined between samples with a parabola), the least-squares factor at that lag the gain.

#include "dsp/RealTransform.h"

#include <complex>
#include <optional>
#include <vector>

namespace lilt
{
class BleedEstimator
{
public:
    static constexpr int blockLength = 8192;
    static constexpr int transformSize = 16384;

    struct Estimate
    {
        float gain = 0.0f;           // signed least-squares factor
        double delaySamples = 0.0;   // positive: the target hears the source later
        float correlation = 0.0f;    // normalised, 0 to 1
    };

    explicit BleedEstimator (double sampleRate);

    /** Adds one block of blockLength source and target samples. */
    void addBlock (const float* source, const float* target);

    /** The path, or nothing when the energies, the correlation or the gain say there is none. */
    std::optional<Estimate> estimate();

    int blocks = 0;
    double sourceEnergy = 0.0, targetEnergy = 0.0;

private:
    double sampleRate;
    std::vector<std::complex<float>> cross;   // bins 0 .. N/2 (the rest mirror them)
    RealTransform sourceTransform, targetTransform;
};
} // namespace lilt
