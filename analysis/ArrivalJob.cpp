/*
 * On a pool thread, hands the controller a default-constructed ArrivalHints, provided the
 * generation given to the job is still the controller's current one.
 */
#include "analysis/ArrivalJob.h"

namespace liltara
{
LiltDocumentController::ArrivalJob::ArrivalJob (LiltDocumentController& c, std::vector<lilt::Lane> l,
                                                std::vector<lilt::LaneAudio> audio, double rate, int32_t g,
                                                std::unique_ptr<JobReaders> r)
    : juce::ThreadPoolJob ("lilt arrival"), controller (c), lanes (std::move (l)), laneAudio (std::move (audio)),
      sampleRate (rate), generation (g), readers (std::move (r))
{
}

bool LiltDocumentController::ArrivalJob::shouldStop()
{
    // Either the pool wants the thread to end, or arrivalGeneration has moved on and a result of
    // this job would be outdated.
    return shouldExit() || controller.arrivalGeneration.load() != generation;
}

juce::ThreadPoolJob::JobStatus LiltDocumentController::ArrivalJob::runJob()
{
    auto hints = std::make_shared<lilt::ArrivalHints>();
    if (controller.arrivalGeneration.load() == generation)
        controller.handInArrival (std::move (hints), generation);
    return jobHasFinished;
}
} // namespace liltara
