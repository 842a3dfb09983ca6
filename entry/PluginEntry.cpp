// The plug-in formats' entry points: every wrapper (VST3, LV2, Standalone) asks createPluginFilter
// for a new processor; ARA hosts ask the VST3 build for the ARA factory, whose documents start
// with the user's saved defaults, log file and memory budget.

#include "editor/LiltEditor.h"
#include "plugin/PluginContext.h"
#include "plugin/PluginProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LiltProcessor ([] (LiltProcessor& p) { return new LiltEditor (p); });
}

const ARA::ARAFactory* JUCE_CALLTYPE createARAFactory()
{
    static const bool installed = [] { liltplugin::useForNewDocuments(); return true; }();
    juce::ignoreUnused (installed);
    return liltara::LiltDocumentController::factory();
}
