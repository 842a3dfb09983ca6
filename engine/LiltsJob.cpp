#include "engine/LiltsJob.h"

#include "dsp/LiltShaping.h"

#include <algorithm>
#include <cmath>

namespace liltara
{
LiltsJob::LiltsJob (Inputs i, LatestResult<ComputedLilts>& r, int32_t g)
    : juce::ThreadPoolJob ("lilt lilts"), inputs (std::move (i)), result (r), generation (g)
{
}

lilt::Lilts LiltsJob::compute (const Pieces& pieces, const lilt::Settings& settings,
                               const std::set<std::string>& leads, const lilt::ArrivalHints* hints)
{
    int steps = 0;
    auto lanes = buildLanes (pieces, steps);

    // Marks made now are kept by the lane's id; a document from before tracks had identities
    // marks lanes by name.
    for (auto& lane : lanes)
        lane.lead = leads.count (lane.id) != 0 || leads.count (lane.nameId) != 0;

    // Hint steps are whole multiples of the 10 ms level steps; steps map to hints in integers
    // (in floating point 0.3 / 0.1 would give hint 2 for step 30).
    const auto stepsPerHint = hints != nullptr ? std::llround (hints->stepSeconds / 0.01) : 0;
    if (hints != nullptr && stepsPerHint > 0)
    {
        for (auto& lane : lanes)
        {
            const auto found = std::find (hints->keys.begin(), hints->keys.end(), lane.key);
            const auto index = (size_t) (found - hints->keys.begin());
            if (found == hints->keys.end() || index >= hints->late.size())
                continue;
            const auto& flags = hints->late[index];
            lane.late.assign ((size_t) steps, 0);
            for (int s = 0; s < steps; ++s)
            {
                const auto h = (size_t) (s / stepsPerHint);
                if (h < flags.size())
                    lane.late[(size_t) s] = flags[h];
            }
        }
    }

    lilt::Lilts lilts;
    lilts.stepSeconds = 0.01;
    lilts.settings = settings;
    lilts.cut = std::any_of (pieces.begin(), pieces.end(), [] (const Piece& p) { return p.start + p.duration > maxSteps * 0.01; });
    lilts.durationSeconds = lilt::computeLilts (lanes, settings);
    lilts.lanes = std::move (lanes);
    return lilts;
}

juce::ThreadPoolJob::JobStatus LiltsJob::runJob()
{
    if (! result.isCurrent (generation))
        return jobHasFinished;

    auto lilts = std::make_shared<const lilt::Lilts> (compute (*inputs.pieces, inputs.settings, inputs.leads, inputs.hints.get()));
    result.handIn (std::make_shared<const ComputedLilts> (ComputedLilts { std::move (lilts), inputs.pieces, inputs.hints }), generation);
    return jobHasFinished;
}
} // namespace liltara
