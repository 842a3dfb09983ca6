#pragma once

#include "base/LogSink.h"

#include <juce_core/juce_core.h>

namespace liltlog
{
/** The per-user diagnostic log file, shared by every instance in every host process:
    ~/Library/Logs/Lilt/lilt.log on macOS, $XDG_STATE_HOME/Lilt/lilt.log on Linux. */
juce::File logFile();

/** Appends "time of day, two spaces, message, CR LF". A file above 409600 bytes is started
    anew before the entry. Failures are silent.
    [any thread but the audio thread: it locks, allocates and does file I/O] */
void write (const juce::String& message);

/** The log file as a sink for the engine. */
lilt::LogSink& sink();
} // namespace liltlog
