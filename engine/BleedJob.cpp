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
    // The measurement asks whether to stop before every ordered pair of mics, whichever thread
    // takes it, so the asks count the pairs begun.
    const auto mics = (int64_t) inputs.laneAudio.size();
    ProgressSteps<lilt::BleedPlan> steps (result, generation, mics * (mics - 1));
    auto plan = std::make_shared<const lilt::BleedPlan> (
        lilt::measureBleed (*inputs.lilts, inputs.laneAudio, inputs.sampleRate, inputs.readers.get(), [&]
        {
            steps.step();
            return shouldExit() || ! result.isCurrent (generation);
        }, clipReaders (inputs.helpers)));
    steps.finish();
    result.handIn (std::move (plan), generation);
    return jobHasFinished;
}
} // namespace liltara
