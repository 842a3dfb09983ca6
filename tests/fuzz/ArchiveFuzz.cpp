// Fuzzes the document archive restore: truncated, oversized, wrong-version or garbage archives
// must never crash, hang or allocate without bound, and a stored archive must restore exactly.

#include "ara/LiltDocumentController.h"
#include "fuzz/FuzzSupport.h"
#include "host/SessionHost.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    parlofuzz::initialise();
    static parlohost::SessionHost* host = []
    {
        auto* h = new parlohost::SessionHost();
        h->controller().stopTicking();
        return h;
    }();

    host->restoreArchive (juce::MemoryBlock (data, size));

    const auto stored = host->storeArchive();
    const auto favoured = host->controller().getFavoured();
    const float range2 = host->controller().range2.load();
    if (! host->restoreArchive (stored) || host->controller().getFavoured() != favoured
        || host->controller().range2.load() != range2 || host->storeArchive() != stored)
        std::abort(); // what the document stores, it must restore unchanged
    return 0;
}
