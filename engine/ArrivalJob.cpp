#include "engine/ArrivalJob.h"

#include "dsp/ArrivalMeasurement.h"

#include <algorithm>
#include <atomic>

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
    const auto asks = (double) std::max<int64_t> (1, (hintSteps + 63) / 64);
    std::atomic<int64_t> asked { 0 };
    auto hints = std::make_shared<const lilt::ArrivalHints> (
        lilt::measureArrival (inputs.lanes, inputs.laneAudio, inputs.sampleRate, inputs.readers.get(), [&]
        {
            result.reportProgress ((float) std::min (1.0, (double) ++asked / asks), generation);
            return shouldExit() || ! result.isCurrent (generation);
        }, clipReaders (inputs.helpers)));
    result.reportProgress (1.0f, generation);
    result.handIn (std::move (hints), generation);
    return jobHasFinished;
}
} // namespace liltara
