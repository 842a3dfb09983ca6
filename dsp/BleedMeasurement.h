#pragma once

// The bleed measurement: for every ordered pair of mics, the path by which one person's voice
// reaches the other mic, measured as a filter from moments where that person talks alone (the
// speaker decision says so, and the person is loud enough), then the filters that playback
// subtracts, designed from all paths together. Pure: reads its arguments (and audio through the
// given reader), returns a plan.

#include "base/Records.h"

#include <functional>
#include <utility>
#include <vector>

namespace lilt
{
/** Stretches where the lane at index source talks alone, in timeline samples [first, end): steps
    where its speaking flag is set and no other lane's is, and its level (bridged over the syllables,
    as the decision sees it) is within 6 dB of its loud level and at least the threshold above its
    floor; runs trimmed by 200 ms at the start (another person's last words still ring in the
    room) and 100 ms at the end. */
std::vector<std::pair<int64_t, int64_t>> soloRuns (const Lilts& lilts, size_t source, double sampleRate);

/** Where the blocks of a pair start (timeline samples of the target's block): half-overlapping
    blocks of blockLength inside the runs, thinned evenly over the recording to at most
    maxBlocks. */
std::vector<int64_t> soloBlockStarts (const std::vector<std::pair<int64_t, int64_t>>& runs, int blockLength, int maxBlocks);

/** The whole measurement. laneAudio has one entry per lane of lilts; reader reads clips without a
    cache (may be null). shouldStop is asked before every pair; a stop returns an empty plan.
    Each of helpers is the reader of one more thread that takes pairs in turn (null where every
    clip is in memory); shouldStop is then asked from each of them. The plan is the same with any
    number of helpers. */
BleedPlan measureBleed (const Lilts& lilts, const std::vector<LaneAudio>& laneAudio, double sampleRate,
                        ClipReader* reader, const std::function<bool()>& shouldStop,
                        const std::vector<ClipReader*>& helpers = {});
} // namespace lilt
