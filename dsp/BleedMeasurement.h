#pragma once

// The bleed measurement: for every ordered pair of mics, how much of one person's voice reaches
// the other mic and with what delay, from moments where that person talks alone. Pure: reads its
// arguments (and audio through the given reader), returns a plan.

#include "base/Records.h"

#include <functional>
#include <vector>

namespace lilt
{
/** A lane's noise floor and loud level, as the solo test sees them. */
struct BleedLaneStats
{
    float floor = -120.0f, loud = -114.0f;
    static BleedLaneStats of (const std::vector<float>& levels);
};

/** Timeline samples at which the solo blocks of a pair start: steps where the source lane is loud
    and the target quiet, in runs of at least 20 steps, cut into whole 8192-sample blocks and
    thinned to 300. Levels are the lanes' raw levels. */
std::vector<int64_t> soloBlocks (const std::vector<float>& source, const std::vector<float>& target,
                                 BleedLaneStats sourceStats, BleedLaneStats targetStats,
                                 float threshold, double stepSeconds, double sampleRate);

/** The whole measurement. laneAudio has one entry per lane of lilts; reader reads clips without a
    cache (may be null). shouldStop is asked before every pair; a stop returns the plan so far. */
BleedPlan measureBleed (const Lilts& lilts, const std::vector<LaneAudio>& laneAudio, double sampleRate,
                        ClipReader* reader, const std::function<bool()>& shouldStop);
} // namespace lilt
