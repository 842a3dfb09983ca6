#pragma once

#include "ara/LiltDocumentController.h"

#include <juce_core/juce_core.h>

#include <functional>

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

    /** A lane's noise floor and loud level, as the solo test sees them. */
    struct LaneStats
    {
        float floor = -120.0f, loud = -114.0f;
        static LaneStats of (const std::vector<float>& levels);
    };

    /** Timeline samples at which the solo blocks of a pair start: steps where the source lane
        is loud and the target quiet, in runs of at least 20 steps, cut into whole 8192-sample
        blocks and thinned to 300. Levels are the lanes' raw levels. */
    static std::vector<int64_t> soloBlocks (const std::vector<float>& source, const std::vector<float>& target,
                                            LaneStats sourceStats, LaneStats targetStats,
                                            float threshold, double stepSeconds, double sampleRate);

    /** The whole measurement, without the controller. shouldStop is asked before every pair. */
    static lilt::BleedPlan measure (const lilt::Lilts& lilts, const std::vector<lilt::LaneAudio>& laneAudio, double sampleRate,
                                    lilt::ClipReader* reader, const std::function<bool()>& shouldStop);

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
