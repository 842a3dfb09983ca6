#pragma once

// Small pieces of text and timing the stages of parlo mix share.

#include <juce_core/juce_core.h>

#include <chrono>
#include <string>

namespace parloapp
{
/** A writer's sentence, ended with the promise every failure keeps. */
juce::String nothingWritten (std::string sentence);

/** A name (UTF-8) as the terminal is to show it: every control character (U+0000..U+001F,
    U+007F..U+009F), line and paragraph separator and bidirectional control becomes "?", so a
    session's names can neither send the terminal commands (ESC starts one) nor break or reverse
    the summary's lines. */
std::string shownName (const std::string& name);

/** The characters of UTF-8 text (the bytes that do not continue one). */
size_t charactersIn (const std::string& text);

/** text (UTF-8) followed by the spaces that make it `columns` characters wide, as a column of
    the summary; a longer text is left as it is. */
std::string padded (const std::string& text, size_t columns);

/** "-16.0" */
std::string oneDecimal (float v);

/** "+2.5 dB", "-1.0 dB" */
std::string signedDb (float v);

/** "4.20 s", "17.3 s" */
std::string seconds (double s);

/** "3:05", "1:02:03" */
std::string clockTime (double s);

using MixClock = std::chrono::steady_clock;

/** Seconds from t until now. */
double since (MixClock::time_point t);
} // namespace parloapp
