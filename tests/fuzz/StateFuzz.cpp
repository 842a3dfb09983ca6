// Fuzzes the plug-in state blob: whatever a host hands back must never crash, leak or corrupt
// the instance, and a blob the instance wrote must read back to the same blob.

#include "fuzz/FuzzSupport.h"
#include "plugin/PluginProcessor.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    parlofuzz::initialise();
    static LiltProcessor* processor = new LiltProcessor();

    processor->setStateInformation (data, (int) std::min<size_t> (size, INT32_MAX));
    (void) processor->isDarkMode();

    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    juce::MemoryBlock again;
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    processor->getStateInformation (again);
    if (again != saved)
        std::abort(); // what the instance writes, it must read back unchanged
    return 0;
}
