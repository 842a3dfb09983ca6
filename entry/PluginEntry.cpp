// The plug-in formats' entry point: every wrapper (VST3, LV2, Standalone) asks it for a new
// processor.

#include "editor/LiltEditor.h"
#include "plugin/PluginProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LiltProcessor ([] (LiltProcessor& p) { return new LiltEditor (p); });
}
