#pragma once

// The pop-up-help switch the maker's plug-ins share, kept in the family file (Plugins.settings).

#include "base/Clock.h"
#include "base/UserFiles.h"

namespace family
{
/** Options of the family file, Plugins.settings, shared with the maker's other plug-ins. */
juce::PropertiesFile::Options helpSettingsOptions();

/** [message thread] The pop-up-help switch, re-read from the family file at most every 500 ms
    of the given clock. */
bool helpOn (const lilt::Clock& clock = lilt::SystemClock::instance());

/** [message thread] Flips the pop-up-help switch and saves it at once. Only a save that succeeds
    changes what helpOn() reports; a failed one leaves the switch as it was. Returns the value
    the switch now has. */
bool switchHelp (const lilt::Clock& clock = lilt::SystemClock::instance());
} // namespace family
