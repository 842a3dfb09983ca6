#pragma once

// The analysis of a parlo mix: every mic read and measured (who talks when, arrival times, and
// the bleed paths when they are played or drawn), the settings chosen from the recordings when
// asked, and the picture of the analysed document.

#include "app/MixDocument.h"
#include "app/MixOptions.h"
#include "app/MixPlan.h"
#include "app/OutputTransaction.h"
#include "app/Progress.h"
#include "engine/LiltDocumentController.h"

#include <string>

namespace parloapp
{
struct MixAnalysis
{
    liltara::LiltDocumentController::Snapshot snapshot; // what the tracks are rendered with
    liltara::LiltDocumentController::Settling settled = liltara::LiltDocumentController::Settling::everything;
    std::string autoSentence; // what --auto chose
    double readingSeconds = 0.0, analysingSeconds = 0.0;
};

/** False with one sentence. */
bool analyseMix (const MixOptions& options, const MixPlan& plan, MixDocument& document, Progress& progress, MixAnalysis& analysis,
                 juce::String& error);

/** The first track's window as a PNG, put in the transaction with the other outputs. */
bool drawPicture (const MixOptions& options, const MixPlan& plan, MixDocument& document, OutputTransaction& transaction, juce::String& error);
} // namespace parloapp
