#pragma once

#include "app/MixOptions.h"

#include <iosfwd>

namespace parloapp
{
/** Runs a mix; progress goes to err, the summary to out. Returns the exit status. */
int mix (const MixOptions& options, std::ostream& out, std::ostream& err);
} // namespace parloapp
