#include "engine/BleedJob.h"

#include "dsp/BleedMeasurement.h"

#include <algorithm>
#include <atomic>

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
    const auto pairs = (double) std::max<int64_t> (1, mics * (mics - 1));
    std::atomic<int64_t> asked { 0 };
    auto plan = std::make_shared<const lilt::BleedPlan> (
        lilt::measureBleed (*inputs.lilts, inputs.laneAudio, inputs.sampleRate, inputs.readers.get(), [&]
        {
            result.reportProgress ((float) std::min (1.0, (double) ++asked / pairs), generation);
            return shouldExit() || ! result.isCurrent (generation);
        }, clipReaders (inputs.helpers)));
    result.reportProgress (1.0f, generation);
    result.handIn (std::move (plan), generation);
    return jobHasFinished;
}
} // namespace liltara
