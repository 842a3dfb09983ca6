#pragma once

// The finish of a parlo mix: the bleed paths that were measured while the tracks rendered, the
// encoders finished, the mix and its MP3 read back and measured (an MP3 over the ceiling
// encoded again under it), the episode's tags written, and every written file handed to the
// transaction, with the who-talks-when files and the state.

#include "app/MixAnalysis.h"
#include "app/MixDocument.h"
#include "app/MixOptions.h"
#include "app/MixOutputs.h"
#include "app/MixPlan.h"
#include "app/MixRender.h"
#include "app/OutputTransaction.h"

namespace parloapp
{
/** False with one sentence; nothing is then put in place. */
bool finishMix (const MixOptions& options, const MixPlan& plan, MixDocument& document, const MixAnalysis& analysis, MixOutputs& outputs,
                RenderOutcome& rendered, OutputTransaction& transaction, juce::String& error);
} // namespace parloapp
