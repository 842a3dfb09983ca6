#pragma once

// From lanes of levels to one gain curve (lilt) per mic: who speaks, who holds the floor in
// pauses, the target of every mic at every step, and the hold, smoothing and ramps that keep the
// room from pumping. Pure: no controller, no JUCE; safe on any thread.

#include "base/Records.h"

#include <vector>

namespace lilt
{
/** Sets every maximal run of 0s shorter than shortestGap that has 1s on both sides to 1. */
void fillGaps (std::vector<char>& flags, int shortestGap);

/** Sets every maximal run of 1s shorter than shortestRun to 0, wherever it lies. */
void dropBursts (std::vector<char>& flags, int shortestRun);

/** The current talker at every step: the speaking mic with the best score (bridged level above
    its floor plus its bias; the earlier lane wins ties), held through pauses, and back-filled
    before the first talker. -1 everywhere when nobody ever talks. */
std::vector<int> findOwners (const std::vector<std::vector<char>>& speaking, const std::vector<std::vector<float>>& bridged,
                             const std::vector<float>& floors, const std::vector<float>& bias);

/** Hold (the highest target of the last hold steps), a 1-2-3-4-3-2-1 smoothing, then opening
    ramps spread before each rise and closing ramps after each fall. */
std::vector<float> shapeTargets (const std::vector<float>& targets, const Settings& settings);

/** Computes gainDb, gain, loudDb and speaking of every lane from its levels, lead flag and late
    flags; returns the lanes' duration in seconds. Lanes must all have the same number of steps.
    speaking (each lane's, and the out parameter when given, [lane][step]) is who speaks at each
    step after the gap filling and burst dropping. */
double computeLilts (std::vector<Lane>& lanes, const Settings& settings,
                     std::vector<std::vector<char>>* speaking = nullptr);
} // namespace lilt
