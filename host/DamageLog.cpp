/*
 * Gathers stretches that failed to decode, merging near neighbours as they arrive, and later words
 * them as a bounded number of warnings.
 */
#include "host/DamageLog.h"

#include "host/AudioFileWords.h"

#include <algorithm>

namespace parlohost::reading
{
void DamageLog::add (int64_t start, int64_t length)
{
    // Less than one second of gap joins two stretches: at 48000 Hz, 0 to 1000 followed by 500
    // samples at 40000 becomes one of length 40500. An open-ended stretch is never extended.
    if (! stretches.empty() && stretches.back().length >= 0 && start - (stretches.back().start + stretches.back().length) < (int64_t) rate)
    {
        auto& last = stretches.back();
        last.length = length < 0 ? -1 : start + length - last.start;
        return;
    }
    stretches.push_back ({ start, length });
}

void DamageLog::tell (const juce::File& file, std::vector<juce::String>& warnings) const
{
    constexpr size_t told = 5;
    for (size_t i = 0; i < std::min (told, stretches.size()); ++i)
    {
        const auto& s = stretches[i];
        const auto at = clockTime ((double) s.start / rate);
        if (s.length < 0)
            warnings.push_back (quoted (file) + " is damaged at " + at + ": what follows could not be decoded.");
        else
            warnings.push_back (quoted (file) + " is damaged at " + at + ": " + duration ((double) s.length / rate) + " could not be decoded and play as silence.");
    }
    // Seven stretches give five sentences, then one that counts the other 2.
    if (stretches.size() > told)
        warnings.push_back (quoted (file) + " is damaged in " + juce::String ((int) (stretches.size() - told)) + " more places after "
                            + clockTime ((double) stretches[told - 1].start / rate) + "; each plays as silence.");
}
} // namespace parlohost::reading
