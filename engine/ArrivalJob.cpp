#include "engine/ArrivalJob.h"

#include "dsp/ArrivalMeasurement.h"

namespace liltara
{
ArrivalJob::ArrivalJob (Inputs i, LatestResult<lilt::ArrivalHints>& r, int32_t g)
    : juce::ThreadPoolJob ("lilt arrival"), inputs (std::move (i)), result (r), generation (g)
{
}

juce::ThreadPoolJob::JobStatus ArrivalJob::runJob()
{
    // The measurement asks whether to stop once every 64 hint steps of 100 ms, whichever thread
    // takes them, so the asks count its way through the recording.
    const auto hintSteps = inputs.lanes.empty() ? 0 : (int64_t) inputs.lanes.front().levels.size() / 10;
    ProgressSteps<lilt::ArrivalHints> steps (result, generation, (hintSteps + 63) / 64);
    auto hints = std::make_shared<const lilt::ArrivalHints> (
        lilt::measureArrival (inputs.lanes, inputs.laneAudio, inputs.sampleRate, inputs.readers.get(), [&]
        {
            steps.step();
            return shouldExit() || ! result.isCurrent (generation);
        }, clipReaders (inputs.helpers)));
    steps.finish();
    result.handIn (std::move (hints), generation);
    return jobHasFinished;
}
} // namespace liltara
