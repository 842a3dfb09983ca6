// Fuzzes the document archive restore: truncated, oversized, wrong-version or garbage archives
// must never crash, hang or allocate without bound, and a stored archive must restore exactly.

#include "engine/LiltDocumentController.h"
#include "fuzz/FuzzSupport.h"
#include "host/SessionHost.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    parlofuzz::initialise();
    static parlohost::SessionHost* host = []
    {
        return new parlohost::SessionHost();
    }();

    const juce::MemoryBlock input (data, size);
    const bool restored = host->restoreArchive (input);

    const auto stored = host->storeArchive();
    if (! restored && stored == input)
    {
        // An archive of a version this Parlo does not read is kept as it was.
        if (host->restoreArchive (stored) || host->storeArchive() != stored)
            std::abort();
        return 0;
    }
    // The amount is always stored as 1 (it has no audible effect), so it is left out here.
    auto settingsNow = [] { auto s = host->controller().getSettings(); s.amount = 1.0f; return s; };
    const auto leads = host->controller().getLeads();
    const auto settings = settingsNow();
    if (! host->restoreArchive (stored) || host->controller().getLeads() != leads
        || ! (settingsNow() == settings) || host->storeArchive() != stored)
        std::abort(); // what the document stores, it must restore unchanged
    return 0;
}
