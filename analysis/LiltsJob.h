#pragma once

#include "ara/LiltDocumentController.h"

#include <juce_core/juce_core.h>

namespace liltara
{
/** Computes one gain curve per mic lane from the pieces, the settings, the lead marks and the
    arrival hints [worker: "lilt lilts"], and hands the result in unless a newer job exists. */
class LiltDocumentController::LiltsJob final : public juce::ThreadPoolJob
{
public:
    LiltsJob (LiltDocumentController& controller, std::shared_ptr<const Pieces> pieces, const lilt::Settings& settings,
              int32_t generation, std::shared_ptr<const lilt::ArrivalHints> hints);

    JobStatus runJob() override;

    /** The whole computation, without the controller: lanes from the pieces, lead marks from the
        favoured ids, late flags from the hints, then the lilts. */
    static lilt::Lilts compute (const Pieces& pieces, const lilt::Settings& settings,
                                const std::set<std::string>& favoured, const lilt::ArrivalHints* hints);

private:
    LiltDocumentController& controller;
    std::shared_ptr<const Pieces> pieces;
    lilt::Settings settings;
    int32_t generation;
    std::shared_ptr<const lilt::ArrivalHints> hints;
};
} // namespace liltara
