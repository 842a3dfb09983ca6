#include "family/FamilyPreferences.h"

#include "ara/Clock.h"

#include <cmath>

namespace family
{
namespace
{
juce::File xdgFolder (const char* variable, const char* fallbackUnderHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});
    if (juce::File::isAbsolutePath (value))
        return juce::File (value);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallbackUnderHome);
}

// Process-wide cache of the help switch; message thread only.
bool helpCached = true;
juce::uint32 helpLastRead = 0;
} // namespace

juce::PropertiesFile::Options preferenceOptions (const juce::String& folderName, const juce::String& applicationName)
{
    juce::PropertiesFile::Options options;
    options.applicationName = applicationName;
    options.folderName = folderName;
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File preferenceFile (const juce::PropertiesFile::Options& options)
{
   #if JUCE_MAC
    return options.getDefaultFile();
   #else
    return xdgFolder ("XDG_CONFIG_HOME", ".config")
        .getChildFile (options.folderName)
        .getChildFile (options.applicationName + options.filenameSuffix);
   #endif
}

std::unique_ptr<juce::PropertiesFile> openPreferences (const juce::PropertiesFile::Options& options)
{
    return std::make_unique<juce::PropertiesFile> (preferenceFile (options), options);
}

juce::File logFolder (const juce::String& productFolder)
{
   #if JUCE_MAC
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Logs").getChildFile (productFolder);
   #else
    return xdgFolder ("XDG_STATE_HOME", ".local/state").getChildFile (productFolder);
   #endif
}

std::optional<double> parseNumber (const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789.-+eE"))
        return std::nullopt;

    const auto value = trimmed.getDoubleValue();
    return std::isfinite (value) ? std::optional<double> (value) : std::nullopt;
}

double readNumber (const juce::PropertiesFile& file, const juce::String& key, double defaultValue)
{
    if (! file.containsKey (key))
        return defaultValue;
    return parseNumber (file.getValue (key)).value_or (defaultValue);
}

juce::PropertiesFile::Options helpSettingsOptions()
{
    return preferenceOptions ("Ostrel", "Plugins");
}

bool helpOn()
{
    const auto now = liltara::millisecondCounter();
    if (helpLastRead == 0 || now - helpLastRead > 500u)
    {
        auto file = openPreferences (helpSettingsOptions());
        helpCached = file->getBoolValue ("help", true);
        helpLastRead = now;
    }
    return helpCached;
}

bool switchHelp()
{
    const bool newValue = ! helpOn();
    {
        auto file = openPreferences (helpSettingsOptions());
        file->setValue ("help", newValue);
        file->saveIfNeeded();
    }
    helpCached = newValue;
    helpLastRead = liltara::millisecondCounter();
    return newValue;
}
} // namespace family
