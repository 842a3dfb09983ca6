#include "engine/BleedJob.h"

#include "dsp/BleedMeasurement.h"

namespace liltara
{
BleedJob::BleedJob (Inputs i, LatestResult<lilt::BleedPlan>& r, int32_t g)
    : juce::ThreadPoolJob ("lilt bleed"), inputs (std::move (i)), result (r), generation (g)
{
}

juce::ThreadPoolJob::JobStatus BleedJob::runJob()
{
    auto plan = std::make_shared<const lilt::BleedPlan> (
        lilt::measureBleed (*inputs.lilts, inputs.laneAudio, inputs.sampleRate, inputs.readers.get(),
                            [this] { return shouldExit() || ! result.isCurrent (generation); }, clipReaders (inputs.helpers)));
    result.handIn (std::move (plan), generation);
    return jobHasFinished;
}
} // namespace liltara
