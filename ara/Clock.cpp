/*
 * Supplies the millisecond count from one process-wide atomic function pointer, falling back to
 * JUCE's counter while that pointer is null.
 */
#include "ara/Clock.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace liltara
{
namespace
{
std::atomic<ClockFunction> clockOverride { nullptr };
}

uint32_t millisecondCounter() noexcept
{
    if (auto clock = clockOverride.load (std::memory_order_acquire))
        return clock();
    return juce::Time::getMillisecondCounter();
}

void setMillisecondCounter (ClockFunction clock) noexcept
{
    clockOverride.store (clock, std::memory_order_release);
}
} // namespace liltara
