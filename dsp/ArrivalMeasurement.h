#pragma once

// Arrival times: for every 100 ms where two or more mics are clearly above their floors, the mics
// that heard the sound later than another. Pure: reads its arguments (and audio through the
// given reader), returns the hints.

#include "base/Records.h"

#include <functional>
#include <vector>

namespace lilt
{
/** The whole measurement. laneAudio has one entry per lane; reader reads clips without a cache
    (may be null). shouldStop is asked every 64 hint steps; a stop returns the hints so far.
    Each of helpers is the reader of one more thread that takes a share of the steps (null where
    every clip is in memory); shouldStop is then asked from each of them. The hints are the same
    with any number of helpers. */
ArrivalHints measureArrival (const std::vector<Lane>& lanes, const std::vector<LaneAudio>& laneAudio, double sampleRate,
                             ClipReader* reader, const std::function<bool()>& shouldStop,
                             const std::vector<ClipReader*>& helpers = {});
} // namespace lilt
