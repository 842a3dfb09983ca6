#pragma once

// What the plug-in gives the engine: the system clock, the per-user log file, one memory budget
// for the whole process (LILT_CACHE_LIMIT_MB, in MiB, read like atoi, 192 when unset), and the
// user's saved default settings.

#include "engine/EngineContext.h"
#include "engine/LiltDocumentController.h"

#include <memory>

namespace liltplugin
{
/** The budget in bytes that LILT_CACHE_LIMIT_MB asks for. */
int64_t cacheLimitFromEnvironment();

/** The process's one budget for decoded audio, made on first use. */
std::shared_ptr<lilt::CacheBudget> processCacheBudget();

/** [message thread] A context for a new document: the user's defaults are read now (what they
    had to correct goes to notes, when given). */
liltara::EngineContext userContext (std::vector<std::string>* notes = nullptr);

/** [message thread] Documents that hosts create through the ARA factory start with the user's
    context (userContext) from now on. */
void useForNewDocuments();
} // namespace liltplugin
