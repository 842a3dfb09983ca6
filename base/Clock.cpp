/*
 * Reads JUCE's millisecond counter, which wraps about every 49.7 days, through one shared clock.
 */
#include "base/Clock.h"

#include <juce_core/juce_core.h>

namespace lilt
{
uint32_t SystemClock::nowMs() const noexcept
{
    return juce::Time::getMillisecondCounter();
}

const SystemClock& SystemClock::instance() noexcept
{
    static const SystemClock clock;
    return clock;
}
} // namespace lilt
