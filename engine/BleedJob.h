#pragma once

#include "engine/JobReaders.h"
#include "engine/LatestResult.h"

#include <juce_core/juce_core.h>

namespace liltara
{
/** Measures, for every ordered pair of mics, how much of one person's voice reaches the other mic
    and with what delay, from moments where that person talks alone [worker: "lilt bleed"]. */
class BleedJob final : public juce::ThreadPoolJob
{
public:
    struct Inputs
    {
        std::shared_ptr<const lilt::Lilts> lilts;
        std::vector<lilt::LaneAudio> laneAudio;   // one per lane of lilts
        double sampleRate = 0.0;
        std::unique_ptr<JobReaders> readers;
        std::vector<std::unique_ptr<JobReaders>> helpers; // one for each further thread
    };

    BleedJob (Inputs inputs, LatestResult<lilt::BleedPlan>& result, int32_t generation);

    JobStatus runJob() override;

private:
    Inputs inputs;
    LatestResult<lilt::BleedPlan>& result;
    int32_t generation;
};
} // namespace liltara
