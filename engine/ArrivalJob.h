#pragma once

#include "engine/JobReaders.h"
#include "engine/LatestResult.h"

#include <juce_core/juce_core.h>

namespace liltara
{
/** Marks, for every 100 ms where two or more mics are clearly above their floors, the mics that
    heard the sound later than another [worker: "lilt arrival"]. */
class ArrivalJob final : public juce::ThreadPoolJob
{
public:
    struct Inputs
    {
        std::vector<lilt::Lane> lanes;            // keys and levels
        std::vector<lilt::LaneAudio> laneAudio;   // one per lane
        double sampleRate = 0.0;
        std::unique_ptr<JobReaders> readers;
        std::vector<std::unique_ptr<JobReaders>> helpers; // one for each further thread
    };

    ArrivalJob (Inputs inputs, LatestResult<lilt::ArrivalHints>& result, int32_t generation);

    JobStatus runJob() override;

private:
    Inputs inputs;
    LatestResult<lilt::ArrivalHints>& result;
    int32_t generation;
};
} // namespace liltara
