#pragma once

#include "engine/LatestResult.h"
#include "engine/Pieces.h"

#include <juce_core/juce_core.h>

#include <set>

namespace liltara
{
/** Lilts together with the pieces they were computed from (the bleed and arrival jobs read the
    audio of exactly those pieces). */
struct ComputedLilts
{
    std::shared_ptr<const lilt::Lilts> lilts;
    std::shared_ptr<const Pieces> pieces;
    std::shared_ptr<const lilt::ArrivalHints> hints; // the hints they were computed with
};

/** Computes one gain curve per mic lane from the pieces, the settings, the lead marks and the
    arrival hints [worker: "lilt lilts"], and hands the result in unless a newer job exists. */
class LiltsJob final : public juce::ThreadPoolJob
{
public:
    struct Inputs
    {
        std::shared_ptr<const Pieces> pieces;
        lilt::Settings settings;
        std::set<std::string> leads;   // lane ids marked as leads
        std::shared_ptr<const lilt::ArrivalHints> hints;
    };

    LiltsJob (Inputs inputs, LatestResult<ComputedLilts>& result, int32_t generation);

    JobStatus runJob() override;

    /** The whole computation: lanes from the pieces, lead marks, late flags from the hints, then
        the lilts. */
    static lilt::Lilts compute (const Pieces& pieces, const lilt::Settings& settings,
                                const std::set<std::string>& leads, const lilt::ArrivalHints* hints);

private:
    Inputs inputs;
    LatestResult<ComputedLilts>& result;
    int32_t generation;
};
} // namespace liltara
