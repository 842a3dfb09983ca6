#pragma once

#include "ara/LiltDocumentController.h"

#include <juce_core/juce_core.h>

namespace liltara
{
/** Measures, for every ordered pair of mics, how much of one person's voice reaches the other mic
    and with what delay, from moments where that person talks alone [worker: "lilt bleed"]. */
class LiltDocumentController::BleedJob final : public juce::ThreadPoolJob
{
public:
    BleedJob (LiltDocumentController& controller, std::shared_ptr<const lilt::Lilts> lilts,
              std::vector<lilt::LaneAudio> laneAudio, double sampleRate, int32_t generation,
              std::unique_ptr<JobReaders> readers);

    JobStatus runJob() override;

private:
    bool shouldStop();

    LiltDocumentController& controller;
    std::shared_ptr<const lilt::Lilts> lilts;
    std::vector<lilt::LaneAudio> laneAudio;
    double sampleRate;
    int32_t generation;
    std::unique_ptr<JobReaders> readers;
};
} // namespace liltara
