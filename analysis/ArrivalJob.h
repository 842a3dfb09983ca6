#pragma once

#include "ara/LiltDocumentController.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace liltara
{
/** Marks, for every 100 ms where two or more mics are clearly above their floors, the mics that
    heard the sound later than another [worker: "lilt arrival"]. */
class LiltDocumentController::ArrivalJob final : public juce::ThreadPoolJob
{
public:
    ArrivalJob (LiltDocumentController& controller, std::vector<lilt::Lane> lanes, std::vector<lilt::LaneAudio> laneAudio,
                double sampleRate, int32_t generation, std::unique_ptr<JobReaders> readers);

    JobStatus runJob() override;

    /** The whole measurement, without the controller. shouldStop is asked every 64 hint steps. */
    static lilt::ArrivalHints measure (const std::vector<lilt::Lane>& lanes, const std::vector<lilt::LaneAudio>& laneAudio,
                                       double sampleRate, lilt::ClipReader* reader, const std::function<bool()>& shouldStop);

private:
    bool shouldStop();

    LiltDocumentController& controller;
    std::vector<lilt::Lane> lanes;
    std::vector<lilt::LaneAudio> laneAudio;
    double sampleRate;
    int32_t generation;
    std::unique_ptr<JobReaders> readers;
};
} // namespace liltara
