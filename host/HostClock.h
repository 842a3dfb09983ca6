#pragma once

#include <cstdint>

namespace parlohost
{
/** A millisecond counter the host moves itself, so that a document can be analysed as fast as
    the jobs run (offline mixing) and tests can step time exactly. While installed it replaces
    the plug-in's millisecond counter for the whole process. */
namespace hostclock
{
void install (uint32_t startMs);
void uninstall();
bool installed();
uint32_t now();
void advance (uint32_t ms);
void set (uint32_t ms);
} // namespace hostclock
} // namespace parlohost
