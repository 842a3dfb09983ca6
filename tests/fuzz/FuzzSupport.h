#pragma once

// Shared set-up of the fuzz targets: a private HOME (the plug-in writes a log and reads
// preference files), JUCE's message manager, and quiet logging.

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>

namespace parlofuzz
{
inline void initialise()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    char pattern[] = "/tmp/parlo-fuzz-XXXXXX";
    if (const char* home = mkdtemp (pattern))
    {
        const std::string h (home);
        setenv ("HOME", h.c_str(), 1);
        setenv ("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
        setenv ("XDG_STATE_HOME", (h + "/.local/state").c_str(), 1);
    }
    // Kept to the end of the process: the targets keep JUCE objects alive in statics too.
    static auto* juceInit = new juce::ScopedJuceInitialiser_GUI();
    (void) juceInit;
}
} // namespace parlofuzz
