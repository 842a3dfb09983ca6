#pragma once

// What a document controller is given by whoever creates it, instead of reading process-wide
// state: the clock its ages and time-outs use, where its log lines go, the memory budget for
// decoded audio, and the settings a new document starts with.

#include "base/CacheBudget.h"
#include "base/Clock.h"
#include "base/LogSink.h"
#include "base/Records.h"

#include <memory>

namespace liltara
{
struct EngineContext
{
    /** Must outlive the controller. */
    const lilt::Clock* clock = &lilt::SystemClock::instance();

    /** Must outlive the controller (and its jobs, which end with it). */
    lilt::LogSink* log = &lilt::NullLog::instance();

    /** Shared by the documents that should share one budget. */
    std::shared_ptr<lilt::CacheBudget> cacheBudget = std::make_shared<lilt::CacheBudget> (192 * 1048576ll);

    lilt::Settings initialSettings;

    /** Whether the controller runs its scheduler on its own 100 ms message-thread timer. A host
        that owns the loop (offline mixing, tests) says no and calls tick() itself. */
    bool ownTimer = true;

    /** Threads the level analyses run on, and that one bleed or arrival measurement shares its
        work among, each with readers of its own (results are the same with any number). A
        plug-in leaves a workstation's cores to it with 1; offline mixing gives them all. */
    int workers = 1;
};
} // namespace liltara
