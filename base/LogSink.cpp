/*
 * Implements a shared sink that drops lines and one that keeps them under a lock for use from
 * several threads.
 */
#include "base/LogSink.h"

namespace lilt
{
NullLog& NullLog::instance()
{
    static NullLog log;
    return log;
}

void MemoryLog::write (const juce::String& message)
{
    const juce::ScopedLock sl (lock);
    kept.add (message);
}

juce::StringArray MemoryLog::lines() const
{
    const juce::ScopedLock sl (lock);
    return kept;
}

bool MemoryLog::contains (const juce::String& text) const
{
    return count (text) > 0;
}

int MemoryLog::count (const juce::String& text) const
{
    // Counts matching lines, not occurrences: text found twice in one line adds 1.
    const juce::ScopedLock sl (lock);
    int n = 0;
    for (const auto& line : kept)
        n += line.contains (text) ? 1 : 0;
    return n;
}

void MemoryLog::clear()
{
    const juce::ScopedLock sl (lock);
    kept.clear();
}
} // namespace lilt
