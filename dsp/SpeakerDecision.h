#pragma once

// Who is talking: a robust level statistic, a smoothing that bridges the dips between
// syllables, and the bleed-aware decision of which mic carries the talker at each 10 ms step.
// Pure functions: they read their arguments and return values; safe on any thread.

#include "base/Records.h"

#include <vector>

namespace lilt
{
/** The value at index min(m - 1, trunc(fraction * m)) of the valid levels (> -199) in ascending
    order, m being their count; -120 when there are none. */
float percentileDb (const std::vector<float>& levels, float fraction);

/** A dilation over +-radius steps followed by a moving mean of the dilated curve over +-radius
    steps; steps without a level (<= -199) stay -200. */
std::vector<float> bridgeLevels (const std::vector<float>& levels, int radius);

/** For every mic and step, whether the mic carries the person talking, and the leak matrix.

    levels: one curve per mic (T = size of the first; others at least as long); floors: each
    mic's noise floor; bias: dB bonus per mic (missing entries are 0); settings: its threshold;
    late: null or [mic][step] flags that forbid a mic to speak there (missing entries are 0).

    A mic speaks when it is at least threshold above its floor and more than 3 dB above the
    bleed the other mics predict in it. The predicted bleed uses the leak matrix, which starts
    at 10 dB for every pair and is measured three times from clear solo talk (the lower
    quartile of at least 300 differences, clamped to 3..40 dB). */
SpeakerDecision decideSpeakers (const std::vector<std::vector<float>>& levels, const std::vector<float>& floors,
                                const std::vector<float>& bias, const Settings& settings,
                                const std::vector<std::vector<char>>* late);
} // namespace lilt
