/*
 * Sizes and resets the hold queue and averaging rings that push() runs on; setup() must come
 * first.
 */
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
    // One slot beyond the hold, because push() appends before it expires. With boxes of 3 and
    // margin 1, holdGroups is 7, so the size is 8 and the mask 7.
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
    // The sums must equal their rings' contents, since push() only adds differences.
    sumA = boxA;
    sumB = boxB;
    indexA = indexB = 0;
    // Counts as settled at once, so idle() holds from the start.
    settled = boxA + boxB;
}
} // namespace lilt
