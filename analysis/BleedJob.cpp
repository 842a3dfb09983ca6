/*
 * On a pool thread, hands the controller a default-constructed BleedPlan, provided the generation
 * given to the job still equals the controller's bleedGeneration.
 */
#include "analysis/BleedJob.h"

namespace liltara
{
LiltDocumentController::BleedJob::BleedJob (LiltDocumentController& c, std::shared_ptr<const lilt::Lilts> l,
                                            std::vector<lilt::LaneAudio> audio, double rate, int32_t g,
                                            std::unique_ptr<JobReaders> r)
    : juce::ThreadPoolJob ("lilt bleed"), controller (c), lilts (std::move (l)), laneAudio (std::move (audio)),
      sampleRate (rate), generation (g), readers (std::move (r))
{
}

bool LiltDocumentController::BleedJob::shouldStop()
{
    // True once the pool asks the job to exit or a different generation has been set, which makes
    // this job's result outdated.
    return shouldExit() || controller.bleedGeneration.load() != generation;
}

juce::ThreadPoolJob::JobStatus LiltDocumentController::BleedJob::runJob()
{
    auto plan = std::make_shared<lilt::BleedPlan>();
    if (controller.bleedGeneration.load() == generation)
        controller.handInBleed (std::move (plan), generation);
    return jobHasFinished;
}
} // namespace liltara
