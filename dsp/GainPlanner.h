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
// setup() allocates; clear() and push() do not. push() is inline: the limiter calls it every 16
// samples and the forecast every 2 ms, several times over.

#include <algorithm>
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

inline float GainPlanner::push (int64_t g, float need) noexcept
{
    if (need >= 1.0f && idle())
        return 1.0f; // the rings hold nothing but ones, so where they point does not matter

    while (holdCount > 0 && holdValue[(size_t) ((holdHead + holdCount - 1) & holdMask)] >= need)
        --holdCount;
    if (need < 1.0f)
    {
        const auto at = (size_t) ((holdHead + holdCount) & holdMask);
        holdGroup[at] = g;
        holdValue[at] = need;
        ++holdCount;
    }
    while (holdCount > 0 && holdGroup[(size_t) holdHead] <= g - holdGroups)
    {
        holdHead = (holdHead + 1) & holdMask;
        --holdCount;
    }
    const float held = holdCount > 0 ? holdValue[(size_t) holdHead] : 1.0f;

    // In double: near 1, a float's steps are coarser than one group's release.
    envelope = std::min ((double) held, 1.0 - (1.0 - envelope) * releaseFactor);
    if (held == 1.0f && envelope > 0.999999)
        envelope = 1.0;

    sumA += envelope - ringA[(size_t) indexA];
    ringA[(size_t) indexA] = envelope;
    const double a = sumA * (1.0 / boxA);
    sumB += a - ringB[(size_t) indexB];
    ringB[(size_t) indexB] = a;
    const float smoothed = (float) std::min (1.0, sumB * (1.0 / boxB));
    indexA = indexA + 1 == boxA ? 0 : indexA + 1;
    indexB = indexB + 1 == boxB ? 0 : indexB + 1;

    settled = envelope == 1.0 ? settled + 1 : 0;
    if (settled == boxA + boxB)
    {
        // Both averages now hold ones only: exact again, without the running sums' drift.
        std::fill (ringA.begin(), ringA.end(), 1.0);
        std::fill (ringB.begin(), ringB.end(), 1.0);
        sumA = boxA;
        sumB = boxB;
        return 1.0f;
    }
    return smoothed;
}
} // namespace lilt
