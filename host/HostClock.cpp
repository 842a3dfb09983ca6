/*
 * Keeps an atomic millisecond count that liltara reads through a callback between install and
 * uninstall; time moves only when the host calls advance or set.
 */
#include "host/HostClock.h"

#include "ara/Clock.h"

#include <atomic>

namespace parlohost::hostclock
{
namespace
{
std::atomic<uint32_t> current { 0 };
std::atomic<bool> active { false };

uint32_t read() noexcept { return current.load(); }
} // namespace

void install (uint32_t startMs)
{
    // Set before the callback is registered, so its first reading is already startMs.
    current = startMs;
    active = true;
    liltara::setMillisecondCounter (&read);
}

void uninstall()
{
    liltara::setMillisecondCounter (nullptr);
    active = false;
}

bool installed() { return active.load(); }
uint32_t now() { return current.load(); }
void advance (uint32_t ms) { current += ms; }
void set (uint32_t ms) { current = ms; }
} // namespace parlohost::hostclock
