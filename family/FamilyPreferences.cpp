/*
 * Answers the shared help switch from a process-wide copy, so that repeated questions, as from
 * painting, seldom open the settings file.
 */
#include "family/FamilyPreferences.h"

namespace family
{
namespace
{
// Process-wide cache of the help switch; message thread only.
bool helpCached = true;
juce::uint32 helpLastRead = 0;
} // namespace

juce::PropertiesFile::Options helpSettingsOptions()
{
    return preferenceOptions ("Ostrel", "Plugins");
}

bool helpOn (const lilt::Clock& clock)
{
    const auto now = clock.nowMs();
    // A last-read time of 0 forces the first read; after a read at 1000, 1500 still uses the copy
    // and 1501 reads again.
    if (helpLastRead == 0 || now - helpLastRead > 500u)
    {
        auto file = openPreferences (helpSettingsOptions());
        helpCached = file->getBoolValue ("help", true);
        helpLastRead = now;
    }
    return helpCached;
}

bool switchHelp (const lilt::Clock& clock)
{
    const bool newValue = ! helpOn (clock);
    auto file = openPreferences (helpSettingsOptions());
    file->setValue ("help", newValue);
    if (! file->saveIfNeeded())
        return helpCached;
    helpCached = newValue;
    helpLastRead = clock.nowMs();
    return newValue;
}
} // namespace family
