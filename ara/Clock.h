#pragma once

#include <cstdint>

namespace liltara
{
/** The millisecond counter every age and time-out of the plug-in is measured with
    (juce::Time::getMillisecondCounter unless a host or test replaced it). Differences are taken
    modulo 2^32. Safe on any thread, the audio thread included. */
uint32_t millisecondCounter() noexcept;

using ClockFunction = uint32_t (*)() noexcept;

/** Replaces the millisecond counter for the whole process; null restores the real one.
    Hosts that run the document faster than real time (offline mixing) and tests that step time
    use it. */
void setMillisecondCounter (ClockFunction clock) noexcept;
} // namespace liltara
