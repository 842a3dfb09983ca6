/*
 * Turns pieces into lanes, marks lead and late lanes, and lets computeLilts work on them. The job
 * wraps that computation in two generation checks: the first saves the work when the job is
 * already outdated, the second keeps an outdated result from being handed in. The pieces must not
 * be null; the hints may be.
 */
#include "analysis/LiltsJob.h"

#include "analysis/LiltShaping.h"

namespace liltara
{
LiltDocumentController::LiltsJob::LiltsJob (LiltDocumentController& c, std::shared_ptr<const Pieces> p,
                                            const lilt::Settings& s, int32_t g, std::shared_ptr<const lilt::ArrivalHints> h)
    : juce::ThreadPoolJob ("lilt lilts"), controller (c), pieces (std::move (p)), settings (s), generation (g), hints (std::move (h))
{
}

lilt::Lilts LiltDocumentController::LiltsJob::compute (const Pieces& pieces, const lilt::Settings& settings,
                                                      const std::set<std::string>& favoured, const lilt::ArrivalHints* hints)
{
    int steps = 0;
    auto lanes = buildLanes (pieces, steps);

    for (auto& lane : lanes)
        lane.lead = favoured.count (lane.id) != 0;

    if (hints != nullptr && hints->stepSeconds > 0.0)
    {
        for (auto& lane : lanes)
        {
            // late runs parallel to keys, so a key's position picks its flags; a lane without a
            // match is left as buildLanes made it.
            const auto found = std::find (hints->keys.begin(), hints->keys.end(), lane.key);
            const auto index = (size_t) (found - hints->keys.begin());
            if (found == hints->keys.end() || index >= hints->late.size())
                continue;
            const auto& flags = hints->late[index];
            lane.late.assign ((size_t) steps, 0);
            for (int s = 0; s < steps; ++s)
            {
                // With hints every 0.1 s, step 25 lies at 0.25 s and takes flag 2. Steps past the
                // last flag stay 0, not late.
                const auto h = (size_t) ((double) s * 0.01 / hints->stepSeconds);
                if (h < flags.size())
                    lane.late[(size_t) s] = flags[h];
            }
        }
    }

    lilt::Lilts result;
    result.stepSeconds = 0.01;
    result.durationSeconds = 0.0;
    result.settings = settings;
    // Must come before the lanes are moved into the result, which leaves the local vector without
    // them.
    result.durationSeconds = lilt::computeLilts (lanes, settings);
    result.lanes = std::move (lanes);
    return result;
}

juce::ThreadPoolJob::JobStatus LiltDocumentController::LiltsJob::runJob()
{
    if (controller.liltsGeneration.load() != generation)
        return jobHasFinished;

    auto lilts = std::make_shared<const lilt::Lilts> (compute (*pieces, settings, controller.getFavoured(), hints.get()));

    if (controller.liltsGeneration.load() == generation)
        controller.handInLilts (std::move (lilts), generation);
    return jobHasFinished;
}
} // namespace liltara
