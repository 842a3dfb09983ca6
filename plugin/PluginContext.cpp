/*
 * Assembles the engine's context from process-wide objects and the user's saved defaults: every
 * context shares one clock, log sink and cache budget, while the defaults are loaded again for
 * each.
 */
#include "plugin/PluginContext.h"

#include "base/Numbers.h"
#include "plugin/LiltDefaults.h"
#include "plugin/LiltLog.h"

#include <cstdlib>

namespace liltplugin
{
int64_t cacheLimitFromEnvironment()
{
    const char* text = std::getenv ("LILT_CACHE_LIMIT_MB");
    return lilt::parseLikeAtoi (text != nullptr ? text : "192") * 1048576;
}

std::shared_ptr<lilt::CacheBudget> processCacheBudget()
{
    // The environment is read only on the first call, so later changes to it have no effect. Unset
    // gives 192 * 1048576 = 201326592 bytes.
    static const auto budget = std::make_shared<lilt::CacheBudget> (cacheLimitFromEnvironment());
    return budget;
}

liltara::EngineContext userContext (std::vector<std::string>* notes)
{
    liltara::EngineContext context;
    context.clock = &lilt::SystemClock::instance();
    context.log = &liltlog::sink();
    context.cacheBudget = processCacheBudget();
    context.initialSettings = liltdefaults::load (notes);
    return context;
}

void useForNewDocuments()
{
    liltara::LiltDocumentController::setDefaultContext ([] { return userContext(); });
}
} // namespace liltplugin
