#pragma once

// The report of a parlo mix: what was done, for the person who ran it, on standard output.

#include "app/MixAnalysis.h"
#include "app/MixDocument.h"
#include "app/MixOptions.h"
#include "app/MixPlan.h"
#include "app/MixRender.h"

#include <iosfwd>

namespace parloapp
{
void reportMix (std::ostream& out, const MixOptions& options, const MixPlan& plan, MixDocument& document, const MixAnalysis& analysis,
                const RenderOutcome& rendered);
} // namespace parloapp
