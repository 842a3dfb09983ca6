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
    auto hints = std::make_shared<const lilt::ArrivalHints> (
        lilt::measureArrival (inputs.lanes, inputs.laneAudio, inputs.sampleRate, inputs.readers.get(),
                              [this] { return shouldExit() || ! result.isCurrent (generation); }, clipReaders (inputs.helpers)));
    result.handIn (std::move (hints), generation);
    return jobHasFinished;
}
} // namespace liltara
