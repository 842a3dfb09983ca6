#include "dsp/GainPlanner.h"

#include <algorithm>
#include <cmath>

namespace lilt
{
void GainPlanner::setup (double groupsPerSecond, float lookAheadMs, float releaseMs, int marginGroups)
{
    const double perMs = groupsPerSecond / 1000.0;
    boxA = std::max (1, (int) std::lround (0.5 * std::max (0.0f, lookAheadMs) * perMs));
    boxB = boxA;
    margin = std::max (1, marginGroups);
    holdGroups = boxA + boxB - 1 + 2 * margin;
    delay = boxA + boxB - 2 + margin;
    releaseFactor = std::exp (-1.0 / std::max (1.0, std::max (0.0f, releaseMs) * perMs));
    int size = 1;
    while (size < holdGroups + 1)
        size *= 2;
    holdMask = size - 1;
    holdGroup.assign ((size_t) size, 0);
    holdValue.assign ((size_t) size, 1.0f);
    ringA.assign ((size_t) boxA, 1.0);
    ringB.assign ((size_t) boxB, 1.0);
    clear();
}

void GainPlanner::clear() noexcept
{
    holdHead = holdCount = 0;
    envelope = 1.0;
    std::fill (ringA.begin(), ringA.end(), 1.0);
    std::fill (ringB.begin(), ringB.end(), 1.0);
    sumA = boxA;
    sumB = boxB;
    indexA = indexB = 0;
    settled = boxA + boxB;
}

float GainPlanner::push (int64_t g, float need) noexcept
{
    if (need >= 1.0f && idle())
        return 1.0f; // the rings hold nothing but ones, so where they point does not matter
    return smooth (hold (g, need));
}

// The running minimum of the requirements of the last holdGroups groups, group g's included.
float GainPlanner::hold (int64_t g, float need) noexcept
{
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
    return holdCount > 0 ? holdValue[(size_t) holdHead] : 1.0f;
}

// The release, then the two moving averages.
float GainPlanner::smooth (float held) noexcept
{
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
