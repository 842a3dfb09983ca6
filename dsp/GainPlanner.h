#pragma once

// From each group's requirement (the gain its peak allows, 1 when it stays under) to a smooth
// gain, group by group; the true-peak limiter runs it per 16 samples, the loudness meter's
// forecast per 2 ms, so the forecast follows the limiter's own curve.
//
// A running minimum holds every requirement over `hold` groups; the release lets the result
// rise toward 1 (never above what the hold allows); two moving averages of `boxA` and `boxB`
// groups smooth it. A requirement held from group g reaches every gain within `margin` groups
// of g: push (g, need) returns the gain of group g - delay, which is at or under every
// requirement of groups g - delay - margin ... g - delay + margin.
//
// setup() allocates; clear() and push() do not.

#include <cstdint>
#include <vector>

namespace lilt
{
class GainPlanner
{
public:
    void setup (double groupsPerSecond, float lookAheadMs, float releaseMs, int marginGroups);
    void clear() noexcept;

    /** Nothing held, fully released, both averages at 1: a group that needs nothing gives 1. */
    bool idle() const noexcept { return holdCount == 0 && settled >= boxA + boxB; }

    float push (int64_t g, float need) noexcept;

    /** Groups from a requirement to the gain push() returns for it. */
    int delay = 0;

private:
    float hold (int64_t g, float need) noexcept;
    float smooth (float held) noexcept;

    int boxA = 1, boxB = 1, margin = 1, holdGroups = 1, holdMask = 1;
    double releaseFactor = 0.0;
    std::vector<int64_t> holdGroup; // running minimum: (group, requirement), requirements rising
    std::vector<float> holdValue;
    int holdHead = 0, holdCount = 0;
    double envelope = 1.0;
    std::vector<double> ringA, ringB;
    double sumA = 0.0, sumB = 0.0;
    int indexA = 0, indexB = 0;
    int64_t settled = 0; // groups in a row with the envelope at exactly 1
};
} // namespace lilt
